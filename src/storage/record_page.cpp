/*
 * Turns a page number and size into positions in a list, counting in unsigned 64-bit values. The
 * page size must be at least 1, as it is a divisor.
 */
#include "storage/record_page.hpp"

#include <algorithm>

namespace crm::storage {

PageSlice CutPage(size_t total, const PageRequest& request) {
  const uint64_t size = static_cast<uint64_t>(request.pageSize);
  const uint64_t n = total;
  PageSlice slice;
  // Rounds up without adding to n first: 25 records at size 10 give 2 + 1 = 3 pages, and page 3
  // covers positions 20 to 25.
  const uint64_t pages = n / size + (n % size != 0 ? 1 : 0);
  slice.totalPages = static_cast<int64_t>(pages);
  const uint64_t index = static_cast<uint64_t>(request.page - 1);
  // Also taken for an empty list, which has 0 pages.
  if (index >= pages) {
    slice.begin = slice.end = total;
    return slice;
  }
  // index < ceil(n / size), so index * size < n: no overflow.
  const uint64_t begin = index * size;
  const uint64_t end = begin + std::min<uint64_t>(size, n - begin);
  slice.begin = static_cast<size_t>(begin);
  slice.end = static_cast<size_t>(end);
  return slice;
}

}  // namespace crm::storage
