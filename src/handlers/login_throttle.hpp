#pragma once
// Slows password guessing in two ways. An address that failed to log in too
// often within one window is refused until that window ends (IPv6 clients
// count per /64, the block one subscriber usually holds). A user name that
// failed too often, from any number of addresses, waits before each further
// try, longer after each failure but never for good. Kept in memory only; a
// restart forgets it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace crm::handlers {

struct LoginLimits {
  int maxFailures = 20;             // failures allowed per address and window
  std::chrono::seconds window{60};  // starts with the address's first failure
  size_t maxAddresses = 10000;      // addresses remembered at once
  // A user name's failures, whatever address they came from: the first
  // `nameFreeFailures` cost nothing; each further one makes the name wait
  // nameFirstDelay, then twice as long after each failure, at most
  // nameMaxDelay. A correct login clears the count, and so does a day
  // without failures.
  int nameFreeFailures = 20;
  std::chrono::seconds nameFirstDelay{1};
  std::chrono::seconds nameMaxDelay{300};
  std::chrono::seconds nameMemory{24 * 60 * 60};
  size_t maxNames = 10000;  // names remembered at once
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = LoginLimits;

  explicit LoginThrottle(Limits limits = {}, std::function<Clock::time_point()> now = Clock::now);

  // Whole seconds (at least 1) until `address` may try again, or 0 when it may
  // try now. Counts nothing: for answering before the request is read.
  int64_t RetryAfterSeconds(const std::string& address);

  // One try of a password for `name` from `address`, checked and counted in
  // one step so that simultaneous tries cannot all pass the check before any
  // is counted: whole seconds to wait (at least 1, nothing counted), or 0
  // and the try counted as a failure of both until Succeeded or Refund says
  // otherwise. The failure that reaches an address's limit, and the first try
  // a name's wait holds up, write one log line naming it (never what was
  // tried).
  int64_t Begin(const std::string& address, std::string_view name);
  // The try was a correct login: clears the address's and the name's counts.
  void Succeeded(const std::string& address, std::string_view name);
  // The try ended before the password could count (the account is
  // disabled, the store failed): takes its count back.
  void Refund(const std::string& address, std::string_view name);

  // The key an address counts under: the address itself, or for IPv6 its
  // /64 ("2001:db8:1:2::/64").
  static std::string AddressKey(const std::string& address);

 private:
  struct Entry {
    Clock::time_point windowStart;
    int failures = 0;
  };
  struct NameEntry {
    Clock::time_point lastFailure;
    Clock::time_point waitUntil;
    int failures = 0;
    bool logged = false;  // its wait has been logged
  };
  bool Expired(const Entry& e, Clock::time_point now) const { return now - e.windowStart >= limits_.window; }
  void MakeRoom(Clock::time_point now);
  void MakeNameRoom(Clock::time_point now);
  int64_t AddressWait(const std::string& key, Clock::time_point now);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, NameEntry> names_;  // by the name in lower case
};

}  // namespace crm::handlers
