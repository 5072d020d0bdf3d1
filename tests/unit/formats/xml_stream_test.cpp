/*
 * Tests the streaming XML parser with two small handlers, one noting the namespace each element
 * resolves to, the other counting start tags. ParseXml takes whole documents, while XmlParser is
 * fed pieces until a Status fails and is then asked for its PeakMemory. The documents lie on both
 * sides of the limits on nesting, memory and namespace declarations, so a limit that is too strict
 * fails a test just as a missing one does.
 */
#include "formats/xml_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crm::formats {
namespace {

// Records each element as "local name|namespace".
class Recorder : public XmlHandler {
 public:
  void StartElement(std::string_view name, const XmlAttributes&) override {
    seen.push_back(std::string(name) + "|" + std::string(ElementNamespace()));
  }
  void EndElement(std::string_view name) override {
    // Noting the probe element alone is enough to show that ElementNamespace() still answers while
    // an element is being closed.
    if (name == "probe") ends.push_back(std::string(ElementNamespace()));
  }
  std::vector<std::string> seen;
  std::vector<std::string> ends;
};

class Counter : public XmlHandler {
 public:
  void StartElement(std::string_view, const XmlAttributes&) override { ++elements; }
  void EndElement(std::string_view) override {}
  size_t elements = 0;
};

TEST(XmlStream, ElementNamespacesFollowTheDeclarationsInScope) {
  Recorder r;
  const Status s = ParseXml(
      "<root xmlns='urn:main' xmlns:x='urn:x'>"
      "<a/><x:a/>"
      "<ext xmlns:x='urn:other'><x:a/><a xmlns='urn:inner'><b/></a></ext>"
      "<x:a/><y:a/><probe/>"
      "</root>",
      r);
  ASSERT_TRUE(s.ok()) << s.error().message;
  // Prefix x is rebound inside ext and means urn:x again after it, and b inherits the default
  // namespace of the inner a. The undeclared prefix y is no error: its element arrives with an
  // empty namespace.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"root|urn:main", "a|urn:main", "a|urn:x", "ext|urn:main", "a|urn:other",
                                               "a|urn:inner", "b|urn:inner", "a|urn:x", "a|", "probe|urn:main"}));
  EXPECT_EQ(r.ends, (std::vector<std::string>{"urn:main"}));

  Recorder bare;
  ASSERT_TRUE(ParseXml("<root><a/></root>", bare).ok());
  EXPECT_EQ(bare.seen, (std::vector<std::string>{"root|", "a|"}));
}

// Unclosed nested elements would make expat keep a tag for each: the parse
// stops at the depth limit, long before the memory grows.
TEST(XmlStream, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 256; ++i) deep += "<a>";
  for (int i = 0; i < 256; ++i) deep += "</a>";
  Counter ok;
  EXPECT_TRUE(ParseXml(deep, ok).ok());

  Counter refused;
  XmlParser parser(refused);
  Status s;
  std::string tags;
  for (int i = 0; i < (1 << 14); ++i) tags += "<a>";
  for (int i = 0; i < 512 && s.ok(); ++i) s = parser.Feed(tags);  // 24 MiB of open tags, 48 KiB at a time
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("nested deeper"), std::string::npos) << s.error().message;
  // Level 256 is the last that reaches the handler; the 257th start tag fails the parse without
  // being reported.
  EXPECT_EQ(refused.elements, 256u);
  EXPECT_LT(parser.PeakMemory(), 1u << 20);
}

// Whatever else expat keeps (an unfinished token, the names of attributes it
// has seen) counts against the parser's memory budget.
TEST(XmlStream, ParserMemoryIsBounded) {
  XmlLimits limits;
  limits.maxMemory = 1u << 20;
  struct Case {
    const char* name;
    std::string document;
    bool ok;
  } cases[] = {
      {"an attribute value of 2 MiB", "<a v='" + std::string(2u << 20, 'x') + "'/>", false},
      {"text of 2 MiB, delivered in pieces", "<a>" + std::string(2u << 20, 'x') + "</a>", true},
      {"100,000 distinct attribute names", [] {
         std::string d = "<r>";
         for (int i = 0; i < 100000; ++i) d += "<e a" + std::to_string(i) + "='1'/>";
         return d + "</r>";
       }(), false},
      {"100,000 elements with the same attributes", [] {
         // Only the value of r changes here. The attribute names repeat, so nothing piles up
         // although the document is larger than the budget.
         std::string d = "<r>";
         for (int i = 0; i < 100000; ++i) d += "<c r='A" + std::to_string(i) + "' t='s'><v>1</v></c>";
         return d + "</r>";
       }(), true},
  };
  for (const auto& c : cases) {
    Counter h;
    XmlParser parser(h, limits);
    Status s;
    // In pieces, as a zip entry is inflated.
    for (size_t at = 0; at < c.document.size() && s.ok(); at += 64 * 1024) {
      s = parser.Feed(std::string_view(c.document).substr(at, 64 * 1024));
    }
    if (s.ok()) s = parser.Finish();
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << (s.ok() ? "" : s.error().message);
    // Holds for the refused documents too: the budget has to stop the parser before its memory
    // passes the limit, not afterwards.
    EXPECT_LE(parser.PeakMemory(), limits.maxMemory) << c.name;
  }
}

TEST(XmlStream, NamespaceDeclarationsInScopeAreBounded) {
  XmlLimits limits;
  limits.maxNamespaceBytes = 1000;
  // Prefixes and URIs alone come to 150 bytes for ten declarations and 1,680 for a hundred, on
  // either side of the limit of 1,000.
  auto declarations = [](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += " xmlns:p" + std::to_string(i) + "='urn:example:" + std::to_string(i) + "'";
    return d;
  };
  Counter few, many, nested;
  EXPECT_TRUE(ParseXml("<r" + declarations(10) + "/>", few, limits).ok());
  EXPECT_FALSE(ParseXml("<r" + declarations(100) + "/>", many, limits).ok());
  // Declarations leave scope with their element.
  std::string siblings = "<r>";
  // Together the fifty elements declare far more than 1,000 bytes, but only ten declarations are
  // in scope at a time.
  for (int i = 0; i < 50; ++i) siblings += "<e" + declarations(10) + "/>";
  EXPECT_TRUE(ParseXml(siblings + "</r>", nested, limits).ok());
}

}  // namespace
}  // namespace crm::formats
