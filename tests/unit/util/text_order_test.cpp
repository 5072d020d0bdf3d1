#include "util/text_order.hpp"

#include <gtest/gtest.h>

namespace crm {
namespace {

TEST(CollationKey, OrdersTextsAsPeopleExpect) {
  // Each text sorts before the next one.
  const char* const ascending[] = {
      "",        "=SUM(A1)", "1",      "2",      "10",     "阿里巴巴", "北京", "成都", "张三",
      "acme",    "Acme Co",  "Ångström", "beta", "Delta x", "v1",     "v1.5", "V2",   "v9",
      "v10",     "v20",      "zeta",
  };
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(CollationKey(ascending[i]), CollationKey(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Letter case is no difference.
  EXPECT_EQ(CollationKey("DELTA"), CollationKey("delta"));
  EXPECT_EQ(CollationKey("Müller"), CollationKey("MÜLLER"));
  // Accents are.
  EXPECT_NE(CollationKey("muller"), CollationKey("müller"));
}

TEST(CollationKey, LongAndBrokenTextsKeepTheirWholeKey) {
  // Ligatures and squared words expand to many collation elements: their
  // keys are far longer than a guess from the text's length, and a key cut
  // short would make texts that differ only at the end equal.
  for (const std::string piece : {"\uFDFA", "\u3300", "北京成都张三"}) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += piece;
    EXPECT_LT(CollationKey(text + "a"), CollationKey(text + "b")) << piece;
    EXPECT_LT(CollationKey(text), CollationKey(text + "a")) << piece;
  }
  // Bytes that are not UTF-8 count as U+FFFD, consistently.
  EXPECT_EQ(CollationKey("a\xff"), CollationKey("a\xef\xbf\xbd"));
  EXPECT_NE(CollationKey("a\xff"), CollationKey("a"));
}

TEST(FoldCase, FoldsLetterCaseOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"MiXeD 123 -_.", "mixed 123 -_."},
      {"ÅNGSTRÖM", "ångström"},
      {"Straße", "strasse"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"北京 ABC", "北京 abc"},
      {"A\xff" "B", "a\xef\xbf\xbd" "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldCase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace crm
