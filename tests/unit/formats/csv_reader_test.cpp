#include "formats/csv_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/charset.hpp"

namespace crm::formats {
namespace {

using Rows = std::vector<Row>;

struct Good {
  const char* name;
  std::string text;
  Rows rows;
};

class CsvAccepts : public ::testing::TestWithParam<Good> {};

TEST_P(CsvAccepts, GivesTheRecords) {
  auto rows = ParseCsv(GetParam().text);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvAccepts,
    ::testing::Values(
        Good{"Empty", "", {}},
        Good{"OnlyLineBreaks", "\n\r\n\n", {}},
        Good{"Simple", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        Good{"NoFinalLineBreak", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        Good{"CrLfSameAsLf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        Good{"FinalCrDropped", "a,b\r\nc,d\r", {{"a", "b"}, {"c", "d"}}},
        Good{"LoneCrIsText", "a\rb,c\n", {{"a\rb", "c"}}},
        Good{"EmptyLinesSkipped", "a,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
        Good{"SpacesKept", " a , b \n", {{" a ", " b "}}},
        Good{"EmptyFields", ",\n,x\n", {{"", ""}, {"", "x"}}},
        Good{"TrailingSeparator", "a,\n", {{"a", ""}}},
        Good{"QuotedSeparatorAndBreak", "n,\"x, y\nz\"\n", {{"n", "x, y\nz"}}},
        Good{"QuotedCrLfBecomesLf", "\"x\r\ny\",b\r\n", {{"x\ny", "b"}}},
        Good{"QuotedLoneCrKept", "\"x\ry\"\n", {{"x\ry"}}},
        Good{"DoubledQuote", "\"say \"\"hi\"\"\",b\n", {{"say \"hi\"", "b"}}},
        Good{"EmptyQuoted", "\"\",\"\"\n", {{"", ""}}},
        Good{"QuotedAtEnd", "a,\"b\"", {{"a", "b"}}},
        Good{"QuotedBeforeCrLf", "\"a\"\r\n\"b\"\r\n", {{"a"}, {"b"}}},
        Good{"OneFieldRecords", "only\nrows\n", {{"only"}, {"rows"}}},
        Good{"BomStaysInFirstField", "\xEF\xBB\xBFname,v\n", {{"\xEF\xBB\xBFname", "v"}}},
        Good{"BytesUntouched", "\xC4\xE3\xBA\xC3,\xFF\n", {{"\xC4\xE3\xBA\xC3", "\xFF"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
  const char* name;
  std::string text;
};

class CsvRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(CsvRefuses, WithAnError) {
  auto rows = ParseCsv(GetParam().text);
  ASSERT_FALSE(rows.ok());
  EXPECT_FALSE(rows.error().message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvRefuses,
    ::testing::Values(
        Bad{"MoreFieldsLater", "a,b\nc,d,e\n"},
        Bad{"FewerFieldsInLastRecord", "a,b\nc,d\ne\n"},
        Bad{"QuoteInsideUnquotedField", "a,b\"c\n"},
        Bad{"QuoteAfterLeadingSpace", "a, \"b\"\n"},
        Bad{"TextAfterClosingQuote", "\"a\"b,c\n"},
        Bad{"SpaceAfterClosingQuote", "\"a\" ,c\n"},
        Bad{"NeverCloses", "a,\"b\nc,d\n"},
        Bad{"LoneQuote", "\""},
        Bad{"QuotedBomHeader", "\xEF\xBB\xBF\"name\",v\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a refused text went wrong, for a person mending the file: records
// spanning lines, empty lines and CRLF ends must not shift the line.
TEST(CsvPositions, SayWhereAndWhyATextIsRefused) {
  using Kind = CsvFault::Kind;
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    size_t line, record, field;
    std::string reason;
  } cases[] = {
      {"FieldCountAfterMultiLineRecord", "a,b,c\n1,\"x\ny\",3\n\n4,5\n", Kind::FieldCount, 5, 3, 2,
       "record 3 has 2 fields, the header has 3 (line 5)"},
      {"OneFieldLess", "a,b\r\nc\r\n", Kind::FieldCount, 2, 2, 1, "record 2 has 1 field, the header has 2 (line 2)"},
      {"UnclosedQuote", "h1,h2\r\n\r\nx,y\r\nz,\"open\r\nstill\r\n", Kind::UnclosedQuote, 4, 3, 2,
       "unclosed quote starting on line 4 (record 3, field 2)"},
      {"TextAfterQuote", "a,b\nc,\"d\"e\n", Kind::TextAfterQuote, 2, 2, 2,
       "text after the closing quote of a quoted field on line 2, record 2, field 2"},
      {"QuoteInField", "a,b\n\"x\ny\",ab\"c\n", Kind::QuoteInField, 3, 2, 2,
       "a quote inside a field that does not start with one on line 3, record 2, field 2"},
  };
  for (const auto& c : cases) {
    CsvPositions positions;
    auto rows = ParseCsv(c.text, {}, &positions);
    ASSERT_FALSE(rows.ok()) << c.name;
    EXPECT_EQ(positions.fault.kind, c.kind) << c.name;
    EXPECT_EQ(positions.fault.line, c.line) << c.name;
    EXPECT_EQ(positions.fault.record, c.record) << c.name;
    EXPECT_EQ(positions.fault.field, c.field) << c.name;
    EXPECT_EQ(positions.fault.Reason(), c.reason) << c.name;
    // The error itself is what it always was.
    EXPECT_EQ(rows.error().message, ParseCsv(c.text).error().message) << c.name;
  }
}

TEST(CsvPositions, EachRecordsFirstLineAndNoFaultWhenAccepted) {
  CsvPositions positions;
  positions.fault.kind = CsvFault::Kind::FieldCount;  // left over from an earlier use
  auto rows = ParseCsv("h,v\r\n\r\n\"a\nb\nc\",1\n\n\nd,2\ne,3", {}, &positions);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows->size(), 4u);
  EXPECT_EQ(positions.recordLines, (std::vector<size_t>{1, 3, 8, 9}));
  EXPECT_EQ(positions.fault.kind, CsvFault::Kind::None);
  EXPECT_EQ(*rows, *ParseCsv("h,v\r\n\r\n\"a\nb\nc\",1\n\n\nd,2\ne,3"));
}

TEST(Csv, LargeFieldAndManyRecordsParse) {
  std::string big(5 << 20, 'x');
  std::string text = "h1,h2\n\"" + big + "\",1\n";
  for (int i = 0; i < 20000; ++i) text += "row" + std::to_string(i) + ",\"v\"\"\"\r\n";
  auto rows = ParseCsv(text);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 20002u);
  EXPECT_EQ((*rows)[1][0].size(), big.size());
  EXPECT_EQ((*rows)[20001], (Row{"row19999", "v\""}));
}

TEST(Csv, FieldLimitRefusesInsteadOfGrowing) {
  CsvLimits limits;
  limits.maxFields = 5;
  EXPECT_TRUE(ParseCsv("a,b\nc,d\n", limits).ok());
  EXPECT_FALSE(ParseCsv("a,b\nc,d\ne,f\n", limits).ok());
}

TEST(Csv, KeptShortRecordsComeBackAsTheyAreAndLongerOnesStillFail) {
  CsvLimits keep;
  keep.keepShortRecords = true;
  CsvPositions positions;
  auto rows = ParseCsv("a,b,c\n1,2,3\n\"x\ny\"\n4,5,6\n7,8\n", keep, &positions);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<Row>{{"a", "b", "c"}, {"1", "2", "3"}, {"x\ny"}, {"4", "5", "6"}, {"7", "8"}}));
  EXPECT_EQ(positions.recordLines, (std::vector<size_t>{1, 2, 3, 5, 6}));

  auto longer = ParseCsv("a,b\n1\n1,2,3\n", keep, &positions);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(positions.fault.kind, CsvFault::Kind::FieldCount);
  EXPECT_EQ(positions.fault.record, 3u);
  EXPECT_FALSE(ParseCsv("a,b,c\n1,2\n").ok()) << "short records are refused unless kept";
}

// ---------------------------------------------------------------- charset

struct Prepared {
  const char* name;
  std::string in;
  std::string out;
};

class CsvCharset : public ::testing::TestWithParam<Prepared> {};

TEST_P(CsvCharset, Prepares) { EXPECT_EQ(PrepareCsvText(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CsvCharset,
    ::testing::Values(
        Prepared{"AsciiUnchanged", "a,b\n", "a,b\n"},
        Prepared{"Utf8Unchanged", "名称,版本\n", "名称,版本\n"},
        Prepared{"Utf8BomDropped", "\xEF\xBB\xBF\"名称\",b\n", "\"名称\",b\n"},
        Prepared{"BomOnlyAtStart", "a,\xEF\xBB\xBF\n", "a,\xEF\xBB\xBF\n"},
        // 你好,客户 in GBK
        Prepared{"GbkConverted", "\xC4\xE3\xBA\xC3,\xBF\xCD\xBB\xA7\n", "你好,客户\n"},
        // a four-byte GB18030 sequence: U+00A5 YEN SIGN is 81 30 84 36
        Prepared{"Gb18030FourByte", "\x81\x30\x84\x36", "\xC2\xA5"},
        Prepared{"Gb18030BomDropped", "\x84\x31\x95\x33\xC4\xE3", "你"},
        Prepared{"BomThenGbk", "\xEF\xBB\xBF\xC4\xE3", "你"},
        Prepared{"NeitherLeftAlone", "ok,\xFF\xFF\n", "ok,\xFF\xFF\n"},
        Prepared{"CutGbkLeftAlone", "\xC4\xE3\xBA", "\xC4\xE3\xBA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, StrictValidation) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain ascii"));
  EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x98\x80"));   // U+1F600
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE4\xBD"));          // cut short
}

}  // namespace
}  // namespace crm::formats
