#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace crm::http {

// A file descriptor that closes with its last owner: a reply's body written
// to an unnamed temporary file (an export), which no path can name.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A whole file (or a slice of it) sent as the body, for static files.
struct FileBody {
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  // The already open file that `file` names, when it has no path to open.
  std::shared_ptr<const OpenFile> openFile;
};

// The reply conventions shared by every handler:
//  - JSON: Content-Type "application/json", the value and one newline;
//  - error: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
//    "nosniff", the message and one newline;
//  - empty: status 200, no body, no Content-Type of its own.
void WriteJson(Response& res, int status, std::string_view json);
void WriteError(Response& res, int status, std::string_view message);
void WriteEmpty(Response& res);

}  // namespace crm::http
