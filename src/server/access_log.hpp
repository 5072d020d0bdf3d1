#pragma once
// The access log (ACCESS_LOG=text|json): one line per exchange on standard
// output. A line names the request, never what it carried: no header value
// (tokens), no body (passwords), no query value; the query keeps its keys.
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "server/settings.hpp"
#include "util/time.hpp"

namespace crm::server {

// The raw path with the query's values cut: "/api/customers?q=&page=".
std::string PathWithQueryKeys(std::string_view rawPath, std::string_view rawQuery);

// The line for one exchange that ended at `at` (UTC), without the newline:
//   text: 2026-03-01T09:00:00.123Z 9f3c… 10.0.0.7 GET /api/customers/{id} /api/customers/c1 200 512 1.204ms alice
//         (a missing route, method or user is "-"; an exchange whose reply did not wholly
//         go out ends in " incomplete")
//   json: {"time":…,"requestId":…,"client":…,"method":…,"route":…|null,"path":…,"status":…,
//          "bytes":…,"durationMs":…,"user":…|null,"complete":…}
std::string AccessLogLine(Settings::AccessLog format, const http::Exchange& exchange, const Timestamp& at);

// The observer that writes these lines; with format Off, nothing.
void LogExchange(Settings::AccessLog format, const http::Exchange& exchange);

}  // namespace crm::server
