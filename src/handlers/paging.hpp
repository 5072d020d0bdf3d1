#pragma once
// The paged-list convention shared by the customer and follow-up lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/record_page.hpp"

namespace crm::handlers {

using storage::PageRequest;

// The first value of `name` in the form-decoded query ("+" is a space), or
// nothing. A pair whose escapes do not decode is skipped, as are pairs holding ';'.
std::optional<std::string> FirstQueryValue(std::string_view rawQuery, std::string_view name);

// `page` and `pageSize` from the query: missing, empty, unreadable or below 1
// gives the default (1 and 10). No upper bound.
PageRequest ReadPageRequest(std::string_view rawQuery);

}  // namespace crm::handlers
