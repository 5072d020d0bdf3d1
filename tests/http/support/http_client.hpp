#pragma once
// A small raw-socket HTTP/1.1 client for integration tests: it sends exactly
// the bytes it is given and reads one whole response back, so tests see the
// server's bytes unaltered (status line, header fields in order, body).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crm::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;             // 0 when no response could be read (see `error`)
  std::string version;        // "HTTP/1.1"
  std::string reason;         // "OK"
  HeaderList headers;         // in arrival order, names as sent
  std::string body;           // de-chunked when the response was chunked
  std::string raw;            // every byte of this response as received
  std::string error;          // why no (complete) response was read
  bool closed = false;        // the server closed the connection after it

  // First field of that name (letter case ignored), if any.
  std::optional<std::string> Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
  // Every value of that name, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// One connection, reusable for several requests (keep-alive).
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connects if not connected yet (Request connects on its own).
  bool Connect();
  bool Connected() const { return fd_ >= 0; }
  void Close();

  // Sends a request and reads its response. Adds "Host" and, when there is a
  // body or the method is POST/PUT/PATCH, "Content-Length", unless `headers`
  // already carries them (or "Transfer-Encoding"). Interim 1xx responses are
  // skipped.
  HttpResponse Request(std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string_view body = {});

  // Sends the bytes as they stand. Returns false when the write failed.
  bool SendRaw(std::string_view bytes);
  // Reads the next response (1xx ones included). For a reply to HEAD pass
  // headRequest = true: such a reply has no body whatever its headers say.
  HttpResponse ReadResponse(bool headRequest = false);
  // True when the server has closed the connection (waits up to `wait`).
  bool PeerClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  // How long a read may wait for the server before giving up.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // The local IPv4 address to connect from ("127.0.0.2" is another client on
  // loopback); the system's choice when empty. Takes effect at the next connect.
  void SetSourceAddress(std::string address) { source_ = std::move(address); }

 private:
  bool Fill();  // reads more bytes into in_; false on EOF, error or time-out
  bool ReadLine(std::string& line);
  bool ReadExactly(size_t n, std::string& out);

  uint16_t port_;
  std::string host_;
  std::string source_;
  int fd_ = -1;
  std::string in_;       // bytes received and not yet consumed
  std::string raw_;      // bytes of the response being read
  std::string lastError_;
  bool eof_ = false;
  std::chrono::milliseconds timeout_{30000};
};

}  // namespace crm::test
