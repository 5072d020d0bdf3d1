#pragma once
// GET /api/reminders/status: whether reminders are being delivered.
//   {"webhookConfigured":bool,"lastCheckAt":time|null,"lastSuccessAt":time|null,
//    "lastFailure":{"at":time,"reason":text}|null,"dueNow":N}
// Times are RFC 3339; dueNow counts the follow-ups the next check would post.
#include <memory>

#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/followup_storage.hpp"
#include "util/reminder_health.hpp"

namespace crm::handlers {

class ReminderStatusHandler {
 public:
  ReminderStatusHandler(std::shared_ptr<storage::FollowUpStorage> storage, std::shared_ptr<const ReminderHealth> health)
      : storage_(std::move(storage)), health_(std::move(health)) {}

  void GetReminderStatus(http::Request& req, http::Response& res) const;

 private:
  std::shared_ptr<storage::FollowUpStorage> storage_;
  std::shared_ptr<const ReminderHealth> health_;
};

}  // namespace crm::handlers
