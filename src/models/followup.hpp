#pragma once
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include <span>
#include <string_view>
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::models {

// One planned contact with a customer. Members are written in declaration order.
struct FollowUp {
  std::string ID;
  Timestamp CreatedAt;
  std::string CustomerName;
  std::string DealStatus;
  std::string CustomerLevel;
  std::string Industry;
  Timestamp FollowUpTime;
  bool NotificationSent = false;
};

struct CreateFollowUpRequest {
  std::string CustomerName;
  std::string DealStatus;
  std::string CustomerLevel;
  std::string Industry;
  std::string FollowUpTime;  // RFC 3339 text, checked by the handler
};

struct UpdateFollowUpRequest {
  std::optional<std::string> CustomerName;
  std::optional<std::string> DealStatus;
  std::optional<std::string> CustomerLevel;
  std::optional<std::string> Industry;
  std::optional<std::string> FollowUpTime;
  std::optional<bool> NotificationSent;
};

void WriteFollowUp(json::Writer& w, const FollowUp& f);
Status ReadFollowUp(const boost::json::value& v, FollowUp& out);
// The JSON keys of the record, in declaration order, and the assignment of
// one member read from a data file to the field at that position.
std::span<const std::string_view> FollowUpKeys();
Status SetFollowUpField(FollowUp& record, size_t index, const json::FieldValue& value);
Status ReadCreateFollowUpRequest(const boost::json::value& v, CreateFollowUpRequest& out);
Status ReadUpdateFollowUpRequest(const boost::json::value& v, UpdateFollowUpRequest& out);

}  // namespace crm::models
