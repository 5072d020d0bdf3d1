#pragma once
// The token check in front of the route table. Whether a request needs
// "Authorization: Bearer <token>" (a token this process's key has signed and
// whose time is valid) is a property of the route it reaches; the check runs
// once, on the request's head, before any of its body is read.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "util/result.hpp"

namespace crm::middleware {

// Screens each head by the route of `routes` it reaches (Router::PolicyFor,
// on the decoded path as it arrived): a route that needs a token gets the
// check, then the route's body policy holds. A path no route takes runs no
// handler: it needs no token, and its body is held to `unrouted`. Tokens are
// verified with `key`, the one the login signs them with.
http::HeadScreen TokenScreen(std::string key, std::shared_ptr<const http::Router> routes, http::BodyPolicy unrouted);

// The check alone: true when the request may go on (with `req.user` set from
// the token); otherwise the 401 reply is written to `res` and the result is false.
bool CheckToken(http::Request& req, http::Response& res, std::string_view key);

// The whole token verification: three base64url parts without padding, a
// header object with a text `alg` of the HMAC family, the signature under
// `key`, then the claims (an object or null) with numeric `exp`/`nbf` checked
// against `nowUnixSeconds` without leeway. Nothing else is examined, except
// that an accepted token's text "username" claim is copied to `user` when
// given (left empty otherwise).
bool VerifyToken(std::string_view token, std::string_view key, int64_t nowUnixSeconds,
                 std::string* user = nullptr);

}  // namespace crm::middleware
