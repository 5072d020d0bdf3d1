#include "handlers/auth_handler.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "handlers/json_reply.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "metrics/metrics.hpp"
#include "util/error_codes.hpp"
#include "util/jwt.hpp"
#include "util/time.hpp"

namespace crm::handlers {
namespace {


constexpr std::array<std::string_view, 2> kLoginKeys = {"username", "password"};

// The request-body rules: first JSON value only, an object or null, keys
// matched exactly then without letter case, texts or null as values.
bool DecodeLogin(std::string_view body, LoginRequest& out) {
  Result<boost::json::value> value = json::ParseFirstValue(body);
  if (!value) return false;
  if (value->is_null()) return true;
  if (!value->is_object()) return false;
  Status s = json::BindMembers(value->get_object(), kLoginKeys,
                               [&](size_t field, const boost::json::value& v) -> Status {
                                 return field == 0 ? json::ReadText(v, kLoginKeys[0], out.username)
                                                   : json::ReadText(v, kLoginKeys[1], out.password);
                               });
  return s.ok();
}

std::string HeaderJson() {
  json::Writer w;
  w.BeginObject().Key("alg").String("HS256").Key("typ").String("JWT").EndObject();
  return w.Take();
}

std::string ClaimsJson(int64_t exp, std::string_view username) {
  json::Writer w;
  w.BeginObject().Key("exp").Int(exp).Key("username").String(username).EndObject();
  return w.Take();
}

}  // namespace

void AuthHandler::Login(http::Request& req, http::Response& res) const {
  if (req.method != "POST") {
    http::WriteError(res, 405, "方法不允许", codes::kMethodNotAllowed);
    return;
  }
  if (const int64_t wait = throttle_->RetryAfterSeconds(req.remoteAddress); wait > 0) {
    res.headers.Set("Retry-After", std::to_string(wait));
    metrics::Login(metrics::LoginResult::Throttled);
    http::WriteError(res, 429, kTooManyLoginsText, codes::kTooManyLogins);
    return;
  }
  LoginRequest login;
  if (!DecodeLogin(req.body, login)) {
    http::WriteError(res, Error{"请求参数错误", ErrorKind::Invalid, codes::kInvalidLoginRequest});
    return;
  }
  // Counted before the password is checked: simultaneous guesses cannot all
  // pass the check first. A name guessed at from many addresses waits too.
  if (const int64_t wait = throttle_->Begin(req.remoteAddress, login.username); wait > 0) {
    res.headers.Set("Retry-After", std::to_string(wait));
    metrics::Login(metrics::LoginResult::Throttled);
    http::WriteError(res, 429, kTooManyLoginsText, codes::kTooManyLogins);
    return;
  }
  // Both comparisons always run, so the reply time does not tell which one
  // failed. A server without a configured password lets nobody in.
  const bool userOk = jwt::SecretEquals(login.username, config_.adminUsername);
  const bool passwordOk = jwt::SecretEquals(login.password, config_.adminPassword);
  std::string tokenName = login.username;
  if (!userOk || !passwordOk || config_.adminPassword.empty()) {
    // Any other name may be a stored account's. Its check runs on this
    // worker thread, never on an I/O thread, and waits for a free place
    // among the password checks.
    Result<LoginVerdict> verdict = LoginVerdict::Refused;
    if (!userOk && accounts_ != nullptr) verdict = accounts_->CheckLogin(login.username, login.password, &tokenName);
    if (!verdict) {
      throttle_->Refund(req.remoteAddress, login.username);
      http::WriteError(res, StoreFailed(verdict.error()));
      return;
    }
    if (*verdict == LoginVerdict::Disabled) {
      throttle_->Refund(req.remoteAddress, login.username);
      metrics::Login(metrics::LoginResult::Failure);
      http::WriteError(res, Error{"账号已停用", ErrorKind::Unauthorized, codes::kAccountDisabled});
      return;
    }
    if (*verdict != LoginVerdict::Accepted) {
      metrics::Login(metrics::LoginResult::Failure);
      http::WriteError(res, Error{"用户名或密码错误", ErrorKind::Unauthorized, codes::kWrongCredentials});
      return;
    }
  }
  throttle_->Succeeded(req.remoteAddress, login.username);

  const int64_t exp = Timestamp::Now().unixSeconds + kTokenLifetimeSeconds;
  Result<std::string> token =
      jwt::Sign(jwt::Alg::HS256, HeaderJson(), ClaimsJson(exp, tokenName), config_.jwtSecret);
  if (!token) {
    http::WriteError(res, Error{"无法生成Token", ErrorKind::Internal, codes::kTokenFailed});
    return;
  }
  metrics::Login(metrics::LoginResult::Success);
  json::Writer w;
  w.BeginObject().Key("token").String(*token).EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
