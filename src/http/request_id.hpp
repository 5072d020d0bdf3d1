#pragma once
// Request identifiers: each reply names its request in X-Request-Id, so that
// a client, a proxy's log and this server's log can point at one exchange.
#include <optional>
#include <string>
#include <string_view>

namespace crm::http {

inline constexpr std::string_view kRequestIdHeader = "X-Request-Id";
inline constexpr size_t kMaxRequestIdBytes = 64;

// Whether a client's identifier is taken as it stands: 1 to 64 visible ASCII
// characters (no space, no control character), so it can go into a reply
// header and a log line unchanged.
bool SaneRequestId(std::string_view id);

// A fresh identifier: 32 hexadecimal digits, random.
std::string NewRequestId();

// The identifier of a request that carried `incoming` (nothing: none).
std::string RequestIdFor(std::optional<std::string_view> incoming);

}  // namespace crm::http
