#pragma once
// The login: checks the settings' administrator or a stored account and
// issues a signed bearer token (HS256, valid for 24 hours) that the token
// check accepts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/accounts.hpp"
#include "handlers/login_throttle.hpp"

#include "http/request.hpp"
#include "http/response.hpp"

namespace crm::handlers {

// The account and the signing key, fixed for the life of the process.
struct AuthConfig {
  std::string jwtSecret;
  std::string adminUsername;
  std::string adminPassword;
};

// The body of a login.
struct LoginRequest {
  std::string username;
  std::string password;
};

inline constexpr int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

// The reply to a login from an address that failed too often.
inline constexpr std::string_view kTooManyLoginsText = "登录失败次数过多，请稍后再试";

class AuthHandler {
 public:
  // The account and the key that signs its tokens (the token check verifies
  // them with the same key).
  // With `accounts`, the stored accounts log in too.
  explicit AuthHandler(AuthConfig config,
                       std::shared_ptr<LoginThrottle> throttle = std::make_shared<LoginThrottle>(),
                       std::shared_ptr<const Accounts> accounts = nullptr)
      : config_(std::move(config)), throttle_(std::move(throttle)), accounts_(std::move(accounts)) {}

  // Every method reaches it; only POST logs in. Writes exactly one reply. An
  // address that failed too often gets 429 with Retry-After until its window
  // ends, whatever it sends.
  void Login(http::Request& req, http::Response& res) const;

 private:
  AuthConfig config_;
  std::shared_ptr<LoginThrottle> throttle_;
  std::shared_ptr<const Accounts> accounts_;
};

}  // namespace crm::handlers
