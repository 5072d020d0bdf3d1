#pragma once
// A saved view: a list's search, filters, sort, columns and page size kept
// under a name by one user, for that user alone or shared with the team.
// The query is kept as the compact JSON object CheckViewQuery writes, so a
// stored view holds only what the list it names would accept.
#include <array>
#include <boost/json/fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "models/field_table.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::models {

struct View {
  std::string id;
  Timestamp createdAt;
  // The account that saved it (its username as the account spells it).
  std::string owner;
  // Which list it is of: kViewLists.
  std::string list;
  std::string name;
  // Seen by the whole team (read-only to all but its owner and the administrators).
  bool shared = false;
  // The list's parameters: a compact JSON object (CheckViewQuery).
  std::string query;

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const View& a, const View& b);
};

// The members a change may carry, each absent (keep) or the new value.
struct ViewChange {
  std::optional<std::string> name;
  std::optional<bool> shared;
  std::optional<std::string> query;
  friend bool operator==(const ViewChange&, const ViewChange&) = default;
};

using ViewField = Field<View, ViewChange, ViewChange>;

// Views are made by their handler, which checks every member, so no field
// is set by a generic create body; the name, the sharing and the query change.
inline constexpr auto kViewFields = std::to_array<ViewField>({
    {"id", &View::id, nullptr, {}, {"编号", "ID"}},
    {"createdAt", &View::createdAt, nullptr, {}, {"创建时间", "Created"}},
    {"owner", &View::owner, nullptr, {}, {"所有者", "Owner"}},
    {"list", &View::list, nullptr, {}, {"列表", "List"}},
    {"name", &View::name, nullptr, &ViewChange::name, {"名称", "Name"}},
    {"shared", &View::shared, nullptr, &ViewChange::shared, {"共享", "Shared"}},
    {"query", &View::query, nullptr, &ViewChange::query, {"条件", "Query"}},
});

// The lists a view can be of, by the key of their page reply.
inline constexpr std::array<std::string_view, 2> kViewLists{"customers", "followUps"};

// Bounds that keep one view small.
inline constexpr size_t kViewNameMax = 80;       // characters
inline constexpr size_t kViewTextMax = 200;      // characters of the search or of a filter's value
inline constexpr int64_t kViewPageSizeMax = 1000;
inline constexpr size_t kViewsPerOwnerAndList = 100;

// The record's JSON form in the data file: the query as a text.
void WriteView(json::Writer& w, const View& v);
// The API's form: the same members, the query as the object it holds.
void WriteViewReply(json::Writer& w, const View& v);
std::span<const std::string_view> ViewKeys();
Status SetViewField(View& record, size_t index, const json::FieldValue& value);
void ApplyViewChange(View& v, const ViewChange& change);

// The list's name when `list` is one of kViewLists.
bool KnownViewList(std::string_view list);

// A name as stored: spaces around it dropped. Fails (invalidViewName) when
// nothing is left, when it is longer than kViewNameMax characters or holds
// a control character.
Result<std::string> CheckViewName(std::string_view name);

// The query of a view of `list` (one of kViewLists) in its stored form:
// members in a fixed order, empty texts and empty filters left out. Each
// member must be one the list takes:
//   q         a text of up to kViewTextMax characters
//   filters   an object: a field the list filters by (its choice fields, the
//             owner, the customers' tags; the follow-ups' `done` too) to a
//             text of up to kViewTextMax characters (`done`: true or false)
//   sort      a field key of the list's records; order asc or desc
//   columns   an array of the list's columns (its fields' keys; the
//             customers' nextFollowUp and lastContact too), each once
//   pageSize  a whole number from 1 to kViewPageSizeMax
// An unknown member fails with unknownViewKey, an unknown filter with
// unknownViewFilter, an unknown column with unknownViewColumn, a sort or
// order the list would refuse with its own code, anything else with
// invalidViewQuery.
Result<std::string> CheckViewQuery(const boost::json::value& query, std::string_view list);

}  // namespace crm::models
