/*
 * Writes whole lines to standard error and standard output through write(2), with no stdio buffer
 * between. Each line is built first and then written under one mutex shared by both streams.
 * LogLine adds the thread's request id, which RequestLogScope sets; PrintLine ignores it.
 */
#include "util/process_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "util/time.hpp"

namespace crm {
namespace {

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but an interruption drops the rest of the line, and the caller is not told.
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The request this thread is handling, when its lines name it.
thread_local std::string currentRequest;

}  // namespace

// Keeping the outer id lets scopes nest: the destructor puts it back.
RequestLogScope::RequestLogScope(std::string_view requestId) : previous_(std::move(currentRequest)) {
  currentRequest.assign(requestId);
}

RequestLogScope::~RequestLogScope() { currentRequest = std::move(previous_); }

void LogLine(std::string_view message) {
  std::string line = LocalLogStamp();
  line.push_back(' ');
  line.append(message);
  // Newlines go first so that the id stays on the message's last line; the space after the stamp
  // stops the loop before the string is empty.
  if (!currentRequest.empty()) {
    while (line.back() == '\n') line.pop_back();
    line += " (request " + currentRequest + ")";
  }
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(OutputMutex());
  WriteAll(STDERR_FILENO, line);
}

void PrintLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(OutputMutex());
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace crm
