#pragma once
#include <string>
#include <string_view>

namespace crm {

// One line on standard error: local "YYYY/MM/DD hh:mm:ss", a space, the message.
// Lines from different threads never interleave.
void LogLine(std::string_view message);

// One line on standard output, without prefix, flushed at once (the reminder
// failures are read by log collectors as they happen).
void PrintLine(std::string_view line);

// While one lives, the process log's lines from its thread end in
// " (request <id>)", the identifier the reply and the access log carry, so
// an error line can be matched with its request.
class RequestLogScope {
 public:
  explicit RequestLogScope(std::string_view requestId);
  ~RequestLogScope();
  RequestLogScope(const RequestLogScope&) = delete;
  RequestLogScope& operator=(const RequestLogScope&) = delete;

 private:
  std::string previous_;
};

}  // namespace crm
