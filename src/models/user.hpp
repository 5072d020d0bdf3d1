#pragma once
// A team member's account. The administrator named by the settings is not
// stored: it always exists, always has the admin role and cannot be changed
// through the API.
#include <optional>
#include <string>
#include <string_view>

#include "json/json_writer.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace boost::json {
class value;
}

namespace crm::models {

// Admins do everything, accounts included; members everything but accounts.
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";

struct User {
  std::string username;  // unique ignoring letter case
  std::string displayName;
  std::string role;  // kRoleAdmin or kRoleMember
  bool disabled = false;
  std::optional<std::string> feishuUserId;  // for mentions in reminder cards
  Timestamp createdAt;
  // The encoded slow hash of the password; it never leaves the server.
  std::string passwordHash;

  friend bool operator==(const User&, const User&) = default;
};

inline constexpr size_t kMaxUsernameLength = 64;
inline constexpr size_t kMinPasswordLength = 10;

// 1 to kMaxUsernameLength ASCII letters, digits, '.', '_' and '-': names that
// read the same in a URL path, a log line and a mention, and whose letter
// case folds without any locale.
bool ValidUsername(std::string_view name);

// The words a list's `owner=` reads as the caller and as no owner; no
// account may be named so (ignoring letter case), or its records could not
// be listed by owner.
inline constexpr std::string_view kOwnerMe = "me";
inline constexpr std::string_view kOwnerNone = "none";
bool ReservedUsername(std::string_view name);

// The name with its ASCII letters in lower case: two names are the same
// account when their keys are equal.
std::string UsernameKey(std::string_view name);

// Whether two names are the same account.
bool SameUsername(std::string_view a, std::string_view b);

// The account as the API shows it: username, displayName, role, disabled,
// feishuUserId (only when set), createdAt; never password material.
void WriteUserJson(json::Writer& w, const User& user);

// The account as the users file keeps it: the API's members and passwordHash.
void WriteStoredUser(json::Writer& w, const User& user);
// One account of the users file; fails on a missing name, role or hash.
Result<User> ReadStoredUser(const boost::json::value& v);

}  // namespace crm::models
