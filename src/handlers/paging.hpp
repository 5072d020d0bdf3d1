#pragma once
// The list parameters shared by the customer and follow-up lists: paging,
// and the optional search, sort and time range.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "models/field_table.hpp"
#include "storage/list_query.hpp"
#include "storage/record_page.hpp"
#include "util/result.hpp"

namespace crm::handlers {

using storage::ListQuery;
using storage::PageRequest;

// `page` and `pageSize` from the query: missing, empty, unreadable or below 1
// gives the default (1 and 10). No upper bound.
PageRequest ReadPageRequest(std::string_view rawQuery);

// The whole list query: paging as above; `q` (words separated by spaces),
// `sort` (one of `keys`) and `order` (asc or desc); with `withRange`, `from`
// and `to` (RFC 3339). Empty values count as absent. A value that does not
// read fails with the text a 400 reply gives.
Result<ListQuery> ReadListQuery(std::string_view rawQuery, std::span<const std::string_view> keys,
                                bool withRange);

}  // namespace crm::handlers
