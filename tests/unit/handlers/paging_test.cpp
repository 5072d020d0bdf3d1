#include "handlers/paging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "storage/list_query.hpp"

namespace crm::handlers {
namespace {

TEST(Paging, QueryValuesFallBackToDefaults) {
  struct Case {
    const char* query;
    int64_t page, pageSize;
  } cases[] = {
      {"", 1, 10},
      {"page=2&pageSize=5", 2, 5},
      {"page=0&pageSize=0", 1, 10},
      {"page=-2&pageSize=-2", 1, 10},
      {"page=abc&pageSize=abc", 1, 10},
      {"page=1.5&pageSize=1.5", 1, 10},
      {"page=&pageSize=", 1, 10},
      {"page=99999999999999999999&pageSize=99999999999999999999", 1, 10},
      {"page=+3", 1, 10},       // "+" is a space after form decoding
      {"page=%2B3", 3, 10},     // an encoded plus reads as a sign
      {"page=3&page=4", 3, 10}, // the first value counts
      {"page=%zz&page=4", 4, 10},
      {"page=9223372036854775807&pageSize=9223372036854775807", INT64_MAX, INT64_MAX},
      {"page= 2", 1, 10},
      {"Page=2", 1, 10},
  };
  for (const auto& c : cases) {
    PageRequest r = ReadPageRequest(c.query);
    EXPECT_EQ(r.page, c.page) << c.query;
    EXPECT_EQ(r.pageSize, c.pageSize) << c.query;
  }
}

// The search's bound holds at its edges: 32 words and 1,000 bytes pass, one
// more of either is refused with its own code, and white space of any kind
// separates words the way the search itself splits them.
TEST(Paging, SearchTextIsBoundedInWordsAndBytes) {
  auto words = [](size_t n, const std::string& gap) {
    std::string q;
    for (size_t i = 0; i < n; ++i) q += (i ? gap : "") + "w";
    return q;
  };
  struct Case {
    std::string q;
    bool accepted;
    size_t words;
  } cases[] = {
      {words(32, " "), true, 32},
      {"  " + words(32, " \t ") + "\n", true, 32},
      {words(33, " "), false, 0},
      {words(33, "\v"), false, 0},
      {std::string(1000, 'x'), true, 1},
      {std::string(1001, 'x'), false, 0},
      {std::string(1001, ' '), false, 0},  // bytes count as sent, spaces too
      {std::string(998, ' ') + "ab", true, 1},
  };
  for (const auto& c : cases) {
    const std::string raw = "q=" + c.q;  // none of the cases' bytes needs escaping but the white space
    std::string escaped = "q=";
    for (char ch : c.q) {
      static const char* hex = "0123456789ABCDEF";
      escaped += std::string("%") + hex[static_cast<unsigned char>(ch) >> 4] + hex[ch & 0xF];
    }
    auto query = ReadListQuery(escaped, {}, false);
    ASSERT_EQ(query.ok(), c.accepted) << raw.size();
    if (c.accepted) {
      EXPECT_EQ(query->words.size(), c.words) << raw.size();
    } else {
      EXPECT_EQ(query.error().kind, ErrorKind::Invalid);
      EXPECT_EQ(query.error().code, "searchTooLong");
    }
  }
}

}  // namespace
}  // namespace crm::handlers
