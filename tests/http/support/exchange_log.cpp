/*
 * Turns a request and its reply into one JSON line and appends it to a file named after the
 * process id. HttpClient::Request calls it once it has a final reply, and the line is built in
 * full before the lock is taken. A line that can't be written is reported as a failure of the
 * running test, so gaps in the record don't pass unnoticed.
 */
#include "http/support/exchange_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "util/text.hpp"

namespace crm::test {
namespace {

// Bodies beyond this are recorded by their size only: the check reads the
// description's schemas, not megabytes of test data.
constexpr size_t kMaxRecordedBody = 4u << 20;

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Six characters and the terminating zero need 7 of the 8 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Whether the body is text the check reads (JSON, plain text, HTML).
bool IsText(std::string_view contentType) {
  // Prefixes are matched so that parameters such as "; charset=utf-8" don't matter.
  return contentType.starts_with("application/json") || contentType.starts_with("text/");
}

}  // namespace

void RecordExchange(std::string_view method, std::string_view target, const HeaderList& requestHeaders,
                    const HttpResponse& response) {
  // Read once per process; a later change of the variable has no effect.
  static const char* const kFolder = std::getenv("CRM_TEST_EXCHANGES");
  if (kFolder == nullptr || *kFolder == '\0' || response.status == 0) return;

  const std::string contentType = response.Header("Content-Type").value_or("");
  bool withToken = false;
  for (const auto& [name, value] : requestHeaders) {
    if (EqualsIgnoreAsciiCase(name, "Authorization")) withToken = true;
  }
  std::string line = "{\"method\":";
  AppendQuoted(line, method);
  line += ",\"target\":";
  AppendQuoted(line, target);
  line += ",\"authorization\":";
  line += withToken ? "true" : "false";
  line += ",\"status\":" + std::to_string(response.status);
  if (response.HasHeader("Content-Type")) {
    line += ",\"contentType\":";
    AppendQuoted(line, contentType);
  }
  if (auto code = response.Header("X-Error-Code")) {
    line += ",\"errorCode\":";
    AppendQuoted(line, *code);
  }
  // Written even when the body is left out, so the reader can tell an omitted body from an empty
  // one.
  line += ",\"bodyBytes\":" + std::to_string(response.body.size());
  if (IsText(contentType) && response.body.size() <= kMaxRecordedBody) {
    line += ",\"body\":";
    AppendQuoted(line, response.body);
  }
  // Null when no test is running, and the field is then left out.
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    line += ",\"test\":";
    AppendQuoted(line, std::string(test->test_suite_name()) + "." + test->name());
  }
  line += "}\n";

  // One file per process, one write per line: threads of one test do not
  // interleave their lines.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string path = std::string(kFolder) + "/exchanges-" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "cannot record an exchange in " << path;
    return;
  }
  const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  // A short write counts as a failure too; the rest is not retried.
  if (written != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "cannot record an exchange in " << path;
}

}  // namespace crm::test
