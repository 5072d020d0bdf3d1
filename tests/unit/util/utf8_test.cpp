#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace crm {
namespace {

TEST(Utf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(ReplaceInvalidUtf8("a\xff\xfe" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_TRUE(IsValidUtf8("中文"));
  EXPECT_FALSE(IsValidUtf8("\xD6\xD0\xCE\xC4"));  // GBK bytes
}

// The strict reading: each form that decoders disagree on is refused, and
// each byte of it becomes one U+FFFD.
TEST(Utf8, RefusesOverlongSurrogateTooLargeAndCutSequences) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string in, replaced;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},                  // é
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // U+1F600, four bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"\xC0\xAF", kBad + kBad},                 // overlong "/"
      {"\xE0\x80\xAF", kBad + kBad + kBad},      // overlong "/" in three bytes
      {"\xED\xA0\x80", kBad + kBad + kBad},      // a surrogate
      {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
      {"x\xE4\xB8", "x" + kBad + kBad},          // cut short at the end
      {"\x80x", kBad + "x"},                     // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.replaced) << c.replaced;
    EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.replaced);
  }
}

}  // namespace
}  // namespace crm
