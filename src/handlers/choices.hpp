#pragma once
// The text fields of a list whose values are choices (a status, a type, a
// level): their stored values, offered to forms so that a spelling once
// used is reused, and the list parameters `<key>=<value>` that narrow a list
// (and its export) to one value of each.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "storage/choices.hpp"
#include "storage/list_query.hpp"
#include "util/result.hpp"

namespace crm::handlers {

// How many values of each field a choices reply holds at most: enough for
// any team's set of statuses, few enough for a menu.
inline constexpr size_t kChoiceLimit = 200;

// Positions of `choiceKeys` in `keys` (a record's JSON keys, in field order).
std::vector<size_t> ChoiceFields(std::span<const std::string_view> keys,
                                 std::span<const std::string_view> choiceKeys);

// Adds `<key>=<value>` of each choice key to the query (the first value of
// a key counts, exact bytes after form decoding). An empty value is no
// filter, as for the other list parameters. Any other record key fails with
// the text of a 400 reply: answering the whole list as if it had been
// narrowed would mislead.
Status ReadChoiceFilters(std::string_view rawQuery, std::span<const std::string_view> keys,
                         std::span<const std::string_view> choiceKeys, storage::ListQuery& query);

// The choices reply: one array per choice key, the keys in byte order.
void WriteChoices(http::Response& res, std::span<const std::string_view> choiceKeys,
                  const storage::ChoiceLists& lists);

}  // namespace crm::handlers
