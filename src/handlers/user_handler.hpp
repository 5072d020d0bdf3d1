#pragma once
// The team's accounts over the API: the list of names, creating and changing
// accounts (admins), and the caller's own account and password.
#include <memory>
#include <utility>

#include "handlers/accounts.hpp"
#include "handlers/login_throttle.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace crm::handlers {

class UserHandler {
 public:
  // `throttle` is the login's: wrong current passwords count as failed logins.
  UserHandler(std::shared_ptr<const Accounts> accounts, std::shared_ptr<LoginThrottle> throttle)
      : accounts_(std::move(accounts)), throttle_(std::move(throttle)) {}

  // GET /api/users: {"users":[...]}, the settings' administrator first, then
  // the stored accounts in the order they were created.
  void ListUsers(http::Request& req, http::Response& res) const;
  // POST /api/users: {username, password, displayName?, role?, feishuUserId?}; 201 and the account.
  void CreateUser(http::Request& req, http::Response& res) const;
  // PUT /api/users/{username}: the members the body names among displayName,
  // role, feishuUserId ("" removes it), password, disabled.
  void UpdateUser(http::Request& req, http::Response& res) const;
  // GET /api/me: the caller's account.
  void GetMe(http::Request& req, http::Response& res) const;
  // PUT /api/me/password: {currentPassword, newPassword}; 200 and the account.
  void ChangeMyPassword(http::Request& req, http::Response& res) const;

 private:
  std::shared_ptr<const Accounts> accounts_;
  std::shared_ptr<LoginThrottle> throttle_;
};

}  // namespace crm::handlers
