#pragma once
// The paged-list convention shared by the customer and follow-up lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crm::handlers {

struct PageRequest {
  int64_t page = 1;
  int64_t pageSize = 10;
};

struct PageSlice {
  size_t begin = 0;  // first position of the page in the whole list
  size_t end = 0;    // one past the last
  int64_t totalPages = 0;
};

// The first value of `name` in the form-decoded query ("+" is a space), or
// nothing. A pair whose escapes do not decode is skipped, as are pairs holding ';'.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name);

// `page` and `pageSize` from the query: missing, empty, unreadable or below 1
// gives the default (1 and 10). No upper bound.
PageRequest ReadPageRequest(std::string_view rawQuery);

// Where the page lies in a list of `total` records; never overflows.
PageSlice CutPage(size_t total, const PageRequest& request);

}  // namespace crm::handlers
