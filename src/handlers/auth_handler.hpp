#pragma once
// The administrator's login: checks the one account and issues a signed
// bearer token (HS256, valid for 24 hours) that the token check accepts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// Installs the account and makes `jwtSecret` the process-wide key that both
// signs (Login) and verifies (the token check). Called once during start-up,
// before the server listens; read without locks afterwards.
void ConfigureAuth(AuthConfig config);

// The body of a login.
struct LoginRequest {
  std::string Username;
  std::string Password;
};

// The body of a successful login.
struct LoginResponse {
  std::string Token;
};

inline constexpr int64_t kTokenLifetimeSeconds = 24 * 60 * 60;

// The reply to a login from an address that failed too often.
inline constexpr std::string_view kTooManyLoginsText = "登录失败次数过多，请稍后再试";

class AuthHandler {
 public:
  AuthHandler() : throttle_(std::make_shared<LoginThrottle>()) {}
  explicit AuthHandler(std::shared_ptr<LoginThrottle> throttle) : throttle_(std::move(throttle)) {}

  // Every method reaches it; only POST logs in. Writes exactly one reply. An
  // address that failed too often gets 429 with Retry-After until its window
  // ends, whatever it sends.
  void Login(http::Request& req, http::Response& res) const;

 private:
  std::shared_ptr<LoginThrottle> throttle_;
};

}  // namespace crm::handlers
