/*
 * Turns a list's choice parameters into filters and writes the stored values back as a reply.
 * Fields go to storage as positions in `keys`, so callers must pass the same keys in the same
 * order wherever those positions are used. Nothing is kept between calls.
 */
#include "handlers/choices.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "http/url.hpp"
#include "json/json_writer.hpp"
#include "models/field_table.hpp"
#include "models/followup.hpp"
#include "util/error_codes.hpp"

namespace crm::handlers {
namespace {

// A key missing from `keys` gives `keys.size()`, one past the last field, and ChoiceFields does
// not check for it: each choice key must be a record key.
size_t PositionOf(std::span<const std::string_view> keys, std::string_view key) {
  return static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

std::string KeyList(std::span<const std::string_view> choiceKeys) {
  std::string out;
  for (size_t i = 0; i < choiceKeys.size(); ++i) {
    // Two keys read "a or b", three "a, b or c".
    if (i > 0) out += i + 1 == choiceKeys.size() ? " or " : ", ";
    out += choiceKeys[i];
  }
  return out;
}

}  // namespace

std::vector<size_t> ChoiceFields(std::span<const std::string_view> keys,
                                 std::span<const std::string_view> choiceKeys) {
  std::vector<size_t> fields;
  for (auto key : choiceKeys) fields.push_back(PositionOf(keys, key));
  return fields;
}

Status ReadChoiceFilters(std::string_view rawQuery, std::span<const std::string_view> keys,
                         std::span<const std::string_view> choiceKeys, storage::ListQuery& query) {
  // Walks the record's keys, not the request's parameters: an unknown parameter passes unnoticed
  // here, and filters are added in field order.
  for (auto key : keys) {
    // Read by OwnerCheck::ReadOwnerFilter: besides names it takes `me` and `none`.
    if (key == models::kOwnerKey) continue;
    // Read by the follow-up list itself: a customer's exact identifier.
    if (key == models::kCustomerIdKey) continue;
    auto value = http::FirstQueryValue(rawQuery, key);
    if (!value || value->empty()) continue;
    if (std::find(choiceKeys.begin(), choiceKeys.end(), key) == choiceKeys.end()) {
      return Error{"Cannot filter by \"" + std::string(key) + "\": use " + KeyList(choiceKeys), ErrorKind::Invalid,
                   codes::kInvalidFilter};
    }
    query.equals.push_back({PositionOf(keys, key), std::move(*value)});
  }
  return {};
}

void WriteChoices(http::Response& res, std::span<const std::string_view> choiceKeys,
                  const storage::ChoiceLists& lists) {
  std::map<std::string_view, const std::vector<std::string>*> byKey;
  // Keys and lists pair by position, and a surplus on either side is dropped. The map supplies the
  // byte order.
  for (size_t i = 0; i < choiceKeys.size() && i < lists.size(); ++i) byKey.emplace(choiceKeys[i], &lists[i]);
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, values] : byKey) {
    w.Key(key).BeginArray();
    for (const auto& v : *values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
