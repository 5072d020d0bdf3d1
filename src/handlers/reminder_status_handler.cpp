/*
 * Answers how reminders are doing from two sources: the store's pending follow-ups, counted at the
 * time of the request, and one reading of the shared health record. The store is asked first, so
 * its failure replaces the whole reply.
 */
#include "handlers/reminder_status_handler.hpp"

#include "handlers/json_reply.hpp"
#include "json/json_writer.hpp"
#include "util/error_codes.hpp"

namespace crm::handlers {
namespace {

// Writes null instead of leaving the key out, so the reply has the same keys before the first
// check as after it.
void TimeOrNull(json::Writer& w, const std::optional<Timestamp>& t) {
  if (t) {
    w.String(FormatRFC3339(*t));
  } else {
    w.Null();
  }
}

}  // namespace

void ReminderStatusHandler::GetReminderStatus(http::Request&, http::Response& res) const {
  auto due = storage_->GetPendingNotifications();
  // A store failure is a 500 with the store's words, as on every route.
  if (!due) return http::WriteError(res, StoreFailed(due.error()));
  const ReminderHealthView health = health_->Read();
  json::Writer w;
  w.BeginObject();
  w.Key("webhookConfigured").Bool(health.webhookConfigured);
  w.Key("lastCheckAt");
  TimeOrNull(w, health.lastCheckAt);
  w.Key("lastSuccessAt");
  TimeOrNull(w, health.lastSuccessAt);
  w.Key("lastFailure");
  if (health.lastFailure) {
    w.BeginObject();
    w.Key("at").String(FormatRFC3339(health.lastFailure->at));
    w.Key("reason").String(health.lastFailure->reason);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("dueNow").Int(static_cast<int64_t>(due->size()));
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
