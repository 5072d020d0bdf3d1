#pragma once
// The HTTP/1.1 server: keep-alive, requests from many clients at once,
// handlers run on a worker pool so that a handler blocking on disk I/O never
// stalls reading or writing other connections.
//
//   ServerOptions opts;
//   opts.address = ":8081";
//   opts.screenHead = [](Request& head, Response& res) -> std::optional<BodyPolicy> { ... };
//   Status st = Serve(opts, handler);  // returns only when listening fails
//
// No client can hold the server's resources for long without making
// progress: the request head, each wait for more body, each wait for the
// client to take more of a reply and each wait between two requests have a
// time-out; an anonymous body has a total one and a reply a minimum rate;
// when connections use up the descriptors the oldest idle ones, then the
// longest stalled ones are closed to make room for new clients. The bytes
// kept per connection are bounded: a head, one read, one chunk line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_address.hpp"
#include "http/handler.hpp"
#include "http/route_policy.hpp"
#include "util/result.hpp"

namespace crm::http {

// The screen of a request head: how its body is taken in, or nothing when it
// has answered in `res` (ServerOptions::screenHead).
using HeadScreen = std::function<std::optional<BodyPolicy>(Request& head, Response& res)>;

// One exchange (a request and its reply) as an observer learns of it: once
// its reply has gone out, or when its connection ended first. The views
// live only during the call.
struct Exchange {
  std::string_view requestId;
  std::string_view method;    // empty when the head could not be read
  std::string_view route;     // Request::route: the pattern that took it, or empty
  std::string_view rawPath;   // as received, still encoded
  std::string_view rawQuery;  // as received
  std::string_view client;    // Request::remoteAddress
  std::string_view user;      // Request::user
  int status = 0;             // 0: the connection ended before a reply was made
  bool complete = false;      // the whole reply was sent
  uint64_t bytes = 0;         // body bytes sent
  std::chrono::nanoseconds duration{0};  // from the request's complete head to the end
};

// Hooks for metrics and logs; unset ones cost nothing. They run on the I/O
// threads, any number at once, and must not block.
struct ServerObserver {
  std::function<void()> connectionOpened;
  std::function<void()> connectionClosed;
  std::function<void()> exchangeStarted;  // each started exchange is finished once
  std::function<void(const Exchange&)> exchangeFinished;
};

struct ServerOptions {
  using Duration = std::chrono::milliseconds;

  // "host:port" or ":port" (every local address, IPv6 and IPv4). The port
  // may be a number or a service name; an unusable one makes Listen fail.
  std::string address = ":8081";
  // Request line and header fields together; larger heads get 431.
  size_t maxHeaderBytes = 64 * 1024;
  // Sees the head (method, target, paths, header fields) of every request,
  // before any of its body is read and before "100 Continue" is sent. It
  // returns how the body is taken in, which lets the request go on (`res` is
  // then dropped), or nothing when it has answered in `res`: that reply is
  // sent at once and no handler runs. When a body was announced it is never
  // read: the reply says "Connection: close", and what the client still
  // sends is drained for a while so that it reads the reply rather than a
  // connection reset. It runs on an I/O thread while a body is on its way,
  // else on the handler's worker just before the handler: it must not block.
  // Unset: every request goes on, its body up to kDefaultBodyLimit in memory.
  HeadScreen screenHead;
  // Threads doing network I/O; 0 means one per core.
  size_t ioThreads = 0;
  // Where spooled bodies go; empty means the system's temporary directory.
  std::string spoolDir;

  // Time-outs; a connection that runs out of one is closed without a reply.
  // The whole request head, counted from the connection's start for its
  // first request and from the first byte of each later one.
  Duration headerTimeout = std::chrono::seconds(30);
  // The longest wait for the next bytes of a body: a body may take as long as
  // it needs while it keeps coming.
  Duration bodyTimeout = std::chrono::seconds(60);
  // The longest wait for the client to take more of a reply: a download may
  // take as long as it needs while it keeps moving.
  Duration sendTimeout = std::chrono::seconds(60);
  // A kept-alive connection waiting for the first byte of its next request.
  Duration idleTimeout = std::chrono::seconds(75);
  // After a reply that ends the connection while the client may still be
  // sending, its bytes are read and dropped until it stops sending for
  // `lingerTimeout`, and for `lingerTime` at most.
  Duration lingerTime = std::chrono::seconds(30);
  Duration lingerTimeout = std::chrono::seconds(5);

  // Connections at once, where one that holds a file open (sending it, or
  // spooling a body to it) counts twice. 0: the process's descriptor limit,
  // read at every accept, less a reserve that keeps files openable for
  // handlers. At the cap a new connection closes the oldest idle one
  // (waiting for a request, or draining after its last reply), else the one
  // stalled longest (`stalledAfter`); with neither it is answered 503 and
  // closed.
  size_t maxConnections = 0;

  // Proxies whose X-Forwarded-For names the client (Request::remoteAddress);
  // empty: the peer is the client.
  TrustedProxies trustedProxies;

  // Clients that trickle. Without these a few hundred connections sending a
  // byte now and then would hold every descriptor while never running out
  // of a per-step time-out.
  // The whole body of a request the screen let through without credentials
  // (BodyPolicy::authenticated false), counted from the end of its head.
  Duration anonymousBodyTimeout = std::chrono::seconds(30);
  // A reply slower than this on average, bytes per second counted from its
  // start, is cut once `sendTimeout` has passed; 0: no minimum.
  uint64_t minSendRate = 1024;
  // At the connection cap, besides idle connections, those that have moved
  // no byte for this long while reading a head, an anonymous body or being
  // sent a reply are closed to make room (the longest stalled first).
  Duration stalledAfter = std::chrono::seconds(2);
  // Connections at once from one peer address; 0: no limit. At the limit a
  // new connection from that address takes the place of its idle or stalled
  // one, else it gets 503. Trusted proxies are not limited, nor loopback
  // peers unless `limitLoopback` (a proxy on the same machine, local tools).
  size_t maxConnectionsPerClient = 0;
  bool limitLoopback = false;
  // Told of connections and exchanges. Whatever it holds, every reply
  // carries X-Request-Id (Request::requestId).
  ServerObserver observer;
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
  // Stops accepting and lets the requests already begun finish: each reply
  // then ends its connection, and connections waiting for a request are
  // closed. Returns true once every connection has ended, false when some
  // were still busy after `grace`; Stop then cuts those off.
  bool Drain(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listens on options.address and serves `root` for the life of the process.
// Returns only when listening fails, with the error text.
Status Serve(const ServerOptions& options, Handler root);

}  // namespace crm::http
