#pragma once
// The bytes on the wire that do not need the HTTP parser: splitting the
// request-target into path and query, and writing a response's head.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "util/result.hpp"

namespace crm::http {

// Fills rawPath, rawQuery and path (percent-decoded) from req.target.
// Origin form ("/a?b"), absolute form ("http://host/a?b") and "*" are read;
// anything else, or a malformed %-escape in the path, is an error.
Status SplitTarget(Request& req);

struct ResponseHeadInfo {
  bool keepAlive = true;
  bool http10 = false;      // the request was HTTP/1.0
  bool headRequest = false;
};

// What the response will carry after its head.
struct ResponsePlan {
  std::string head;          // status line and header fields, ending in CRLF CRLF
  bool sendBody = false;     // body or file bytes follow
  uint64_t bodyLength = 0;
};

// Status line (always HTTP/1.1), the handler's fields in their order,
// X-Content-Type-Options "nosniff" and Date (each unless set), Content-Length
// from the body or file, Connection when needed.
// Bodies of 1xx, 204 and 304 replies and of replies to HEAD are not sent.
ResponsePlan PlanResponse(const Response& res, const ResponseHeadInfo& info);

// The text after the status code, e.g. "Not Found".
std::string_view ReasonPhrase(int status);

}  // namespace crm::http
