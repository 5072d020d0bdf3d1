#pragma once
#include <string_view>

namespace crm {

// One line on standard error: local "YYYY/MM/DD hh:mm:ss", a space, the message.
// Lines from different threads never interleave.
void LogLine(std::string_view message);

// One line on standard output, without prefix, flushed at once (the reminder
// failures are read by log collectors as they happen).
void PrintLine(std::string_view line);

}  // namespace crm
