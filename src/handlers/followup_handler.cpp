#include "handlers/followup_handler.hpp"

#include "handlers/json_reply.hpp"
#include "handlers/list_export.hpp"
#include "util/ids.hpp"

namespace crm::handlers {

using models::FollowUp;

std::shared_ptr<FollowUpHandler> NewFollowUpHandler(std::shared_ptr<storage::FollowUpStorage> storage) {
  return std::make_shared<FollowUpHandler>(std::move(storage));
}

void FollowUpHandler::GetFollowUps(http::Request& req, http::Response& res) const {
  static constexpr auto kKeys = models::KeysOf(models::kFollowUpFields);
  auto query = ReadListQuery(req.rawQuery, kKeys, true);
  if (!query) return http::WriteError(res, 400, query.error().message);
  auto page = storage_->ListFollowUps(*query);
  if (!page) return http::WriteError(res, 500, page.error().message);
  WritePage(res, "followUps", *page, query->page);
}

void FollowUpHandler::GetFollowUpByID(http::Request& req, http::Response& res) const {
  auto followUp = storage_->GetFollowUpByID(std::string(req.PathValue("id")));
  if (!followUp) return http::WriteError(res, 500, followUp.error().message);
  if (*followUp == nullptr) return http::WriteError(res, 404, "Follow-up not found");
  WriteRecord(res, 200, *followUp);
}

void FollowUpHandler::CreateFollowUp(http::Request& req, http::Response& res) const {
  models::CreateFollowUpRequest body;
  if (!DecodeBody(req, body, models::ReadCreateFollowUpRequest)) {
    return http::WriteError(res, 400, "Invalid request body");
  }
  if (!ParseRFC3339(body.followUpTime)) return http::WriteError(res, 400, "Invalid follow-up time format");
  FollowUp followUp = models::FollowUpFromRequest(std::move(body));
  // Chosen here so that the reply names the identifier the record is stored under.
  followUp.id = GenerateRecordId();
  followUp.createdAt = Timestamp::Now();
  followUp.notificationSent = false;
  auto stored = storage_->CreateFollowUp(std::move(followUp));
  if (!stored) return http::WriteError(res, 500, stored.error().message);
  WriteRecord(res, 201, *stored);
}

void FollowUpHandler::UpdateFollowUp(http::Request& req, http::Response& res) const {
  models::UpdateFollowUpRequest body;
  if (!DecodeBody(req, body, models::ReadUpdateFollowUpRequest)) {
    return http::WriteError(res, 400, "Invalid request body");
  }
  // A time that does not read would otherwise be dropped silently while the
  // client believes the reminder moved. The empty text still means "unchanged".
  if (body.followUpTime && !body.followUpTime->empty() && !ParseRFC3339(*body.followUpTime)) {
    return http::WriteError(res, 400, "Invalid follow-up time format");
  }
  if (Status s = storage_->UpdateFollowUp(std::string(req.PathValue("id")), body); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  http::WriteEmpty(res);
}

void FollowUpHandler::DeleteFollowUp(http::Request& req, http::Response& res) const {
  if (Status s = storage_->DeleteFollowUp(std::string(req.PathValue("id"))); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  http::WriteEmpty(res);
}

void FollowUpHandler::ExportFollowUps(http::Request& req, http::Response& res) const {
  // Every field but the identifier, times as stored (offset kept).
  static constexpr std::string_view kColumns[] = {"customerName", "dealStatus",       "customerLevel", "industry",
                                                  "followUpTime", "notificationSent", "createdAt"};
  ReplyListExport<FollowUp>(req, res, models::kFollowUpFields, true, kColumns, "followups",
                            [this](const ListQuery& query, const auto& visit) {
                              return storage_->EachFollowUp(query, visit);
                            });
}

}  // namespace crm::handlers
