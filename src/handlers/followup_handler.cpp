#include "handlers/followup_handler.hpp"

#include <unordered_set>

#include "handlers/json_reply.hpp"
#include "handlers/path_id.hpp"
#include "util/ids.hpp"

namespace crm::handlers {

using models::FollowUp;

std::shared_ptr<FollowUpHandler> NewFollowUpHandler(
    std::shared_ptr<storage::FollowUpStorage> storage,
    std::shared_ptr<storage::CustomerStorage> customerStorage, FeishuOptions feishu) {
  return std::make_shared<FollowUpHandler>(std::move(storage), std::move(customerStorage),
                                           std::move(feishu));
}

void FollowUpHandler::GetFollowUps(http::Request& req, http::Response& res) const {
  const PageRequest page = ReadPageRequest(req.rawQuery);
  auto followUps = storage_->ListFollowUps();
  if (!followUps) return http::WriteError(res, 500, followUps.error().message);
  WritePage(res, "followUps", *followUps, page);
}

void FollowUpHandler::GetFollowUpByID(http::Request& req, http::Response& res) const {
  auto id = PathIdentifier(req.path);
  if (!id) return http::WriteError(res, 400, "Invalid URL format");
  auto followUp = storage_->GetFollowUpByID(*id);
  if (!followUp) return http::WriteError(res, 500, followUp.error().message);
  if (!followUp->has_value()) return http::WriteError(res, 404, "Follow-up not found");
  json::Writer w;
  models::WriteFollowUp(w, **followUp);
  http::WriteJson(res, 200, w.Output());
}

void FollowUpHandler::CreateFollowUp(http::Request& req, http::Response& res) const {
  models::CreateFollowUpRequest body;
  if (!DecodeBody(req, body, models::ReadCreateFollowUpRequest)) {
    return http::WriteError(res, 400, "Invalid request body");
  }
  auto time = ParseRFC3339(body.FollowUpTime);
  if (!time) return http::WriteError(res, 400, "Invalid follow-up time format");
  FollowUp followUp;
  // Chosen here so that the reply names the identifier the record is stored under.
  followUp.ID = GenerateRecordId();
  followUp.CreatedAt = Timestamp::Now();
  followUp.CustomerName = std::move(body.CustomerName);
  followUp.DealStatus = std::move(body.DealStatus);
  followUp.CustomerLevel = std::move(body.CustomerLevel);
  followUp.Industry = std::move(body.Industry);
  followUp.FollowUpTime = *time;
  followUp.NotificationSent = false;
  if (Status s = storage_->CreateFollowUp(followUp); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  json::Writer w;
  models::WriteFollowUp(w, followUp);
  http::WriteJson(res, 201, w.Output());
}

void FollowUpHandler::UpdateFollowUp(http::Request& req, http::Response& res) const {
  auto id = PathIdentifier(req.path);
  if (!id) return http::WriteError(res, 400, "Invalid URL format");
  models::UpdateFollowUpRequest body;
  if (!DecodeBody(req, body, models::ReadUpdateFollowUpRequest)) {
    return http::WriteError(res, 400, "Invalid request body");
  }
  // A time that does not read would otherwise be dropped silently while the
  // client believes the reminder moved. The empty text still means "unchanged".
  if (body.FollowUpTime && !body.FollowUpTime->empty() && !ParseRFC3339(*body.FollowUpTime)) {
    return http::WriteError(res, 400, "Invalid follow-up time format");
  }
  if (Status s = storage_->UpdateFollowUp(*id, body); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  http::WriteEmpty(res);
}

void FollowUpHandler::DeleteFollowUp(http::Request& req, http::Response& res) const {
  auto id = PathIdentifier(req.path);
  if (!id) return http::WriteError(res, 400, "Invalid URL format");
  if (Status s = storage_->DeleteFollowUp(*id); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  http::WriteEmpty(res);
}

void FollowUpHandler::GetCustomerList(http::Request&, http::Response& res) const {
  auto customers = customerStorage_->ListCustomers();
  if (!customers) return http::WriteError(res, 500, customers.error().message);
  std::unordered_set<std::string_view> seen;
  json::Writer w;
  w.BeginObject();
  w.Key("customers");
  bool any = false;
  for (size_t k = 0; k < customers->Size(); ++k) {
    const auto& c = customers->At(k);
    if (c.CustomerName.empty() || !seen.insert(c.CustomerName).second) continue;
    if (!any) w.BeginArray();
    any = true;
    w.String(c.CustomerName);
  }
  if (any) {
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
