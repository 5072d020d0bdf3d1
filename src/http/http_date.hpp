#pragma once
// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT" (written), and the three forms
// a client may send (IMF-fixdate, RFC 850, asctime) when reading.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace crm::http {

std::string FormatHttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace crm::http
