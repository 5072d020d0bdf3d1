#pragma once
// What the reminder loop has done lately, for the people who rely on it:
// whether a webhook is configured at all, when the last check ran, when a
// card was last delivered and the last failure. A failure's reason names at
// most the webhook's host: the address's path carries the bot's token, and
// anyone with a login can read this.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace crm::reminders {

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

// The failure text of one post as it may be shown: "<host>: <error>", with
// the webhook's address, its path and query, the longer pieces of its path
// and the signing secret removed wherever they occur in the error.
std::string DescribePostFailure(std::string_view webhook, std::string_view secret, std::string_view error);

// The host of a webhook address, or the empty text when it does not read.
std::string WebhookHost(std::string_view webhook);

// Shared by the loop's thread, which records, and request threads, which read.
class ReminderHealth {
 public:
  explicit ReminderHealth(bool webhookConfigured) : webhookConfigured_(webhookConfigured) {}

  void RecordCheck(Timestamp at);
  void RecordDelivery(Timestamp at);
  // `reason` must already be fit to show (DescribePostFailure).
  void RecordFailure(Timestamp at, std::string reason);
  ReminderHealthView Read() const;

 private:
  const bool webhookConfigured_;
  mutable std::mutex mutex_;
  std::optional<Timestamp> lastCheckAt_;
  std::optional<Timestamp> lastSuccessAt_;
  std::optional<ReminderFailure> lastFailure_;
};

}  // namespace crm::reminders
