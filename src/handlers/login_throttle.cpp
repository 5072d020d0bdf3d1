#include "handlers/login_throttle.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "util/process_log.hpp"

namespace crm::handlers {
namespace {

// Accounts ignore letter case in their names, so guesses at "Admin" and
// "admin" count together.
std::string NameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// A name as the log may show it: anything could be sent as a name, and a
// line break in it would forge log lines.
std::string LoggedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name.substr(0, 64)) out += c >= 0x21 && c <= 0x7e && c != '"' && c != '\\' ? c : '?';
  if (name.size() > 64) out += "...";
  return out + "\"";
}

int64_t WholeSeconds(LoginThrottle::Clock::duration left) {
  // Rounded up, so that a client that waits as told finds the wait over.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return seconds < 1 ? 1 : seconds;
}

}  // namespace

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

std::string LoginThrottle::AddressKey(const std::string& address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(address, ec);
  if (ec || !a.is_v6() || a.to_v6().is_v4_mapped()) return address;
  return boost::asio::ip::network_v6(a.to_v6(), 64).canonical().to_string();
}

int64_t LoginThrottle::AddressWait(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return 0;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return 0;
  }
  if (it->second.failures < limits_.maxFailures) return 0;
  return WholeSeconds(it->second.windowStart + limits_.window - now);
}

int64_t LoginThrottle::RetryAfterSeconds(const std::string& address) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  return AddressWait(AddressKey(address), now);
}

int64_t LoginThrottle::Begin(const std::string& address, std::string_view name) {
  const auto now = now_();
  const std::string key = AddressKey(address);
  const std::string nameKey = NameKey(name);
  std::lock_guard lock(mutex_);
  if (const int64_t wait = AddressWait(key, now); wait > 0) return wait;
  auto named = names_.find(nameKey);
  if (named != names_.end() && now - named->second.lastFailure >= limits_.nameMemory) {
    names_.erase(named);
    named = names_.end();
  }
  if (named != names_.end() && now < named->second.waitUntil) {
    // Logged at the first try held up, not at the failure that set the wait:
    // that try was counted before its password was checked, and may have been right.
    if (!named->second.logged) {
      named->second.logged = true;
      LogLine("login: " + std::to_string(limits_.nameFreeFailures) + " failed logins for the user name " +
              LoggedName(name) + "; each further try waits longer, up to " +
              std::to_string(limits_.nameMaxDelay.count()) + " s");
    }
    return WholeSeconds(named->second.waitUntil - now);
  }

  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.maxAddresses) MakeRoom(now);
    it = entries_.emplace(key, Entry{now, 0}).first;
  }
  if (++it->second.failures == limits_.maxFailures) {
    LogLine("login: " + std::to_string(limits_.maxFailures) + " failed logins from " +
            (key.empty() ? std::string("an unknown address") : key) + " within " +
            std::to_string(limits_.window.count()) + " s; its further logins are refused until then");
  }

  if (named == names_.end()) {
    if (names_.size() >= limits_.maxNames) MakeNameRoom(now);
    named = names_.emplace(nameKey, NameEntry{}).first;
  }
  NameEntry& n = named->second;
  n.lastFailure = now;
  const int beyond = ++n.failures - limits_.nameFreeFailures;
  if (beyond > 0) {
    // Doubling from the first delay; the shift stays small, the cap holds.
    const auto delay = std::min<Clock::duration>(limits_.nameFirstDelay * (int64_t{1} << std::min(beyond - 1, 30)),
                                                 limits_.nameMaxDelay);
    n.waitUntil = now + delay;
  }
  return 0;
}

void LoginThrottle::Succeeded(const std::string& address, std::string_view name) {
  std::lock_guard lock(mutex_);
  entries_.erase(AddressKey(address));
  names_.erase(NameKey(name));
}

void LoginThrottle::Refund(const std::string& address, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(AddressKey(address)); it != entries_.end() && it->second.failures > 0) {
    --it->second.failures;
  }
  if (auto it = names_.find(NameKey(name)); it != names_.end() && it->second.failures > 0) --it->second.failures;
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

// Drops the forgotten names; when all are remembered still, the one with the
// fewest failures goes (the least recent among equals): a guesser cannot
// wipe a name it has pushed into waiting by failing on many others, short of
// failing as often on each of them.
void LoginThrottle::MakeNameRoom(Clock::time_point now) {
  auto least = names_.end();
  for (auto it = names_.begin(); it != names_.end();) {
    if (now - it->second.lastFailure >= limits_.nameMemory) {
      it = names_.erase(it);
      continue;
    }
    if (least == names_.end() || it->second.failures < least->second.failures ||
        (it->second.failures == least->second.failures && it->second.lastFailure < least->second.lastFailure)) {
      least = it;
    }
    ++it;
  }
  if (names_.size() >= limits_.maxNames && least != names_.end()) names_.erase(least);
}

}  // namespace crm::handlers
