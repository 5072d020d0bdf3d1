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
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = LocalLogStamp();
  line.push_back(' ');
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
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
