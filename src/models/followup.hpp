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

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const FollowUp& a, const FollowUp& b);
};

struct CreateFollowUpRequest {
  std::string customerName;
  std::string dealStatus;
  std::string customerLevel;
  std::string industry;
  std::string followUpTime;  // RFC 3339 text, checked by the handler
  friend bool operator==(const CreateFollowUpRequest&, const CreateFollowUpRequest&) = default;
};

struct UpdateFollowUpRequest {
  std::optional<std::string> customerName;
  std::optional<std::string> dealStatus;
  std::optional<std::string> customerLevel;
  std::optional<std::string> industry;
  std::optional<std::string> followUpTime;
  std::optional<bool> notificationSent;
  friend bool operator==(const UpdateFollowUpRequest&, const UpdateFollowUpRequest&) = default;
};

using FollowUpField = Field<FollowUp, CreateFollowUpRequest, UpdateFollowUpRequest>;

// Every field of a follow-up, in the order of its JSON form. A create body
// has no notificationSent: that key is ignored there like any unknown one.
inline constexpr std::array<FollowUpField, 8> kFollowUpFields{{
    {"id", &FollowUp::id},
    {"createdAt", &FollowUp::createdAt},
    {"customerName", &FollowUp::customerName, &CreateFollowUpRequest::customerName, &UpdateFollowUpRequest::customerName},
    {"dealStatus", &FollowUp::dealStatus, &CreateFollowUpRequest::dealStatus, &UpdateFollowUpRequest::dealStatus},
    {"customerLevel", &FollowUp::customerLevel, &CreateFollowUpRequest::customerLevel, &UpdateFollowUpRequest::customerLevel},
    {"industry", &FollowUp::industry, &CreateFollowUpRequest::industry, &UpdateFollowUpRequest::industry},
    {"followUpTime", &FollowUp::followUpTime, &CreateFollowUpRequest::followUpTime, &UpdateFollowUpRequest::followUpTime},
    {"notificationSent", &FollowUp::notificationSent, nullptr, &UpdateFollowUpRequest::notificationSent},
}};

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
