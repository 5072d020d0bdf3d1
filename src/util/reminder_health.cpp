/*
 * Keeps the loop's latest check, delivery and failure under one mutex, each record replacing its
 * predecessor.
 */
#include "util/reminder_health.hpp"

namespace crm {

void ReminderHealth::RecordCheck(Timestamp at) {
  std::lock_guard lock(mutex_);
  lastCheckAt_ = at;
}

void ReminderHealth::RecordDelivery(Timestamp at) {
  std::lock_guard lock(mutex_);
  // An earlier failure stays on record; its time shows whether it came before this delivery.
  lastSuccessAt_ = at;
}

void ReminderHealth::RecordFailure(Timestamp at, std::string reason) {
  std::lock_guard lock(mutex_);
  lastFailure_ = ReminderFailure{at, std::move(reason)};
}

ReminderHealthView ReminderHealth::Read() const {
  std::lock_guard lock(mutex_);
  return {webhookConfigured_, lastCheckAt_, lastSuccessAt_, lastFailure_};
}

}  // namespace crm
