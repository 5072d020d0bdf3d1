/*
 * Checks how CutPage turns a record count and a one-based page request into a begin, an end and a
 * page count.
 */
#include "storage/record_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace crm::storage {
namespace {

TEST(Paging, CutNeverOverflows) {
  struct Case {
    size_t total;
    int64_t page, pageSize;
    size_t begin, end;
    int64_t totalPages;
  } cases[] = {
      {25, 3, 10, 20, 25, 3},
      {25, 4, 10, 25, 25, 3},
      {0, 1, 10, 0, 0, 0},
      {7, 1, 1000, 0, 7, 1},
      {7, 1000000000000000000, 100, 7, 7, 1},
      {7, 1, INT64_MAX, 0, 7, 1},
      {7, INT64_MAX, INT64_MAX, 7, 7, 1},
      {7, INT64_MAX, 2, 7, 7, 4},
      {10, 2, 5, 5, 10, 2},
  };
  for (const auto& c : cases) {
    // Seven records at page INT64_MAX, size 2, give the empty slice 7 to 7 and 4 pages; a plain
    // (page - 1) * pageSize would overflow there.
    PageSlice s = CutPage(c.total, {c.page, c.pageSize});
    EXPECT_EQ(s.begin, c.begin) << c.total << " " << c.page << " " << c.pageSize;
    EXPECT_EQ(s.end, c.end) << c.total << " " << c.page << " " << c.pageSize;
    EXPECT_EQ(s.totalPages, c.totalPages) << c.total << " " << c.page << " " << c.pageSize;
  }
}

}  // namespace
}  // namespace crm::storage
