#pragma once
#include <array>
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "models/field_table.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::models {

// One planned contact with a customer. Members are written in the order of kFollowUpFields.
struct FollowUp {
  std::string id;
  Timestamp createdAt;
  std::string customerName;
  std::string dealStatus;
  std::string customerLevel;
  std::string industry;
  Timestamp followUpTime;
  bool notificationSent = false;
  // Set once the follow-up is done: when (RFC 3339, kept as the client
  // wrote it) and what came of it. Absent on open follow-ups, and then
  // absent from their JSON form too.
  OptionalText completedAt;
  OptionalText outcome;
  // The account that looks after it (its username as the account spells
  // it); absent when nobody does, and then absent from the JSON form too.
  OptionalText owner;
  // The customer it is for, by identifier (its customerName then follows
  // that customer's); absent on follow-ups tied to a customer by name alone.
  OptionalText customerId;
  // How the contact is made (one of kFollowUpKinds) and what to discuss.
  OptionalText kind;
  OptionalText notes;

  // True once done: never reminded, and left out of the open lists.
  bool Completed() const { return completedAt.has_value(); }

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const FollowUp& a, const FollowUp& b);
};

struct CreateFollowUpRequest {
  std::string customerName;
  std::string dealStatus;
  std::string customerLevel;
  std::string industry;
  std::string followUpTime;  // RFC 3339 text, checked by the handler
  std::string completedAt;   // RFC 3339 text, checked by the handler; empty: open
  std::string outcome;       // empty: none
  std::string owner;         // a username, checked by the handler; empty: none
  std::string customerId;    // a stored customer's identifier, checked by the handler; empty: none
  std::string kind;          // one of kFollowUpKinds, checked by the handler; empty: none
  std::string notes;         // empty: none
  friend bool operator==(const CreateFollowUpRequest&, const CreateFollowUpRequest&) = default;
};

struct UpdateFollowUpRequest {
  std::optional<std::string> customerName;
  std::optional<std::string> dealStatus;
  std::optional<std::string> customerLevel;
  std::optional<std::string> industry;
  std::optional<std::string> followUpTime;
  std::optional<bool> notificationSent;
  // null reopens (completedAt) or removes the note (outcome).
  ClearableText completedAt;
  ClearableText outcome;
  // null or the empty text removes the owner.
  ClearableText owner;
  // null or the empty text removes each.
  ClearableText customerId;
  ClearableText kind;
  ClearableText notes;
  friend bool operator==(const UpdateFollowUpRequest&, const UpdateFollowUpRequest&) = default;
};

using FollowUpField = Field<FollowUp, CreateFollowUpRequest, UpdateFollowUpRequest>;

// The ways a follow-up's contact is made: the values its `kind` may hold.
inline constexpr std::array<std::string_view, 5> kFollowUpKinds{"call", "visit", "meeting", "email", "other"};
inline constexpr std::string_view kCustomerIdKey = "customerId";

// Every field of a follow-up, in the order of its JSON form. A create body
// has no notificationSent: that key is ignored there like any unknown one.
// The export writes every field but the identifier; the creation time keeps
// the column it had before completedAt and outcome were exported, and the
// owner comes after the columns older exports had, and the customer's
// identifier, the kind and the notes after it.
inline constexpr auto kFollowUpFields = std::to_array<FollowUpField>({
    {"id", &FollowUp::id, nullptr, {}, {"编号", "ID"}},
    {"createdAt", &FollowUp::createdAt, nullptr, {}, {"创建时间", "Created"}, Form::None, 6},
    {"customerName", &FollowUp::customerName, &CreateFollowUpRequest::customerName, &UpdateFollowUpRequest::customerName,
     {"客户名称", "Customer name"}, Form::Line, 0},
    {"dealStatus", &FollowUp::dealStatus, &CreateFollowUpRequest::dealStatus, &UpdateFollowUpRequest::dealStatus,
     {"成交状态", "Deal status"}, Form::Choice, 1},
    {"customerLevel", &FollowUp::customerLevel, &CreateFollowUpRequest::customerLevel, &UpdateFollowUpRequest::customerLevel,
     {"客户等级", "Customer level"}, Form::Choice, 2},
    {"industry", &FollowUp::industry, &CreateFollowUpRequest::industry, &UpdateFollowUpRequest::industry,
     {"行业", "Industry"}, Form::Choice, 3},
    {"followUpTime", &FollowUp::followUpTime, &CreateFollowUpRequest::followUpTime, &UpdateFollowUpRequest::followUpTime,
     {"跟进时间", "Follow-up time"}, Form::Time, 4},
    {"notificationSent", &FollowUp::notificationSent, nullptr, &UpdateFollowUpRequest::notificationSent,
     {"已提醒", "Announced"}, Form::None, 5},
    {"completedAt", &FollowUp::completedAt, &CreateFollowUpRequest::completedAt, &UpdateFollowUpRequest::completedAt,
     {"完成时间", "Completed"}, Form::None, 7},
    {"outcome", &FollowUp::outcome, &CreateFollowUpRequest::outcome, &UpdateFollowUpRequest::outcome,
     {"结果", "Outcome"}, Form::Text, 8},
    {"owner", &FollowUp::owner, &CreateFollowUpRequest::owner, &UpdateFollowUpRequest::owner,
     {"负责人", "Owner"}, Form::Owner, 9},
    // Tied to a customer by identifier: set from the customer the form names.
    {"customerId", &FollowUp::customerId, &CreateFollowUpRequest::customerId, &UpdateFollowUpRequest::customerId,
     {"客户编号", "Customer ID"}, Form::None, 10},
    {"kind", &FollowUp::kind, &CreateFollowUpRequest::kind, &UpdateFollowUpRequest::kind,
     {"跟进方式", "Kind"}, Form::Pick, 11, false, kFollowUpKinds},
    {"notes", &FollowUp::notes, &CreateFollowUpRequest::notes, &UpdateFollowUpRequest::notes,
     {"跟进要点", "Notes"}, Form::Text, 12},
});

// The text fields whose values are choices (a deal status, a level, an
// industry): their stored values are offered to forms, and lists filter by them.
inline constexpr auto kFollowUpChoiceKeys = ChoiceKeysOf<kFollowUpFields>();

void WriteFollowUp(json::Writer& w, const FollowUp& f);
Status ReadFollowUp(const boost::json::value& v, FollowUp& out);
// The JSON keys of the record in field order, and the assignment of one
// member read from a data file to the field at that position.
std::span<const std::string_view> FollowUpKeys();
Status SetFollowUpField(FollowUp& record, size_t index, const json::FieldValue& value);
Status ReadCreateFollowUpRequest(const boost::json::value& v, CreateFollowUpRequest& out);
Status ReadUpdateFollowUpRequest(const boost::json::value& v, UpdateFollowUpRequest& out);
// A new record holding the body's fields (identifier and creation time unset;
// a time that does not read stays unset: the handler refuses it first).
FollowUp FollowUpFromRequest(CreateFollowUpRequest body);
// Replaces the fields the update carries; a time that does not read keeps the stored one.
void ApplyFollowUpUpdate(FollowUp& f, const UpdateFollowUpRequest& u);

}  // namespace crm::models
