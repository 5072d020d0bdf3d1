#pragma once
// What a route asks of a request before its handler runs: credentials, and
// how its body is taken in. Both are known from the request's head.
#include <cstdint>

namespace crm::http {

inline constexpr uint64_t kDefaultBodyLimit = 8ull << 20;  // 8 MiB

// How a request's body is taken in, decided before any of the body is read.
struct BodyPolicy {
  uint64_t limit = kDefaultBodyLimit;  // larger bodies get 413 and reach no handler
  bool spool = false;                  // to a temporary file (Request::bodyFile)
  // The sender's credentials were checked on the head: the body may take as
  // long as it keeps coming. Otherwise it has a total time-out
  // (ServerOptions::anonymousBodyTimeout).
  bool authenticated = false;
};

struct RoutePolicy {
  bool needsToken = true;  // refused without valid credentials, before the body
  BodyPolicy body;
  bool needsAdmin = false;  // a caller without the admin role gets 403
};

}  // namespace crm::http
