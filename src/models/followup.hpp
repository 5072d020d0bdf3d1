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
  std::string ID;
  Timestamp CreatedAt;
  std::string CustomerName;
  std::string DealStatus;
  std::string CustomerLevel;
  std::string Industry;
  Timestamp FollowUpTime;
  bool NotificationSent = false;

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const FollowUp& a, const FollowUp& b);
};

struct CreateFollowUpRequest {
  std::string CustomerName;
  std::string DealStatus;
  std::string CustomerLevel;
  std::string Industry;
  std::string FollowUpTime;  // RFC 3339 text, checked by the handler
  friend bool operator==(const CreateFollowUpRequest&, const CreateFollowUpRequest&) = default;
};

struct UpdateFollowUpRequest {
  std::optional<std::string> CustomerName;
  std::optional<std::string> DealStatus;
  std::optional<std::string> CustomerLevel;
  std::optional<std::string> Industry;
  std::optional<std::string> FollowUpTime;
  std::optional<bool> NotificationSent;
  friend bool operator==(const UpdateFollowUpRequest&, const UpdateFollowUpRequest&) = default;
};

using FollowUpField = Field<FollowUp, CreateFollowUpRequest, UpdateFollowUpRequest>;

// Every field of a follow-up, in the order of its JSON form. A create body
// has no notificationSent: that key is ignored there like any unknown one.
inline constexpr std::array<FollowUpField, 8> kFollowUpFields{{
    {"id", &FollowUp::ID},
    {"createdAt", &FollowUp::CreatedAt},
    {"customerName", &FollowUp::CustomerName, &CreateFollowUpRequest::CustomerName, &UpdateFollowUpRequest::CustomerName},
    {"dealStatus", &FollowUp::DealStatus, &CreateFollowUpRequest::DealStatus, &UpdateFollowUpRequest::DealStatus},
    {"customerLevel", &FollowUp::CustomerLevel, &CreateFollowUpRequest::CustomerLevel, &UpdateFollowUpRequest::CustomerLevel},
    {"industry", &FollowUp::Industry, &CreateFollowUpRequest::Industry, &UpdateFollowUpRequest::Industry},
    {"followUpTime", &FollowUp::FollowUpTime, &CreateFollowUpRequest::FollowUpTime, &UpdateFollowUpRequest::FollowUpTime},
    {"notificationSent", &FollowUp::NotificationSent, nullptr, &UpdateFollowUpRequest::NotificationSent},
}};

// The text fields whose values are choices (a deal status, a level, an
// industry): their stored values are offered to forms, and lists filter by them.
inline constexpr std::array<std::string_view, 3> kFollowUpChoiceKeys{"dealStatus", "customerLevel", "industry"};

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
