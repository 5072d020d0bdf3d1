#pragma once
// A small HTTP client for posting JSON to an outside service (libcurl).
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace crm::http {

struct PostAnswer {
  long status = 0;
  std::string body;  // at most the first 64 KiB
  bool truncated = false;  // the answer was longer: `body` is only its start
};

// One POST with Content-Type application/json and the body's length. Redirects
// are not followed; the whole exchange is limited to `timeout`. No answer (bad
// address, unreachable host, time-out) is an error carrying the client's text,
// which names at most the host, never the full address.
Result<PostAnswer> PostJson(const std::string& url, std::string_view body,
                            std::chrono::milliseconds timeout);

}  // namespace crm::http
