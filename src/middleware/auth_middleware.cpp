#include "middleware/auth_middleware.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

#include "json/json_reader.hpp"
#include "util/error_codes.hpp"
#include "util/jwt.hpp"
#include "util/time.hpp"

namespace crm::middleware {
namespace {

std::string_view TrimSpaceAndTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A time claim that is absent or 0 asks for no check.
bool IsZero(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return v.get_int64() == 0;
    case boost::json::kind::uint64: return v.get_uint64() == 0;
    case boost::json::kind::double_: return v.get_double() == 0.0;
    default: return false;
  }
}

// Whether the current second lies before the claim's second (a fraction in
// the claim is cut off). The claim must be a JSON number.
bool NowBefore(int64_t now, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return now < v.get_int64();
    case boost::json::kind::uint64:
      return now < 0 || static_cast<uint64_t>(now) < v.get_uint64();
    case boost::json::kind::double_:
      // Both sides are whole numbers here, and `now` is exact as a double;
      // huge claims compare without overflow.
      return static_cast<double>(now) < std::trunc(v.get_double());
    default: return false;
  }
}

}  // namespace

bool VerifyToken(std::string_view token, std::string_view key, int64_t nowUnixSeconds, std::string* user) {
  Result<jwt::DecodedToken> decoded = jwt::Decode(token);
  if (!decoded) return false;

  // The header is read before the signature is checked, but only to learn
  // which method to check it with.
  Result<boost::json::value> header = json::ParseDocument(decoded->header);
  if (!header || !header->is_object()) return false;
  const boost::json::value* algValue = header->get_object().if_contains("alg");
  if (algValue == nullptr || !algValue->is_string()) return false;
  const std::string_view algName(algValue->get_string().data(), algValue->get_string().size());
  // Only the HMAC methods have a key; "none" and the public-key methods are refused.
  const std::optional<jwt::Alg> alg = jwt::AlgFromName(algName);
  if (!alg) return false;
  if (!jwt::SignatureValid(*decoded, *alg, key)) return false;

  // From here on the claims are the key holder's own words.
  Result<boost::json::value> claims = json::ParseDocument(decoded->claims);
  if (!claims) return false;
  if (claims->is_null()) return true;
  if (!claims->is_object()) return false;
  const boost::json::object& object = claims->get_object();

  if (const boost::json::value* exp = object.if_contains("exp")) {
    if (!exp->is_number()) return false;
    if (!IsZero(*exp) && !NowBefore(nowUnixSeconds, *exp)) return false;
  }
  if (const boost::json::value* nbf = object.if_contains("nbf")) {
    if (!nbf->is_number()) return false;
    if (!IsZero(*nbf) && NowBefore(nowUnixSeconds, *nbf)) return false;
  }
  if (user != nullptr) {
    const boost::json::value* name = object.if_contains("username");
    if (name != nullptr && name->is_string()) user->assign(name->get_string().data(), name->get_string().size());
  }
  return true;
}

bool CheckToken(http::Request& req, http::Response& res, std::string_view key) {
  const std::optional<std::string_view> field = req.headers.Get("Authorization");
  const std::string_view value = field ? TrimSpaceAndTab(*field) : std::string_view();
  if (value.empty()) {
    http::WriteError(res, Error{"未授权访问", ErrorKind::Unauthorized, codes::kTokenMissing});
    return false;
  }
  // Split at every single space: exactly "Bearer", one space, the token.
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || value.substr(0, space) != "Bearer" ||
      value.find(' ', space + 1) != std::string_view::npos) {
    http::WriteError(res, Error{"无效的校验格式", ErrorKind::Unauthorized, codes::kInvalidAuthHeader});
    return false;
  }
  const std::string_view token = value.substr(space + 1);
  req.user.clear();
  if (!VerifyToken(token, key, Timestamp::Now().unixSeconds, &req.user)) {
    http::WriteError(res, Error{"无效或过期的Token", ErrorKind::Unauthorized, codes::kInvalidToken});
    return false;
  }
  return true;
}

http::HeadScreen TokenScreen(std::string key, std::shared_ptr<const http::Router> routes, http::BodyPolicy unrouted) {
  return [key = std::move(key), routes = std::move(routes), unrouted](
             http::Request& head, http::Response& res) -> std::optional<http::BodyPolicy> {
    const std::optional<http::RoutePolicy> policy = routes->PolicyFor(head.method, head.path);
    if (!policy) return unrouted;
    if (policy->needsToken && !CheckToken(head, res, key)) return std::nullopt;
    http::BodyPolicy body = policy->body;
    body.authenticated = policy->needsToken;
    return body;
  };
}

}  // namespace crm::middleware
