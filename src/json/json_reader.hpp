#pragma once
// Reading JSON the way this system does everywhere:
//  - a request body: only the first complete value is read, what follows is
//    ignored; an empty body or text that is not JSON fails;
//  - a data file: the whole text is one value with only whitespace after it;
//  - nesting deeper than a fixed limit fails cleanly (no recursion);
//  - object members are bound to fields by key, exact match first, else
//    ignoring ASCII letter case; unknown keys are ignored; a later duplicate
//    wins; `null` leaves a field as it is; a value of the wrong JSON kind fails;
//  - text that is not well-formed UTF-8 reads with each bad byte as U+FFFD.
#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::json {

inline constexpr size_t kMaxDepth = 10000;

Result<boost::json::value> ParseFirstValue(std::string_view body);
Result<boost::json::value> ParseDocument(std::string_view text);

// Calls onMember(fieldIndex, value) for each member of `object` whose key names
// one of `keys`, in member order. Stops at and returns the first failure.
template <class OnMember>
Status BindMembers(const boost::json::object& object, std::span<const std::string_view> keys,
                   OnMember&& onMember);

int MatchKey(std::string_view key, std::span<const std::string_view> keys);

// Field readers. `key` only names the field in error texts.
Status ReadText(const boost::json::value& v, std::string_view key, std::string& out);
Status ReadOptionalText(const boost::json::value& v, std::string_view key,
                        std::optional<std::string>& out);
Status ReadBool(const boost::json::value& v, std::string_view key, bool& out);
Status ReadOptionalBool(const boost::json::value& v, std::string_view key,
                        std::optional<bool>& out);
Status ReadTimestamp(const boost::json::value& v, std::string_view key, Timestamp& out);
// An array of strings; null reads as the empty list.
Status ReadTextList(const boost::json::value& v, std::string_view key, std::vector<std::string>& out);

const char* KindName(const boost::json::value& v);

template <class OnMember>
Status BindMembers(const boost::json::object& object, std::span<const std::string_view> keys,
                   OnMember&& onMember) {
  for (const auto& member : object) {
    const int index = MatchKey(std::string_view(member.key().data(), member.key().size()), keys);
    if (index < 0) continue;
    if (Status s = onMember(static_cast<size_t>(index), member.value()); !s) return s;
  }
  return {};
}

}  // namespace crm::json
