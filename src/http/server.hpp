#pragma once
// The HTTP/1.1 server: keep-alive, requests from many clients at once,
// handlers run on a worker pool so that a handler blocking on disk I/O never
// stalls reading or writing other connections.
//
//   ServerOptions opts;
//   opts.address = ":8081";
//   opts.bodyPolicy = [](std::string_view method, std::string_view path) { ... };
//   Status st = Serve(opts, handler);  // returns only when listening fails
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/result.hpp"

namespace crm::http {

inline constexpr uint64_t kDefaultBodyLimit = 8ull << 20;  // 8 MiB

// How a request's body is taken in, decided from the method and the decoded
// path before any of the body is read.
struct BodyPolicy {
  uint64_t limit = kDefaultBodyLimit;  // larger bodies get 413 and reach no handler
  bool spool = false;                  // to a temporary file (Request::bodyFile)
};

struct ServerOptions {
  // "host:port" or ":port" (every local address, IPv6 and IPv4). The port
  // may be a number or a service name; an unusable one makes Listen fail.
  std::string address = ":8081";
  // Request line and header fields together; larger heads get 431.
  size_t maxHeaderBytes = 64 * 1024;
  // Unset: every body up to kDefaultBodyLimit, in memory.
  std::function<BodyPolicy(std::string_view method, std::string_view decodedPath)> bodyPolicy;
  // Threads doing network I/O; 0 means one per core.
  size_t ioThreads = 0;
  // Where spooled bodies go; empty means the system's temporary directory.
  std::string spoolDir;
};

class Server {
 public:
  Server(ServerOptions options, Handler root);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text names the address and the cause, e.g.
  // "listen tcp :8081: bind: address already in use".
  Status Listen();
  // The port listened on (after Listen), useful with port "0".
  uint16_t Port() const;
  // Starts serving on threads of its own (Listen first if needed).
  Status Start();
  // Stops accepting and serving, waits for running handlers, closes every
  // connection. Not needed by a server that runs until the process ends.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on options.address and serves `root` for the life of the process.
// Returns only when listening fails, with the error text.
Status Serve(const ServerOptions& options, Handler root);

}  // namespace crm::http
