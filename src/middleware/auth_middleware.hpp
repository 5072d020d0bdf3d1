#pragma once
// The token check in front of the route table: every path under "/api/"
// except the login itself needs "Authorization: Bearer <token>" with a token
// this process's key has signed and whose time is valid.
#include <cstdint>
#include <string_view>

#include "http/handler.hpp"
#include "util/result.hpp"

namespace crm::middleware {

// Wraps `next`; answers 401 itself or hands the request on unchanged. Tokens
// are verified with `key`, the one the login signs them with.
http::Handler AuthMiddleware(std::string key, http::Handler next);

// The check alone, for a request whose body may not have been read yet:
// true when the request may go on; otherwise the 401 reply is written to
// `res` and the result is false.
bool CheckToken(const http::Request& req, http::Response& res, std::string_view key);

// True for the paths that need no token: exactly "/api/login" and everything
// outside "/api/" ("/api" itself included). `path` is the decoded path as it
// arrived, before any cleaning.
bool PassesWithoutToken(std::string_view path);

// The whole token verification: three base64url parts without padding, a
// header object with a text `alg` of the HMAC family, the signature under
// `key`, then the claims (an object or null) with numeric `exp`/`nbf` checked
// against `nowUnixSeconds` without leeway. Nothing else is examined.
bool VerifyToken(std::string_view token, std::string_view key, int64_t nowUnixSeconds);

}  // namespace crm::middleware
