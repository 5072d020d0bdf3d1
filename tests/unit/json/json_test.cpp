/*
 * Checks how JSON is written and read: string escaping, compact and indented layout, how much text
 * a parse accepts, and how object members are bound to variables. Invalid UTF-8 is replaced on
 * both sides instead of being rejected. The reading tests parse first and then pass the value to
 * the Read functions, which report a wrong kind through their status.
 */
#include <gtest/gtest.h>

#include <array>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace crm::json {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonWriter, EscapesForHtmlAndReplacesInvalidUtf8) {
  // Each byte that cannot be decoded gets its own replacement, so the three-byte surrogate gives
  // three. U+2028 and U+2029 are valid but still escaped, while 0x7F passes through unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\r\ttab\b\f", R"("line\nfeed\r\ttab\b\f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"客户 é", "\"客户 é\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xC3", R"("\ufffd")"},                                // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  Writer compact;
  compact.BeginObject().Key("a").BeginArray().Int(1).String("x").Bool(true).Null().EndArray();
  compact.Key("b").BeginObject().EndObject().Key("c").BeginArray().EndArray().EndObject();
  EXPECT_EQ(compact.Output(), R"({"a":[1,"x",true,null],"b":{},"c":[]})");

  Writer indented("  ");
  indented.BeginArray();
  indented.BeginObject().Key("id").String("1").Key("n").Int(2).EndObject();
  indented.BeginObject().Key("id").String("2").EndObject();
  indented.EndArray();
  EXPECT_EQ(indented.Output(),
            "[\n  {\n    \"id\": \"1\",\n    \"n\": 2\n  },\n  {\n    \"id\": \"2\"\n  }\n]");

  // An empty array stays on one line even in the indented layout.
  Writer empty("  ");
  empty.BeginArray().EndArray();
  EXPECT_EQ(empty.Output(), "[]");
}

TEST(JsonReader, RequestBodyReadsOnlyTheFirstValue) {
  EXPECT_TRUE(ParseFirstValue(R"({"a":1} trailing garbage)").ok());
  EXPECT_TRUE(ParseFirstValue("null").ok());
  EXPECT_TRUE(ParseFirstValue("nullx").ok());
  EXPECT_TRUE(ParseFirstValue("  {}").ok());
  // "nul" fails because the literal is cut short, whereas "nullx" above holds a complete first
  // value.
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul", "hello", "{'a':1}"}) {
    EXPECT_FALSE(ParseFirstValue(bad).ok()) << bad;
  }
}

TEST(JsonReader, DocumentAllowsOnlyWhitespaceAfterTheValue) {
  EXPECT_TRUE(ParseDocument(" [1, 2] \n").ok());
  EXPECT_FALSE(ParseDocument("[1] x").ok());
  EXPECT_FALSE(ParseDocument("").ok());
  EXPECT_FALSE(ParseDocument("\xEF\xBB\xBF[]").ok());  // byte-order mark
}

TEST(JsonReader, DeepNestingFailsCleanly) {
  // Input this deep must come back as an error and not exhaust the stack.
  std::string deep(200000, '[');
  EXPECT_FALSE(ParseFirstValue(deep).ok());
  std::string closed = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(ParseDocument(closed).ok());
  // The brackets balance, so depth is the sole reason left to refuse it.
  std::string tooDeep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(ParseDocument(tooDeep).ok());
}

TEST(JsonReader, BindsKeysExactlyFirstThenIgnoringCaseLaterWins) {
  constexpr std::array<std::string_view, 2> kKeys = {"name", "Name2"};
  // The callback receives the index of the matched key, so "name2" lands in out[1] through
  // "Name2". Members are applied in document order and a later one overwrites, whatever its case;
  // "other" matches no key and is ignored.
  auto bind = [&](const char* text) {
    std::array<std::string, 2> out;
    auto v = ParseFirstValue(text);
    EXPECT_TRUE(v.ok());
    Status s = BindMembers(v->as_object(), kKeys, [&](size_t i, const boost::json::value& m) {
      return ReadText(m, kKeys[i], out[i]);
    });
    EXPECT_TRUE(s.ok()) << text;
    return out;
  };
  EXPECT_EQ(bind(R"({"NAME":"a"})")[0], "a");
  EXPECT_EQ(bind(R"({"name":"a","NAME":"b"})")[0], "b");
  EXPECT_EQ(bind(R"({"NAME":"b","name":"a"})")[0], "a");
  EXPECT_EQ(bind(R"({"name":"a","NAME":null})")[0], "a");  // null leaves the value
  EXPECT_EQ(bind(R"({"name":"a","name":"c"})")[0], "c");
  EXPECT_EQ(bind(R"({"name2":"x","other":5})")[1], "x");
  EXPECT_EQ(bind("{\"name\":\"bad\xff\"}")[0], "bad\xEF\xBF\xBD");
}

TEST(JsonReader, WrongKindsFail) {
  std::string text;
  bool flag = false;
  Timestamp t;
  // Dereferences the parse result unchecked, so the inputs must be valid JSON; the failures below
  // then come from the Read functions.
  auto v = [](const char* s) { return *ParseFirstValue(s); };
  EXPECT_FALSE(ReadText(v("5"), "k", text).ok());
  EXPECT_FALSE(ReadText(v("{}"), "k", text).ok());
  EXPECT_FALSE(ReadBool(v("\"true\""), "k", flag).ok());
  EXPECT_FALSE(ReadTimestamp(v("\"yesterday\""), "k", t).ok());
  EXPECT_FALSE(ReadTimestamp(v("5"), "k", t).ok());
  EXPECT_TRUE(ReadTimestamp(v("\"2024-01-01T00:00:00+08:00\""), "k", t).ok());
  // The offset from the text is kept: +08:00 is 28800 seconds.
  EXPECT_EQ(t.offsetSeconds, 8 * 3600);
}

}  // namespace
}  // namespace crm::json
