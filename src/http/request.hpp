#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace crm::http {

// One HTTP request as the handlers see it.
struct Request {
  std::string method;    // exactly as received (methods are compared with their case)
  std::string target;    // the request-target as received
  std::string path;      // the percent-decoded path, without the query
  std::string rawPath;   // the path as received (still encoded), without the query
  std::string rawQuery;  // the text after the first '?', not decoded; empty when none
  Headers headers;
  // The peer's IP address as text ("127.0.0.1", "::1"; IPv4 peers of an IPv6
  // listener without the ::ffff: prefix); empty when unknown.
  std::string remoteAddress;
  // The user name the request's token carries in its "username" claim, set
  // by the token check; empty on routes without a token and for tokens that
  // name nobody.
  std::string user;
  // The caller's role ("admin" or "member"), set once the caller is known
  // after the token check; empty on routes without a token.
  std::string role;
  // The request's identifier, sent back in X-Request-Id: the client's own
  // when it is a sane token, else one the server made (RequestIdFor).
  std::string requestId;
  // The path pattern of the route that took the request ("/api/customers/{id}"),
  // set by the router; empty when no route took it. A bounded set of texts,
  // fit for metric labels, unlike the path.
  std::string route;

  // The body. Small bodies are held in memory in `body`; on routes that allow
  // large uploads the server spools the body to `bodyFile` (a temporary file
  // the server deletes when the request is finished) and `body` stays empty.
  std::string body;
  std::string bodyFile;
  bool BodyInFile() const { return !bodyFile.empty(); }

  // The values the router took from the path ("{id}"); empty when unnamed.
  std::string_view PathValue(std::string_view name) const {
    for (const auto& [key, value] : pathValues_) {
      if (key == name) return value;
    }
    return {};
  }
  void SetPathValue(std::string_view name, std::string_view value) {
    pathValues_.emplace_back(std::string(name), std::string(value));
  }

 private:
  std::vector<std::pair<std::string, std::string>> pathValues_;
};

}  // namespace crm::http
