#include "models/followup.hpp"

#include <array>
#include <boost/json/value.hpp>

#include "json/json_reader.hpp"

namespace crm::models {
namespace {

constexpr std::array<std::string_view, 8> kFollowUpKeys = {
    "id", "createdAt", "customerName", "dealStatus", "customerLevel", "industry",
    "followUpTime", "notificationSent"};

constexpr std::array<std::string_view, 6> kRequestKeys = {
    "customerName", "dealStatus", "customerLevel", "industry", "followUpTime", "notificationSent"};

Status NotAnObject(const boost::json::value& v, std::string_view what) {
  return Error{"json: cannot read " + std::string(json::KindName(v)) + " into " + std::string(what)};
}

}  // namespace

void WriteFollowUp(json::Writer& w, const FollowUp& f) {
  w.BeginObject();
  w.Key("id").String(f.ID);
  w.Key("createdAt").String(FormatRFC3339(f.CreatedAt));
  w.Key("customerName").String(f.CustomerName);
  w.Key("dealStatus").String(f.DealStatus);
  w.Key("customerLevel").String(f.CustomerLevel);
  w.Key("industry").String(f.Industry);
  w.Key("followUpTime").String(FormatRFC3339(f.FollowUpTime));
  w.Key("notificationSent").Bool(f.NotificationSent);
  w.EndObject();
}

Status ReadFollowUp(const boost::json::value& v, FollowUp& f) {
  f = FollowUp{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, "FollowUp");
  return json::BindMembers(v.get_object(), kFollowUpKeys, [&](size_t i, const boost::json::value& m) -> Status {
    const std::string_view key = kFollowUpKeys[i];
    switch (i) {
      case 0: return json::ReadText(m, key, f.ID);
      case 1: return json::ReadTimestamp(m, key, f.CreatedAt);
      case 2: return json::ReadText(m, key, f.CustomerName);
      case 3: return json::ReadText(m, key, f.DealStatus);
      case 4: return json::ReadText(m, key, f.CustomerLevel);
      case 5: return json::ReadText(m, key, f.Industry);
      case 6: return json::ReadTimestamp(m, key, f.FollowUpTime);
      default: return json::ReadBool(m, key, f.NotificationSent);
    }
  });
}

std::span<const std::string_view> FollowUpKeys() { return kFollowUpKeys; }

Status SetFollowUpField(FollowUp& f, size_t i, const json::FieldValue& v) {
  const std::string_view key = kFollowUpKeys[i];
  switch (i) {
    case 0: return json::AssignText(v, key, f.ID);
    case 1: return json::AssignTimestamp(v, key, f.CreatedAt);
    case 2: return json::AssignText(v, key, f.CustomerName);
    case 3: return json::AssignText(v, key, f.DealStatus);
    case 4: return json::AssignText(v, key, f.CustomerLevel);
    case 5: return json::AssignText(v, key, f.Industry);
    case 6: return json::AssignTimestamp(v, key, f.FollowUpTime);
    default: return json::AssignBool(v, key, f.NotificationSent);
  }
}

Status ReadCreateFollowUpRequest(const boost::json::value& v, CreateFollowUpRequest& r) {
  r = CreateFollowUpRequest{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, "CreateFollowUpRequest");
  std::string* fields[] = {&r.CustomerName, &r.DealStatus, &r.CustomerLevel, &r.Industry,
                           &r.FollowUpTime};
  // The create body has no notificationSent: that key is ignored like any unknown one.
  constexpr std::span<const std::string_view> keys(kRequestKeys.data(), 5);
  return json::BindMembers(v.get_object(), keys, [&](size_t i, const boost::json::value& m) {
    return json::ReadText(m, keys[i], *fields[i]);
  });
}

Status ReadUpdateFollowUpRequest(const boost::json::value& v, UpdateFollowUpRequest& r) {
  r = UpdateFollowUpRequest{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, "UpdateFollowUpRequest");
  std::optional<std::string>* texts[] = {&r.CustomerName, &r.DealStatus, &r.CustomerLevel,
                                         &r.Industry, &r.FollowUpTime};
  return json::BindMembers(v.get_object(), kRequestKeys, [&](size_t i, const boost::json::value& m) -> Status {
    if (i == 5) return json::ReadOptionalBool(m, kRequestKeys[i], r.NotificationSent);
    return json::ReadOptionalText(m, kRequestKeys[i], *texts[i]);
  });
}

}  // namespace crm::models
