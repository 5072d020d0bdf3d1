/*
 * Checks that log lines carry the id of the request being handled. LogLine writes to standard
 * error, so the test points that descriptor at a temporary file, runs the calls, and compares the
 * lines without their time stamps. Scopes nest, and each thread has its own.
 */
#include "util/process_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace crm {
namespace {

// What LogLine writes to standard error while `write` runs.
template <class Write>
std::string CaptureStderr(Write write) {
  std::FILE* file = std::tmpfile();
  // A duplicate keeps the real standard error reachable, so it can be put back after the run.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(file);
  return out;
}

// The text after the "YYYY/MM/DD hh:mm:ss " stamp of each line.
std::string Messages(const std::string& log) {
  std::string out;
  size_t pos = 0;
  while (pos < log.size()) {
    const size_t end = log.find('\n', pos);
    // The stamp is 10 + 1 + 8 characters and a blank, 20 in all.
    out += log.substr(pos + 20, end - pos - 20) + "|";
    pos = end + 1;
  }
  return out;
}

TEST(ProcessLog, LinesNameTheRequestOnlyWithinItsScope) {
  const std::string log = CaptureStderr([] {
    LogLine("before");
    {
      RequestLogScope request("req-7");
      // The newline given here must not split the line: the id still follows the text.
      LogLine("store failed\n");
      {
        RequestLogScope inner("req-8");
        LogLine("inner");
      }
      LogLine("again");
      // Another thread handles another request.
      std::thread([] { LogLine("other thread"); }).join();
    }
    LogLine("after");
  });
  EXPECT_EQ(Messages(log),
            "before|store failed (request req-7)|inner (request req-8)|again (request req-7)|other thread|after|");
}

}  // namespace
}  // namespace crm
