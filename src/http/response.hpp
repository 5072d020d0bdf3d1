#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "util/result.hpp"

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

// A file sent as the body, for static files: the whole file or one slice of
// it, or several slices each behind a text of its own (a multipart/byteranges
// reply), streamed from the file rather than built in memory.
struct FileBody {
  struct Part {
    std::string head;  // sent before the slice
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  std::string path;
  // One slice, used when `parts` is empty.
  uint64_t offset = 0;
  uint64_t length = 0;
  // Several slices, then `trailer`.
  std::vector<Part> parts;
  std::string trailer;

  // Every byte of the body: what Content-Length states.
  uint64_t BodyLength() const {
    if (parts.empty()) return length;
    uint64_t n = trailer.size();
    for (const auto& p : parts) n += p.head.size() + p.length;
    return n;
  }
};

// A body made piece by piece while it is sent, for replies too large to
// build whole: the connection asks for the next piece only once the socket
// has taken the last, so a reply holds one piece at a time however long it
// is. Pieces are asked for on a worker thread, one at a time; they may
// block (a database fetch).
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // Every byte the pieces will add up to: what Content-Length states.
  virtual uint64_t Length() const = 0;
  // Replaces `piece` with the next bytes of the body; false once there are
  // none left (a last piece may come with false). A producer that cannot
  // keep its length ends the connection.
  virtual bool Next(std::string& piece) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // when set, sent instead of `body`
  // The already open file that `file` names, when it has no path to open.
  std::shared_ptr<const OpenFile> openFile;
  // When set, the body comes from it instead of `body` (and no `file`).
  std::shared_ptr<BodyProducer> producer;
};

// The reply conventions shared by every handler:
//  - JSON: Content-Type "application/json", the value and one newline;
//  - text: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
//    "nosniff", the text and one newline;
//  - error: a text reply with the failure's stable code in X-Error-Code
//    (util/error_codes.hpp), for clients to key on instead of the text;
//  - empty: status 200, no body, no Content-Type of its own.
void WriteJson(Response& res, int status, std::string_view json);
void WriteText(Response& res, int status, std::string_view text);
void WriteEmpty(Response& res);
// A JSON reply whose body `producer` makes while it is sent: the same
// fields as WriteJson; the producer gives the value and its newline.
void WriteJsonProduced(Response& res, int status, std::shared_ptr<BodyProducer> producer);

// The one place a kind of failure becomes a status.
int StatusFor(ErrorKind kind);
// The code of a reply the HTTP layer names only by its status (a 404 of the
// router, a 413 of the body limit); empty for a status without one.
std::string_view ErrorCodeOfStatus(int status);

// An error reply: the status its kind maps to, its message, its code.
void WriteError(Response& res, const Error& error);
// An error reply whose status is not a kind's (405, 413, 429, ...): the code
// given, or else the status's own.
void WriteError(Response& res, int status, std::string_view message, std::string_view code = {});

}  // namespace crm::http
