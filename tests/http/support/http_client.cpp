/*
 * Sends requests over a blocking TCP socket and parses replies out of a buffer of received bytes.
 * Request builds the text, SendRaw connects if needed and writes it, and ReadResponse takes lines
 * and counted bytes from in_, which Fill tops up from the socket. Bytes beyond the current reply
 * stay in in_ for the next one, so replies on a connection must be read in the order of their
 * requests. Failures are returned as false or as status 0, with the reason kept in lastError_
 * until a reply succeeds.
 */
#include "http/support/http_client.hpp"

#include "http/support/exchange_log.hpp"
#include "util/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crm::test {
namespace {

bool IEquals(std::string_view a, std::string_view b) { return EqualsIgnoreAsciiCase(a, b); }

bool HasField(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return true;
  }
  return false;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

bool ContainsTokenChunked(std::string_view value) {
  std::string lower(value);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("chunked") != std::string::npos;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (IEquals(n, name)) out.push_back(v);
  }
  return out;
}

HttpClient::HttpClient(uint16_t port, std::string host) : port_(port), host_(std::move(host)) {}

HttpClient::~HttpClient() { Close(); }

// The source gives up its descriptor, so its destructor doesn't close the socket the new object
// now uses.
HttpClient::HttpClient(HttpClient&& o) noexcept
    : port_(o.port_), host_(std::move(o.host_)), source_(std::move(o.source_)), fd_(o.fd_),
      in_(std::move(o.in_)),
      eof_(o.eof_), timeout_(o.timeout_) {
  o.fd_ = -1;
}

HttpClient& HttpClient::operator=(HttpClient&& o) noexcept {
  // Without this check, self-assignment would close the connection it is meant to keep.
  if (this != &o) {
    Close();
    port_ = o.port_;
    host_ = std::move(o.host_);
    source_ = std::move(o.source_);
    fd_ = o.fd_;
    in_ = std::move(o.in_);
    eof_ = o.eof_;
    timeout_ = o.timeout_;
    o.fd_ = -1;
  }
  return *this;
}

bool HttpClient::Connect() {
  // An open descriptor counts as connected even if the server has hung up since; Request looks for
  // that first, SendRaw does not.
  if (fd_ >= 0) return true;
  in_.clear();
  eof_ = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    lastError_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    lastError_ = "bad host " + host_;
    return false;
  }
  // The local port stays 0, so the system picks a free one on the chosen address.
  if (!source_.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // The message is built before the socket is closed, since close may change errno.
      lastError_ = "bind " + source_ + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    lastError_ = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return true;
}

void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  eof_ = false;
}

bool HttpClient::SendRaw(std::string_view bytes) {
  if (!Connect()) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastError_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    // send may take part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpClient::Fill() {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    // The time limit applies to each wait for data, not to the reply as a whole, so a slow but
    // steady reply can take longer than timeout_.
    r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    lastError_ = "timed out waiting for the server";
    return false;
  }
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // A receive error is treated like the end of the stream: later calls return at once, and
    // Request opens a new connection.
    eof_ = true;
    lastError_ = n == 0 ? "connection closed by the server" : std::string("recv: ") + std::strerror(errno);
    return false;
  }
  in_.append(buf, static_cast<size_t>(n));
  return true;
}

bool HttpClient::ReadLine(std::string& line) {
  for (;;) {
    size_t pos = in_.find('\n');
    if (pos != std::string::npos) {
      // raw_ keeps the line ending while the returned line loses it. A bare LF is accepted as well
      // as CRLF.
      raw_.append(in_, 0, pos + 1);
      line.assign(in_, 0, pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      in_.erase(0, pos + 1);
      return true;
    }
    if (!Fill()) return false;
  }
}

// Appends to out, which lets successive chunks build up one body. If the bytes don't all arrive,
// out and raw_ are left as they were.
bool HttpClient::ReadExactly(size_t n, std::string& out) {
  while (in_.size() < n) {
    if (!Fill()) return false;
  }
  raw_.append(in_, 0, n);
  out.append(in_, 0, n);
  in_.erase(0, n);
  return true;
}

HttpResponse HttpClient::ReadResponse(bool headRequest) {
  HttpResponse res;
  raw_.clear();
  auto fail = [&](std::string what) {
    // The status may have been parsed already; resetting it to 0 marks the reply as unusable,
    // while the headers and raw bytes read so far stay for diagnosis.
    res.status = 0;
    res.error = what + (lastError_.empty() ? "" : ": " + lastError_);
    res.raw = raw_;
    res.closed = eof_;
    return res;
  };
  if (fd_ < 0) return fail("not connected");

  std::string line;
  if (!ReadLine(line)) return fail("no status line");
  // "HTTP/1.1 200 OK"
  size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return fail("bad status line '" + line + "'");
  res.version = line.substr(0, sp1);
  size_t sp2 = line.find(' ', sp1 + 1);
  // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, giving the code "200" and the reason "OK".
  // With no second space the code runs to the end of the line and the reason is empty.
  std::string code = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  res.status = std::atoi(code.c_str());
  res.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);

  for (;;) {
    if (!ReadLine(line)) return fail("headers cut short");
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return fail("bad header line '" + line + "'");
    res.headers.emplace_back(line.substr(0, colon), Trim(std::string_view(line).substr(colon + 1)));
  }

  // These replies may carry a Content-Length and still have no body; waiting for one would last
  // until the time-out. The order of the branches matters too: chunked coding wins over
  // Content-Length, and reading to the end of the connection is the last resort.
  const bool noBody = headRequest || (res.status >= 100 && res.status < 200) || res.status == 204 ||
                      res.status == 304;
  auto te = res.Header("Transfer-Encoding");
  auto cl = res.Header("Content-Length");
  if (noBody) {
    // nothing
  } else if (te && ContainsTokenChunked(*te)) {
    for (;;) {
      if (!ReadLine(line)) return fail("chunk size cut short");
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives 26
      // and a chunk extension is ignored.
      size_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        // trailers up to the empty line
        do {
          if (!ReadLine(line)) return fail("trailer cut short");
        } while (!line.empty());
        break;
      }
      if (!ReadExactly(size, res.body)) return fail("chunk cut short");
      // Consumes the line ending after the chunk's data, which the chunk size doesn't count.
      if (!ReadLine(line)) return fail("chunk end cut short");
    }
  } else if (cl) {
    size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    if (!ReadExactly(n, res.body)) return fail("body cut short");
  } else {
    // Delimited by the end of the connection.
    while (Fill()) {
    }
    raw_.append(in_);
    res.body.append(in_);
    in_.clear();
    lastError_.clear();
  }
  res.raw = raw_;
  if (auto conn = res.Header("Connection"); conn && IEquals(*conn, "close")) {
    // A "close" header is just an announcement, so the actual hang-up is awaited for up to two
    // seconds and that result is reported.
    res.closed = PeerClosed(std::chrono::milliseconds(2000));
  } else {
    res.closed = eof_;
  }
  if (res.closed) {
    ::close(fd_);
    // Marks the client as unconnected, so the next send opens a new connection; Connect then
    // clears whatever is left in in_.
    fd_ = -1;
    eof_ = false;
  }
  lastError_.clear();
  return res;
}

bool HttpClient::PeerClosed(std::chrono::milliseconds wait) {
  if (fd_ < 0 || eof_) return true;
  // Unread bytes mean there is still something to consume, so the connection isn't reported as
  // closed yet.
  if (!in_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char buf[4096];
  // poll reports both data and a hang-up as readable. Peeking tells them apart without taking
  // bytes that belong to the next reply.
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_PEEK);
  if (n <= 0) {
    eof_ = true;
    return true;
  }
  return false;
}

HttpResponse HttpClient::Request(std::string_view method, std::string_view target,
                                 const HeaderList& headers, std::string_view body) {
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!HasField(headers, "Host")) {
    req.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  }
  for (const auto& [n, v] : headers) req.append(n).append(": ").append(v).append("\r\n");
  // An empty POST, PUT or PATCH still states "Content-Length: 0"; other methods state a length
  // just when they have a body.
  const bool wantsLength = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (wantsLength && !HasField(headers, "Content-Length") && !HasField(headers, "Transfer-Encoding")) {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);

  // A kept-alive connection the server has closed meanwhile is reopened once.
  if (fd_ >= 0 && PeerClosed(std::chrono::milliseconds(0))) Close();
  if (!SendRaw(req)) {
    HttpResponse res;
    res.error = "send failed: " + lastError_;
    return res;
  }
  for (;;) {
    HttpResponse res = ReadResponse(method == "HEAD");
    // An interim reply is followed by the real one on the same connection. ReadResponse starts
    // raw_ afresh, so the returned raw bytes hold the final reply alone.
    if (res.status >= 100 && res.status < 200) continue;
    RecordExchange(method, target, headers, res);
    return res;
  }
}

}  // namespace crm::test
