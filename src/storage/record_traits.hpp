#pragma once
// What every store needs to know about a record type, said once for both
// backends: its field table, its JSON encoding and decoding, how an update
// applies, which instant orders its list and the name its records are kept
// under. The stores are templates over these traits; a backend adds only
// what is its own (a table's extra columns, say) beside them.
#include <span>
#include <string_view>
#include <variant>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"
#include "models/view.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::storage {

template <class Record>
struct RecordTraits;

// Each specialization gives:
//   Update                  the body of a change
//   kKind                   the records' name: the data file kKind.json, the table crm_<kKind>
//   kListKey                the field whose instant orders the list, latest first
//   Fields()                the record's field table (searches, sorts, columns)
//   Keys() / SetField()     the data file's keys and the assignment of one read member
//   Write()                 the record's JSON encoding
//   Apply()                 an update applied to a record
// and may say kKeepsHistory = false for records whose changes the history
// does not record.
template <>
struct RecordTraits<models::Customer> {
  using Update = models::UpdateCustomerRequest;
  static constexpr std::string_view kKind = "customers";
  static constexpr std::string_view kListKey = "createdAt";
  static constexpr const auto& Fields() { return models::kCustomerFields; }
  static std::span<const std::string_view> Keys() { return models::CustomerKeys(); }
  static Status SetField(models::Customer& r, size_t i, const json::FieldValue& v) {
    return models::SetCustomerField(r, i, v);
  }
  static void Write(json::Writer& w, const models::Customer& c) { models::WriteCustomer(w, c); }
  static void Apply(models::Customer& c, const Update& u) { models::ApplyCustomerUpdate(c, u); }
};

template <>
struct RecordTraits<models::FollowUp> {
  using Update = models::UpdateFollowUpRequest;
  static constexpr std::string_view kKind = "followups";
  static constexpr std::string_view kListKey = "followUpTime";
  static constexpr const auto& Fields() { return models::kFollowUpFields; }
  static std::span<const std::string_view> Keys() { return models::FollowUpKeys(); }
  static Status SetField(models::FollowUp& r, size_t i, const json::FieldValue& v) {
    return models::SetFollowUpField(r, i, v);
  }
  static void Write(json::Writer& w, const models::FollowUp& f) { models::WriteFollowUp(w, f); }
  static void Apply(models::FollowUp& f, const Update& u) { models::ApplyFollowUpUpdate(f, u); }
};

// The lists' saved views: a user's preferences, not the team's records, so
// their changes are kept out of the history.
template <>
struct RecordTraits<models::View> {
  using Update = models::ViewChange;
  static constexpr std::string_view kKind = "views";
  static constexpr std::string_view kListKey = "createdAt";
  static constexpr bool kKeepsHistory = false;
  static constexpr const auto& Fields() { return models::kViewFields; }
  static std::span<const std::string_view> Keys() { return models::ViewKeys(); }
  static Status SetField(models::View& r, size_t i, const json::FieldValue& v) { return models::SetViewField(r, i, v); }
  static void Write(json::Writer& w, const models::View& v) { models::WriteView(w, v); }
  static void Apply(models::View& v, const Update& u) { models::ApplyViewChange(v, u); }
};

// ---- Derived from the traits, the same for every record type.

// Whether the history records the changes of these records.
template <class Record>
constexpr bool KeepsHistory() {
  if constexpr (requires { RecordTraits<Record>::kKeepsHistory; }) {
    return RecordTraits<Record>::kKeepsHistory;
  } else {
    return true;
  }
}

// The position of a field in the record's table; a key the table lacks does not compile.
template <class Record>
constexpr size_t FieldOf(std::string_view key) {
  return models::FieldPosition(RecordTraits<Record>::Fields(), key);
}

// The field lists are sorted by most: its keys are made with the record.
template <class Record>
inline constexpr size_t kNameField = FieldOf<Record>("customerName");

// The instant that orders the list.
template <class Record>
const Timestamp& ListTime(const Record& r) {
  constexpr size_t kField = FieldOf<Record>(RecordTraits<Record>::kListKey);
  constexpr auto kMember = std::get<Timestamp Record::*>(RecordTraits<Record>::Fields()[kField].member);
  return r.*kMember;
}

}  // namespace crm::storage
