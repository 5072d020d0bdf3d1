#include "handlers/login_throttle.hpp"

#include <utility>

#include "util/process_log.hpp"

namespace crm::handlers {

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

int64_t LoginThrottle::RetryAfterSeconds(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return 0;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return 0;
  }
  if (it->second.failures < limits_.maxFailures) return 0;
  const auto left = it->second.windowStart + limits_.window - now;
  // Rounded up, so that a client that waits as told finds the window over.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return seconds < 1 ? 1 : seconds;
}

void LoginThrottle::RecordFailure(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it != entries_.end() && Expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.maxAddresses) MakeRoom(now);
    it = entries_.emplace(address, Entry{now, 0}).first;
  }
  if (++it->second.failures == limits_.maxFailures) {
    LogLine("login: " + std::to_string(limits_.maxFailures) + " failed logins from " +
            (address.empty() ? std::string("an unknown address") : address) + " within " +
            std::to_string(limits_.window.count()) + " s; its further logins are refused until then");
  }
}

void LoginThrottle::RecordSuccess(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

// Drops the windows that are over; when every remembered address is still
// inside its window, the oldest window goes, so that memory stays bounded
// however many addresses take part.
void LoginThrottle::MakeRoom(Clock::time_point now) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Expired(it->second, now)) {
      it = entries_.erase(it);
      continue;
    }
    if (oldest == entries_.end() || it->second.windowStart < oldest->second.windowStart) oldest = it;
    ++it;
  }
  if (entries_.size() >= limits_.maxAddresses && oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace crm::handlers
