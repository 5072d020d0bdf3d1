#pragma once
// What the reminder loop has done lately, for the people who rely on it:
// whether a webhook is configured at all, when the last check ran, when a
// card was last delivered and the last failure. The loop records, the status
// handler reads; it sits this low so that neither layer needs the other.
#include <mutex>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace crm {

struct ReminderFailure {
  Timestamp at;
  std::string reason;
};

struct ReminderHealthView {
  bool webhookConfigured = false;
  std::optional<Timestamp> lastCheckAt;
  std::optional<Timestamp> lastSuccessAt;
  std::optional<ReminderFailure> lastFailure;
};

// Shared by the loop's thread, which records, and request threads, which read.
class ReminderHealth {
 public:
  explicit ReminderHealth(bool webhookConfigured) : webhookConfigured_(webhookConfigured) {}

  void RecordCheck(Timestamp at);
  void RecordDelivery(Timestamp at);
  // Anyone with a login can read `reason`: it must name at most the
  // webhook's host, never its path, which carries the bot's token.
  void RecordFailure(Timestamp at, std::string reason);
  ReminderHealthView Read() const;

 private:
  const bool webhookConfigured_;
  mutable std::mutex mutex_;
  std::optional<Timestamp> lastCheckAt_;
  std::optional<Timestamp> lastSuccessAt_;
  std::optional<ReminderFailure> lastFailure_;
};

}  // namespace crm
