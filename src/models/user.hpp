#pragma once
// A team member's account. The administrator named by the settings is not
// stored: it always exists, always has the admin role and cannot be changed
// through the API.
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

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

}  // namespace crm::models
