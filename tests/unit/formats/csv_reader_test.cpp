/*
 * Exercises CSV reading from raw bytes to records: bytes are decoded to UTF-8 text, and that text
 * is split into rows of fields. The parsing half gives ParseCsv whole strings and compares rows,
 * error messages and the places a CsvPositions records; those results then serve as the reference
 * for a CsvParser fed the same text in pieces. A CsvParser is fed until Feed returns false or the
 * text ends, then Finish decides, and only then are rows taken or the failure read. The charset
 * half checks decoding, detection and an explicitly chosen encoding, from memory and from
 * temporary files. Most tests run over tables, so a new case is usually one more entry.
 */
#include "formats/csv_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "formats/charset.hpp"

namespace crm::formats {
namespace {

using Rows = std::vector<Row>;

struct Good {
  // Becomes the suffix of the generated test's name, so it must be unique within its table; plain
  // letters and digits keep it valid for GoogleTest.
  const char* name;
  std::string text;
  Rows rows;
};

class CsvAccepts : public ::testing::TestWithParam<Good> {};

// The ASSERT ends the test before the rows are dereferenced, since a refused text has no rows to
// compare.
TEST_P(CsvAccepts, GivesTheRecords) {
  auto rows = ParseCsv(GetParam().text);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, GetParam().rows);
}

// These cases fix the dialect. A line ends in LF or CRLF, and a CR ending the whole text is
// dropped, but a CR elsewhere is data. Inside quotes CRLF becomes LF while a lone CR stays. A
// separator always opens another field, so "a," gives "a" and an empty one, whereas an empty line
// gives no record at all. Bytes are not decoded here: a byte-order mark stays in the first field.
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

// Only the presence of a message is checked, so wording may change without touching this table;
// the exact reasons are pinned by the CsvPositions cases.
TEST_P(CsvRefuses, WithAnError) {
  auto rows = ParseCsv(GetParam().text);
  ASSERT_FALSE(rows.ok());
  EXPECT_FALSE(rows.error().message.empty());
}

// A quote opens a quoted field only as the field's very first byte. In "a, \"b\"" the space has
// already begun an unquoted field, and in QuotedBomHeader the three mark bytes have, so the quote
// after them is refused. That is why the mark has to be removed before parsing. In NeverCloses the
// open quote swallows the line break and "c,d", so the error can only be known at the end of the
// text.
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

// Checks that a parse overwrites what an earlier one left in the same CsvPositions, and that
// asking for positions does not alter the rows.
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

// A field of 5 MiB and a large number of records must both pass under the default limits.
TEST(Csv, LargeFieldAndManyRecordsParse) {
  std::string big(5 << 20, 'x');
  std::string text = "h1,h2\n\"" + big + "\",1\n";
  for (int i = 0; i < 20000; ++i) text += "row" + std::to_string(i) + ",\"v\"\"\"\r\n";
  auto rows = ParseCsv(text);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // The header, the big record and 20,000 generated ones make 20,002, so the last is at index
  // 20001 and holds "row19999".
  ASSERT_EQ(rows->size(), 20002u);
  EXPECT_EQ((*rows)[1][0].size(), big.size());
  EXPECT_EQ((*rows)[20001], (Row{"row19999", "v\""}));
}

// The limit counts fields over the whole text, not per record: two records of two make 4 and pass,
// the third would make 6 and is over 5.
TEST(Csv, FieldLimitRefusesInsteadOfGrowing) {
  CsvLimits limits;
  limits.maxFields = 5;
  EXPECT_TRUE(ParseCsv("a,b\nc,d\n", limits).ok());
  EXPECT_FALSE(ParseCsv("a,b\nc,d\ne,f\n", limits).ok());
}

TEST(Csv, KeptShortRecordsComeBackAsTheyAreAndLongerOnesStillFail) {
  CsvLimits keep;
  // Lets a record have fewer fields than the header. It comes back without padding, so a caller
  // using this must check each row's size before indexing by column.
  keep.keepShortRecords = true;
  CsvPositions positions;
  auto rows = ParseCsv("a,b,c\n1,2,3\n\"x\ny\"\n4,5,6\n7,8\n", keep, &positions);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<Row>{{"a", "b", "c"}, {"1", "2", "3"}, {"x\ny"}, {"4", "5", "6"}, {"7", "8"}}));
  EXPECT_EQ(positions.recordLines, (std::vector<size_t>{1, 2, 3, 5, 6}));

  // Record 2 is short and kept, record 3 has three fields against a header of two. The option
  // relaxes only the lower side, and the count is still held against the header, not the previous
  // record.
  auto longer = ParseCsv("a,b\n1\n1,2,3\n", keep, &positions);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(positions.fault.kind, CsvFault::Kind::FieldCount);
  EXPECT_EQ(positions.fault.record, 3u);
  EXPECT_FALSE(ParseCsv("a,b,c\n1,2\n").ok()) << "short records are refused unless kept";
}

// A text read in pieces, however they cut it, gives what it gives read whole:
// the records, or the same error at the same place.
TEST(CsvParser, PiecesCutAnywhereReadAsTheWhole) {
  // Chosen so that cuts fall where one byte is not enough to decide: between CR and LF, between
  // the two quotes of a doubled quote, after a closing quote, and inside a multi-byte character.
  // In the text with "\"d\"\re", the CR after the closing quote might begin a line end until the
  // next byte shows otherwise. The last text ends just after a quote opens.
  const std::string texts[] = {
      "a,b\r\nc,d\r\n",
      "\"x\r\ny\",\"say \"\"hi\"\"\"\r\n\r\n\"\",\r\n",
      "\r\n\ra,b\rc\n\r",
      "h1,h2\n\"a\"\r\n,\"b\"\r",
      "\xEF\xBB\xBFname,v\n\xC4\xE3,\xFF\n",
      "a,b\nc,\"d\"\re\n",
      "a,b\n\"x\ny\",ab\"c\n",
      "h1,h2\r\n\r\nx,y\r\nz,\"open\r\nstill\r\n",
      "a,b,c\n1,\"x\ny\",3\n\n4,5\n",
      "a,\n\"",
  };
  for (const auto& text : texts) {
    CsvPositions wholePositions;
    auto whole = ParseCsv(text, {}, &wholePositions);
    for (size_t size : {1, 2, 3, 5}) {
      CsvPositions positions;
      // The parser writes through this pointer while it is fed and finished, so positions is
      // declared first and outlives it.
      CsvParser parser({}, &positions);
      bool ok = true;
      // Feeding stops at the first refusal; substr shortens the last piece when the text runs out.
      for (size_t at = 0; ok && at < text.size(); at += size) ok = parser.Feed(std::string_view(text).substr(at, size));
      // Needed even when every piece was taken: a last record without a line break, or a quote
      // still open, is settled only here.
      ok = ok && parser.Finish();
      const std::string name = "pieces of " + std::to_string(size) + " of " + text;
      ASSERT_EQ(ok, whole.ok()) << name;
      // Compared for refused texts too, so the records noted before the failure must also agree.
      EXPECT_EQ(positions.recordLines, wholePositions.recordLines) << name;
      if (ok) {
        EXPECT_EQ(parser.TakeRows(), *whole) << name;
        continue;
      }
      EXPECT_EQ(parser.Failure().message, whole.error().message) << name;
      EXPECT_EQ(positions.fault.Reason(), wholePositions.fault.Reason()) << name;
    }
  }
}

// What a file may turn into is bounded as a sheet is: records, fields and
// their estimated size, each refused where it is passed.
TEST(CsvParser, LimitsRefuseWhereTheyArePassed) {
  using Kind = CsvFault::Kind;
  // The loop includes 100000, which makes 100,001 records, one more than the default limit. Each
  // is one line, so the fault's line and record number are the same.
  std::string records;
  for (int i = 0; i <= 100000; ++i) records += "r" + std::to_string(i) + ",v\n";
  CsvPositions positions;
  auto refused = ParseCsv(records, {}, &positions);
  ASSERT_FALSE(refused.ok()) << "100,001 records";
  EXPECT_EQ(positions.fault.kind, Kind::TooManyRecords);
  EXPECT_EQ(positions.fault.line, 100001u);
  EXPECT_EQ(positions.fault.Reason(), "more records than the import takes in one file, reached on line 100001 "
                                      "(record 100001)");
  // Cuts the text at the start of its last record, leaving exactly 100,000 and showing that the
  // limit itself is still accepted.
  records.resize(records.rfind("r100000"));
  auto accepted = ParseCsv(records);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted->size(), 100000u);

  // Two million fields are the most: 40,000 records of 50 are, one more field is not.
  std::string wide;
  // 49 separators make 50 empty fields, so empty fields count towards the limit as well.
  for (int i = 0; i < 40000; ++i) wide += std::string(49, ',') + "\n";
  EXPECT_TRUE(ParseCsv(wide).ok());
  EXPECT_FALSE(ParseCsv(wide + std::string(49, ',') + "\n", {}, &positions).ok());
  EXPECT_EQ(positions.fault.kind, Kind::TooManyFields);

  // Both sides of the size limit: a text whose estimate equals maxBytes passes, and one byte less
  // is refused at the field that passes it, field 2 for "a,b". The third case allows 111 bytes
  // beyond the bare rows and cells, which must not be enough for a text of 100; TextCost(100) is.
  // The zeros in accepted cases are not read.
  struct Case {
    const char* name;
    std::string text;
    size_t maxBytes;
    bool accepted;
    size_t line, field;
  } cases[] = {
      // A record of two short fields costs a row and two cells.
      {"short fields within", "a,b\n", kRowCost + 2 * kCellCost, true, 0, 0},
      {"one byte short", "a,b\n", kRowCost + 2 * kCellCost - 1, false, 1, 2},
      {"a long field costs its heap block", "x\n" + std::string(100, 'y') + "\n", 2 * (kRowCost + kCellCost) + 111,
       false, 2, 1},
      {"a long quoted field", "x\n\"" + std::string(100, 'y') + "\"\n",
       2 * (kRowCost + kCellCost) + TextCost(100), true, 0, 0},
  };
  for (const auto& c : cases) {
    CsvLimits limits;
    limits.maxBytes = c.maxBytes;
    auto rows = ParseCsv(c.text, limits, &positions);
    ASSERT_EQ(rows.ok(), c.accepted) << c.name;
    if (c.accepted) continue;
    EXPECT_EQ(positions.fault.kind, Kind::TooLarge) << c.name;
    EXPECT_EQ(positions.fault.line, c.line) << c.name;
    EXPECT_EQ(positions.fault.field, c.field) << c.name;
  }
}

// A field longer than the records may hold is refused as it grows, before
// the rest of the file is read.
TEST(CsvParser, AnEndlessFieldIsRefusedBeforeItIsHeld) {
  // Uses the default limits and leaves the quote open, so the field could grow without end.
  CsvParser parser;
  ASSERT_TRUE(parser.Feed("name,notes\nA,\""));
  const std::string piece(1 << 20, 'x');
  // Counts accepted pieces of 1 MiB. The bounds below mean the 61st to 64th piece must be the one
  // refused; the cap of 100 only ends the loop if none is.
  size_t fed = 0;
  while (fed < 100 && parser.Feed(piece)) ++fed;
  EXPECT_LT(fed, 64u);
  EXPECT_GE(fed, 60u);
  // A refused parser stays refused: Finish fails as well, and Failure still tells the first cause.
  EXPECT_FALSE(parser.Finish());
  EXPECT_EQ(parser.Failure().message, "too much text on line 2");
}

// ---------------------------------------------------------------- charset

struct Prepared {
  const char* name;
  // Inputs with zero bytes need std::string with an explicit length, as a plain literal would end
  // at the first zero. A literal is split after a hex escape when the next character is itself a
  // hex digit, as in "\xFF\xFE" "a", or the escape would take it in.
  std::string in;
  std::optional<std::string> out;  // none: no accepted encoding reads it
};

// Two tests use this fixture, so every case in its table runs both through PrepareCsvText at once
// and through ReadCsvText in pieces and from a file.
class CsvCharset : public ::testing::TestWithParam<Prepared> {};

TEST_P(CsvCharset, Prepares) { EXPECT_EQ(PrepareCsvText(GetParam().in), GetParam().out); }

// A UTF-8 mark is dropped only at the start and does not settle the encoding: in BomThenGbk the
// bytes after it are still read as GBK. A UTF-16 mark does settle it, so an odd length or a lone
// surrogate gives nothing. CutGbkReadsAsNothing ends on a lead byte with no second byte, and the
// good character before it does not save the text.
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
        Prepared{"NothingReadsIt", "ok,\xFF\xFF\n", std::nullopt},
        Prepared{"CutGbkReadsAsNothing", "\xC4\xE3\xBA", std::nullopt},
        // 你,a then U+1F600 (a surrogate pair) in UTF-16 with its mark
        Prepared{"Utf16LeConverted", std::string("\xFF\xFE\x60\x4F,\0a\0\n\0\x3D\xD8\x00\xDE", 14),
                 "你,a\n\xF0\x9F\x98\x80"},
        Prepared{"Utf16BeConverted", std::string("\xFE\xFF\x4F\x60\0,\0a", 8), "你,a"},
        // a UTF-16 mark on what is not UTF-16 is read as nothing else
        Prepared{"Utf16OddLengthReadsAsNothing", "\xFF\xFE" "a", std::nullopt},
        Prepared{"Utf16LoneSurrogateReadsAsNothing", std::string("\xFF\xFE\x3D\xD8" "a\0", 6), std::nullopt}),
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

// Read in pieces of every small size and from a file at an offset, the bytes
// give the text they give at once: cut characters and byte-order marks are
// put together across the pieces.
TEST_P(CsvCharset, ReadsInPiecesFromMemoryAndFile) {
  const std::string& in = GetParam().in;
  // Separates the two ways of getting no text: a result that is not ok means the bytes could not
  // be read, while an ok result holding null means that no encoding fits them. The null passed as
  // the encoding leaves the choice to detection.
  auto read = [](const CsvBytes& bytes) -> std::optional<std::string> {
    std::string text;
    auto encoding = ReadCsvText(bytes, nullptr, [&](std::string_view piece) {
      text.append(piece);
      return true;
    });
    EXPECT_TRUE(encoding.ok());
    // The EXPECT above does not stop the lambda, so the result is tested again before it is
    // dereferenced.
    if (!encoding || *encoding == nullptr) {
      EXPECT_EQ(text, "") << "nothing is handed on from what does not read";
      return std::nullopt;
    }
    return text;
  };
  for (size_t size : {1, 2, 3, 5}) {
    CsvBytes bytes;
    bytes.memory = in;
    bytes.pieceSize = size;
    EXPECT_EQ(read(bytes), GetParam().out) << "pieces of " << size;
  }
  // The case name in the path keeps cases from overwriting each other's file when they run in
  // parallel.
  const std::string path = ::testing::TempDir() + "csv_charset_" + GetParam().name;
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is read. "lead" and "tail" surround the input to show that only the given range is
  // used.
  std::ofstream(path, std::ios::binary) << "lead" << in << "tail";
  CsvBytes file;
  file.path = path;
  // The length of "lead"; the two must change together.
  file.offset = 4;
  file.length = in.size();
  file.pieceSize = 2;
  EXPECT_EQ(read(file), GetParam().out);
  std::remove(path.c_str());
}

// Bytes that cannot be had are an error, unlike bytes that no encoding reads, which give an ok
// result with null.
TEST(CsvCharsetFile, AMissingOrShortFileIsAnError) {
  CsvBytes missing;
  missing.path = ::testing::TempDir() + "csv_charset_missing";
  missing.length = 4;
  EXPECT_FALSE(ReadCsvText(missing, nullptr, [](std::string_view) { return true; }).ok());
  const std::string path = ::testing::TempDir() + "csv_charset_short";
  std::ofstream(path, std::ios::binary) << "ab";
  CsvBytes shortFile;
  shortFile.path = path;
  // Twice what the file holds: running out early must fail rather than pass off the two bytes as
  // the whole text.
  shortFile.length = 4;
  EXPECT_FALSE(ReadCsvText(shortFile, nullptr, [](std::string_view) { return true; }).ok());
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- telling the encoding

struct Told {
  const char* name;
  std::string bytes;
  // Latin-1 has a character for every byte value, yet BinaryJunk expects none, so detection may
  // not fall back on latin1 for whatever nothing else reads.
  std::optional<std::string_view> encoding;  // none: no accepted one reads it
  std::string text;                          // what it reads as
};

// Customer lists as other tools save them, in the encoding each names.
const Told kTold[] = {
    // GBK surnames whose every byte pair is also a valid UTF-8 sequence: read
    // as UTF-8 they are Cyrillic and Armenian letters (ICU says UTF-8 too).
    {"GbkThatIsValidUtf8",
     "name,version,description\n\xD0\xBB\xCA\xAF,1,\xD6\xA3\xD0\xA4\n\xD2\xB6\xC4\xAA,2,\xD4\xAC\xCE\xBA\n",
     "gb18030", "name,version,description\n谢石,1,郑肖\n叶莫,2,袁魏\n"},
    // Real Cyrillic in UTF-8 stays UTF-8, though it too decodes as GB18030.
    {"RussianUtf8", "name,city\nИван Петров,Москва\nСергей,Тверь\n", "utf-8",
     "name,city\nИван Петров,Москва\nСергей,Тверь\n"},
    {"Utf8Chinese", "客户名称,电话\n北京科技有限公司,010-12345678\n", "utf-8",
     "客户名称,电话\n北京科技有限公司,010-12345678\n"},
    {"Utf8Accents", "name,city\nJosé Müller,Zürich\n", "utf-8", "name,city\nJosé Müller,Zürich\n"},
    {"Ascii", "name,phone\nAcme,123\n", "utf-8", "name,phone\nAcme,123\n"},
    {"Gbk", "\xBF\xCD\xBB\xA7\xC3\xFB\xB3\xC6,\xB5\xE7\xBB\xB0\n\xB1\xB1\xBE\xA9\xBF\xC6\xBC\xBC,010\n", "gb18030",
     "客户名称,电话\n北京科技,010\n"},
    {"Big5",
     "\xAB\xC8\xA4\xE1\xA6\x57\xBA\xD9,\xB9\x71\xB8\xDC,\xA6\x61\xA7\x7D\n"
     "\xA5\x78\xA5\x5F\xB6\x54\xA9\xF6\xA4\xBD\xA5\x71,02-2345-6789,\xA5\x78\xA5\x5F\xA5\xAB\xAB\x48\xB8\x71\xB0\xCF\n"
     "\xB3\xAF\xA5\xFD\xA5\xCD,0912-345-678,\xB0\xAA\xB6\xAF\xA5\xAB\n",
     "big5", "客戶名稱,電話,地址\n台北貿易公司,02-2345-6789,台北市信義區\n陳先生,0912-345-678,高雄市\n"},
    {"ShiftJis",
     "\x8C\xDA\x8B\x71\x96\xBC,\x93\x64\x98\x62,\x8F\x5A\x8F\x8A\n"
     "\x8A\x94\x8E\xAE\x89\xEF\x8E\xD0\x83\x65\x83\x58\x83\x67,03-1234-5678,\x93\x8C\x8B\x9E\x93\x73\x90\xE7\x91\xE3"
     "\x93\x63\x8B\xE6\n"
     "\x8E\x52\x93\x63\x91\xBE\x98\x59,090-1234-5678,\x91\xE5\x8D\xE3\x95\x7B\n",
     "shift_jis", "顧客名,電話,住所\n株式会社テスト,03-1234-5678,東京都千代田区\n山田太郎,090-1234-5678,大阪府\n"},
    {"Latin1", "name,city,notes\nJos\xE9 M\xFCller,Z\xFCrich,Stra\xDF" "e 5\nFran\xE7ois Lef\xE8vre,Besan\xE7on,Tr\xE8s bien\n",
     "latin1", "name,city,notes\nJosé Müller,Zürich,Straße 5\nFrançois Lefèvre,Besançon,Très bien\n"},
    {"Utf16LeWithMark", std::string("\xFF\xFE\xA2\x5B\x37\x62,\0a\0\n\0", 12), "utf-16", "客户,a\n"},
    {"Utf16BeWithMark", std::string("\xFE\xFF\x5B\xA2\x62\x37\0,\0a\0\n", 12), "utf-16", "客户,a\n"},
    {"BinaryJunk", std::string("\x00\x01\x81\xFF\x02\x80\xFE", 7), std::nullopt, ""},
};

class CsvEncodingTold : public ::testing::TestWithParam<Told> {};

// Detection alone and a read without a chosen encoding must agree; otherwise a user could be told
// one encoding and given text decoded in another.
TEST_P(CsvEncodingTold, NamesTheEncodingAndReadsInIt) {
  CsvBytes bytes;
  bytes.memory = GetParam().bytes;
  bytes.pieceSize = 7;  // characters cut across pieces
  auto told = DetectCsvEncoding(bytes);
  ASSERT_TRUE(told.ok());
  // A null result becomes an empty optional, so a table entry without an encoding can be compared
  // in the same way as a named one.
  ASSERT_EQ(*told == nullptr ? std::nullopt : std::optional((*told)->name), GetParam().encoding);
  std::string text;
  auto read = ReadCsvText(bytes, nullptr, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  ASSERT_TRUE(read.ok());
  // Compares pointers, not names: both calls must return the same encoding object.
  EXPECT_EQ(*read, *told);
  EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Files, CsvEncodingTold, ::testing::ValuesIn(kTold),
                         [](const auto& info) { return std::string(info.param.name); });

// A chosen encoding is read as chosen, even against what detection would
// say; one that does not decode every byte gives nothing.
TEST(CsvEncodingChosen, ReadsAsChosenOrNotAtAll) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::optional<std::string> text;
  };
  // The bytes C4 E3 appear under three encodings: two letters in Latin-1, one character in
  // GB18030, and an error in UTF-8, where C4 needs a continuation byte and E3 is not one. An entry
  // without text means the chosen encoding fails, with no second try in another.
  const Case cases[] = {
      {"latin1", "a,\xC4\xE3\n", "a,Äã\n"},          // what detection reads as GBK
      {"GB18030", "a,\xC4\xE3\n", "a,你\n"},          // names in any letter case
      {"utf-8", "\xEF\xBB\xBF" "a,\xC4\xE3\n", std::nullopt},
      {"utf-8", "\xEF\xBB\xBF" "a,b\n", "a,b\n"},  // the mark dropped as always
      {"utf-16", std::string("a\0,\0b\0", 6), "a,b"},           // without a mark: little-endian
      {"utf-16", std::string("\xFE\xFF\0a\0,\0b", 8), "a,b"},   // the mark's order wins
      {"big5", "a,\xFF\n", std::nullopt},
      {"shift_jis", "\x82\xA0", "あ"},
  };
  for (const auto& c : cases) {
    const CsvEncoding* chosen = CsvEncodingNamed(c.encoding);
    ASSERT_NE(chosen, nullptr) << c.encoding;
    CsvBytes bytes;
    bytes.memory = c.bytes;
    std::string text;
    auto read = ReadCsvText(bytes, chosen, [&](std::string_view piece) {
      text.append(piece);
      return true;
    });
    ASSERT_TRUE(read.ok());
    if (!c.text) {
      EXPECT_EQ(*read, nullptr) << c.encoding << " " << c.bytes;
      // Valid characters come before the bad byte in these cases, as "a," does before FF, and even
      // they must not have been handed on.
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(*read, chosen) << c.encoding;
    EXPECT_EQ(text, *c.text) << c.encoding;
  }
  // An unknown name gives null, so callers must check before using it: passed on to ReadCsvText,
  // null would ask for detection instead.
  EXPECT_EQ(CsvEncodingNamed("ebcdic"), nullptr);
  // Pins both the names and their order, so adding an encoding means changing this text too.
  EXPECT_EQ(AcceptedCsvEncodings(), "utf-8, gb18030, big5, shift_jis, latin1 or utf-16");
}

}  // namespace
}  // namespace crm::formats
