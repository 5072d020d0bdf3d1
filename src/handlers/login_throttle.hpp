#pragma once
// Slows password guessing: an address that failed to log in too often within
// one window is refused until that window ends. Kept in memory only; a
// restart forgets it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace crm::handlers {

struct LoginLimits {
  int maxFailures = 20;             // failures allowed per address and window
  std::chrono::seconds window{60};  // starts with the address's first failure
  size_t maxAddresses = 10000;      // addresses remembered at once
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = LoginLimits;

  explicit LoginThrottle(Limits limits = {}, std::function<Clock::time_point()> now = Clock::now);

  // Whole seconds (at least 1) until `address` may try again, or 0 when it may
  // try now.
  int64_t RetryAfterSeconds(const std::string& address);
  // Counts a failed login. The failure that reaches the limit writes one log
  // line naming the address (never what was tried).
  void RecordFailure(const std::string& address);
  // A correct login clears the address's count.
  void RecordSuccess(const std::string& address);

 private:
  struct Entry {
    Clock::time_point windowStart;
    int failures = 0;
  };
  bool Expired(const Entry& e, Clock::time_point now) const { return now - e.windowStart >= limits_.window; }
  void MakeRoom(Clock::time_point now);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace crm::handlers
