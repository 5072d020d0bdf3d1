/*
 * Runs JSON texts through the record array reader and through AppendCompact, and compares what
 * comes out. Collect turns the reader's callbacks into a flat list of strings, so two runs can be
 * compared with one equality check. The reader is driven in one call and again byte by byte, with
 * Finish() as the last step.
 */
#include "json/record_array_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace crm::json {
namespace {

constexpr std::array<std::string_view, 2> kKeys = {"name", "flag"};

struct Collect : RecordSink {
  std::vector<std::string> seen;
  void BeginRecord() override { seen.push_back("{"); }
  Status Field(size_t i, const FieldValue& v) override {
    std::string text;
    if (i == 0) {
      // A failed conversion goes back to the reader as the Status of Field, before anything is
      // added to seen.
      if (Status s = AssignText(v, kKeys[i], text); !s) return s;
    } else {
      bool b = false;
      if (Status s = AssignBool(v, kKeys[i], b); !s) return s;
      text = b ? "true" : "false";
    }
    seen.push_back(std::string(kKeys[i]) + "=" + text);
    return {};
  }
  void EndRecord() override { seen.push_back("}"); }
};

// Whole text and one byte at a time must agree, in success and in failure.
TEST(RecordArrayReader, PieceByPieceEqualsWhole) {
  const char* docs[] = {
      R"([{"name":"a","flag":true},null,{"NAME":"b","x":[1,{"name":"no"}]}])",
      " null ",
      "[]  \n",
      R"([{"name":"long text with \"escapes\" and \u4e2d"}])",
      "[] x",
      "[{}] ]",
      "[{\"name\":5}]",
      "[{\"flag\":\"yes\"}]",
      "[1]",
      "{}",
      "[",
      "",
      "   ",
  };
  for (const char* doc : docs) {
    Collect whole;
    Status a = ReadRecordArray(doc, kKeys, whole);
    Collect pieces;
    RecordArrayReader reader(kKeys, pieces);
    Status b;
    const std::string_view text(doc);
    // Feeding stops at the first failure, and Finish() runs only if each piece was accepted. For
    // the empty text the loop does nothing, so Finish() alone decides.
    for (size_t i = 0; i < text.size() && b.ok(); ++i) b = reader.Feed(text.substr(i, 1));
    if (b.ok()) b = reader.Finish();
    EXPECT_EQ(a.ok(), b.ok()) << doc;
    if (a.ok() && b.ok()) {
      EXPECT_EQ(whole.seen, pieces.seen) << doc;
    }
  }
  Collect c;
  ASSERT_TRUE(ReadRecordArray(docs[0], kKeys, c).ok());
  // The null element gives an empty record, "NAME" matches the key name, and the name nested
  // inside the unknown member x is not reported.
  EXPECT_EQ(c.seen, (std::vector<std::string>{"{", "name=a", "flag=true", "}", "{", "}", "{", "name=b", "}"}));
}

TEST(RecordArrayReader, CompactFormOfIndentedText) {
  std::string out;
  AppendCompact("{\n    \"a\": \"x y\\\" z\",\n    \"b\": [\n      1,\n      true\n    ]\n  }", out);
  EXPECT_EQ(out, R"({"a":"x y\" z","b":[1,true]})");

  // Strings keep every byte up to the quote that closes them, however the
  // backslashes before it run; whitespace outside goes, whatever its kind.
  const struct {
    std::string_view text;
    std::string_view compact;
  } cases[] = {
      {R"({ "k" : "a\\" , "m" : 1 })", R"({"k":"a\\","m":1})"},
      {R"({"k": "a\\\" b"})", R"({"k":"a\\\" b"})"},
      {"{\r\n\t\"k\":\t\"\t x \"\r\n}", "{\"k\":\"\t x \"}"},
      {R"({"客户": "上海 某公司", "n": null})", R"({"客户":"上海 某公司","n":null})"},
      {R"({"k": "\u0022 \\"})", R"({"k":"\u0022 \\"})"},
      {R"("open \" string)", R"("open \" string)"},
      {"\"ends in a backslash\\", "\"ends in a backslash\\"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Starting from a filled string shows that the compact text is appended and what was there
    // stays.
    std::string got = "prefix";
    AppendCompact(c.text, got);
    EXPECT_EQ(got, "prefix" + std::string(c.compact)) << c.text;
  }
}

}  // namespace
}  // namespace crm::json
