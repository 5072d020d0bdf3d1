#include "handlers/paging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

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

}  // namespace
}  // namespace crm::handlers
