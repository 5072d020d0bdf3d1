#include "http/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/request_id.hpp"
#include "http/response.hpp"
#include "http/wire.hpp"
#include "http/worker_pool.hpp"
#include "util/temp_files.hpp"

namespace crm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

// Bytes sent from a file before other connections get a turn.
constexpr uint64_t kFileSliceBytes = 4ull << 20;
// The most one read from a socket takes in. A connection's read buffer holds
// at most a request head and one read: a line that does not fit (a chunk
// line, trailer fields) fails the request instead of growing the buffer.
constexpr size_t kReadBytes = 64 * 1024;
// A chunk's extensions mean nothing here and are skipped, up to this length.
constexpr size_t kMaxChunkExtensionBytes = 4 * 1024;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string SysText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::asio::error::get_system_category()) {
    return LowerFirst(std::strerror(ec.value()));
  }
  return LowerFirst(ec.message());
}

enum class TransferCoding { Chunked, Unsupported, Malformed };

// Every Transfer-Encoding field together must name exactly "chunked".
template <class Fields>
TransferCoding ClassifyTransferEncoding(const Fields& fields) {
  size_t codings = 0;
  bool chunked = false;
  for (const auto& f : fields) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (token.empty()) continue;
      ++codings;
      if (beast::iequals(token, "chunked")) chunked = true;
    }
  }
  if (chunked) return codings == 1 ? TransferCoding::Chunked : TransferCoding::Malformed;
  return TransferCoding::Unsupported;
}

// A temporary file holding a spooled request body; gone when the request
// is finished, whatever happened to it. Where the file system allows it the
// file has no name, so that not even a killed process leaves it behind; the
// handler opens it by its descriptor's path (/proc/self/fd/N), which stays
// valid while this object holds the descriptor. Elsewhere it is a named
// file that the next start sweeps away after a crash (SweepTempLeftovers).
class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile() { Remove(); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Creates the file; returns a descriptor of its own for the writer to
  // close, or -1.
  int Create(const std::string& dir) {
    Remove();
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      path_ = "/proc/self/fd/" + std::to_string(fd_);
    } else {
      std::string tmpl = TempTemplate(dir, "body");
      fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd_ < 0) return -1;
      path_ = std::move(tmpl);
      named_ = true;
    }
    int writer = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (writer < 0) Remove();
    return writer;
  }
  const std::string& Path() const { return path_; }
  bool Open() const { return fd_ >= 0; }
  void Remove() {
    if (named_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    named_ = false;
    path_.clear();
  }

 private:
  int fd_ = -1;
  bool named_ = false;
  std::string path_;
};

using Clock = std::chrono::steady_clock;
using Duration = ServerOptions::Duration;

class Session;

// Where a connection stands as a candidate for closing to make room.
enum class Room {
  Busy,    // a handler runs, or a body comes with credentials
  Idle,    // waiting for a request, or draining after the last reply
  Moving,  // a head, an anonymous body or a reply: closable once stalled
};

// What the accept loop knows of a connection, readable from any thread.
struct Presence {
  Presence(std::string a, bool limited) : address(std::move(a)), perClient(limited) {}
  const std::string address;  // the peer's, as AddressText writes it
  const bool perClient;       // counted against maxConnectionsPerClient
  std::atomic<Room> room{Room::Idle};
  std::atomic<Clock::rep> progress{0};  // when a byte last moved, or the step began
  std::atomic<bool> evicting{false};    // chosen to make room, not yet closed
  std::weak_ptr<Session> session;
};

// The descriptors that connections hold, and every open connection, by
// which the ones to close for room are found.
class Connections {
 public:
  using Registry = std::list<std::shared_ptr<Presence>>;

  void Hold() { held_.fetch_add(1, std::memory_order_relaxed); }
  void Release() { held_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  Registry::iterator Add(std::shared_ptr<Presence> presence) {
    std::lock_guard lock(mu_);
    if (presence->perClient) ++perClient_[presence->address];
    return registry_.insert(registry_.end(), std::move(presence));
  }
  void Remove(Registry::iterator it) {
    std::lock_guard lock(mu_);
    if ((*it)->perClient) {
      auto count = perClient_.find((*it)->address);
      if (count != perClient_.end() && --count->second == 0) perClient_.erase(count);
    }
    registry_.erase(it);
  }
  size_t FromAddress(const std::string& address) {
    std::lock_guard lock(mu_);
    auto count = perClient_.find(address);
    return count == perClient_.end() ? 0 : count->second;
  }

  // The connection to close for a new one (of `address` only, when given):
  // the idle one that has waited longest, else the one stalled longest, if
  // it has stalled since `stalledBefore`. It is marked, so that the next
  // call names another one; the mark goes when it has been looked at.
  std::shared_ptr<Session> Victim(const std::string* address, Clock::time_point stalledBefore) {
    std::weak_ptr<Session> chosen;
    {
      std::lock_guard lock(mu_);
      Presence* best = nullptr;
      for (const auto& p : registry_) {
        if (p->evicting.load() || (address != nullptr && p->address != *address)) continue;
        const Room room = p->room.load();
        const Clock::rep progress = p->progress.load();
        if (room == Room::Busy) continue;
        if (room == Room::Moving && progress >= stalledBefore.time_since_epoch().count()) continue;
        if (best == nullptr) {
          best = p.get();
          continue;
        }
        const Room bestRoom = best->room.load();
        if ((room == Room::Idle && bestRoom != Room::Idle) ||
            (room == bestRoom && progress < best->progress.load())) {
          best = p.get();
        }
      }
      if (best == nullptr) return nullptr;
      best->evicting.store(true);
      chosen = best->session;
    }
    // Outside the lock: the last reference may end the session, which
    // leaves the registry itself.
    return chosen.lock();
  }
  // Every idle connection, for a shutdown that closes them all.
  std::vector<std::shared_ptr<Session>> IdleSessions() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Session>> sessions;
    for (const auto& p : registry_) {
      if (p->room.load() != Room::Idle) continue;
      if (auto session = p->session.lock()) sessions.push_back(std::move(session));
    }
    return sessions;
  }

 private:
  std::atomic<size_t> held_{0};
  std::mutex mu_;
  Registry registry_;
  std::unordered_map<std::string, size_t> perClient_;
};

struct Shared {
  ServerOptions options;
  Handler root;
  WorkerPool pool;
  std::string spoolDir;
  Connections connections;
  // Set by Drain: each reply ends its connection, and no connection waits for another request.
  std::atomic<bool> draining{false};

  Shared(ServerOptions o, Handler r)
      : options(std::move(o)), root(std::move(r)),
        pool(std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()))) {
    spoolDir = options.spoolDir;
    if (spoolDir.empty()) {
      std::error_code ec;
      spoolDir = std::filesystem::temp_directory_path(ec).string();
      if (ec || spoolDir.empty()) spoolDir = "/tmp";
    }
  }
};

// No time-out for a zero or negative duration.
Clock::time_point After(Clock::time_point from, Duration d) {
  return d.count() > 0 ? from + d : Clock::time_point::max();
}

// One connection, from accept to close. Everything but the handler runs on
// the connection's I/O thread, one step at a time; a watchdog timer closes
// the connection when the step it is in has waited past its deadline.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Tcp::socket socket, Shared& shared, std::shared_ptr<Presence> presence)
      : socket_(std::move(socket)), shared_(shared), timer_(socket_.get_executor()),
        buffer_(shared.options.maxHeaderBytes + kReadBytes), presence_(std::move(presence)) {
    shared_.connections.Hold();
    if (shared_.options.observer.connectionOpened) shared_.options.observer.connectionOpened();
  }

  ~Session() {
    Unregister();
    CloseFile();
    if (!released_) shared_.connections.Release();
    if (shared_.options.observer.connectionClosed) shared_.options.observer.connectionClosed();
  }

  void Start() {
    boost::system::error_code ec;
    socket_.set_option(Tcp::no_delay(true), ec);
    // sendfile() on this socket must never block the I/O thread.
    socket_.native_non_blocking(true, ec);
    connStart_ = Clock::now();
    deadline_ = After(connStart_, shared_.options.headerTimeout);
    presence_->session = weak_from_this();
    Progress();
    registered_ = shared_.connections.Add(presence_);
    Watch();
    AwaitRequest(true);
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // Closes the connection when it waits for a request or lingers after its
  // last reply (a shutdown closes those; the others finish first).
  void EvictIfIdle() {
    if (phase_ == Phase::Idle || phase_ == Phase::Linger) Close();
  }

  // Makes room for a new connection, unless this one has started on a
  // request or moved bytes meanwhile.
  void EvictForRoom(Clock::time_point stalledBefore) {
    presence_->evicting.store(false);
    if (phase_ == Phase::Closed) return;
    const Room room = presence_->room.load();
    if (room == Room::Idle ||
        (room == Room::Moving && presence_->progress.load() < stalledBefore.time_since_epoch().count())) {
      Close();
    }
  }

 private:
  enum class Phase { Idle, Head, Body, Handler, Write, Linger, Closed };
  // What follows a write.
  enum class Then { FileSlice, Produce, Finish };

  // --- the watchdog ---

  void Watch() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code) { self->OnTimer(); });
  }

  void OnTimer() {
    if (phase_ == Phase::Closed) return;
    if (Clock::now() >= deadline_ && phase_ != Phase::Handler) return Close();
    Watch();
  }

  // A later deadline is taken up when the timer fires; an earlier one wakes
  // it now (the cancelled wait starts again with the new time).
  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t < timer_.expiry()) timer_.expires_at(t);
  }

  // --- standing as a candidate for closing to make room ---

  void SetRoom(Room room) {
    presence_->room.store(room);
    Progress();
  }
  void Progress() { presence_->progress.store(Clock::now().time_since_epoch().count()); }
  void Unregister() {
    if (!registered_) return;
    shared_.connections.Remove(*registered_);
    registered_.reset();
  }

  // --- reading a request ---

  // Waits for the first byte of the next request: the first one within the
  // header time-out of the connection's start, later ones within the idle
  // time-out of the last reply.
  void AwaitRequest(bool first) {
    if (shared_.draining.load()) return Close();
    if (buffer_.size() > 0) return ReadHeader(Clock::now());  // pipelined
    phase_ = Phase::Idle;
    if (!first) SetDeadline(After(Clock::now(), shared_.options.idleTimeout));
    SetRoom(Room::Idle);
    socket_.async_wait(Tcp::socket::wait_read, [self = shared_from_this(), first](beast::error_code ec) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->Close();
      self->ReadHeader(first ? self->connStart_ : Clock::now());
    });
  }

  void ReadHeader(Clock::time_point start) {
    phase_ = Phase::Head;
    SetRoom(Room::Moving);
    SetDeadline(After(start, shared_.options.headerTimeout));
    LimitBuffer(shared_.options.maxHeaderBytes + kReadBytes);
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<std::uint32_t>(shared_.options.maxHeaderBytes));
    headerParser_->body_limit(boost::none);  // the body policy decides, after the head
    bhttp::async_read_header(socket_, buffer_, *headerParser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (self->phase_ == Phase::Closed) return;
                               self->OnHeader(ec);
                             });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        return FailAndClose(431, "431 Request Header Fields Too Large");
      }
      if (IsConnectionEnd(ec)) return Close();
      return FailAndClose(400, "400 Bad Request");
    }
    auto& msg = headerParser_->get();
    req_ = Request{};
    req_.method.assign(msg.method_string());
    req_.target.assign(msg.target());
    for (const auto& field : msg) {
      req_.headers.Add(field.name_string(), field.value());
    }
    req_.requestId = RequestIdFor(req_.headers.Get(kRequestIdHeader));
    BeginExchange();
    if (auto peer = socket_.remote_endpoint(ec); !ec) {
      req_.remoteAddress = AddressText(peer.address());
      const TrustedProxies& proxies = shared_.options.trustedProxies;
      if (!proxies.Empty()) {
        std::vector<std::string_view> forwarded;
        for (const auto& field : req_.headers.Fields()) {
          if (EqualsIgnoreCase(field.first, "X-Forwarded-For")) forwarded.push_back(field.second);
        }
        req_.remoteAddress = proxies.ClientAddress(req_.remoteAddress, forwarded);
      }
    }
    if (!SplitTarget(req_)) return FailAndClose(400, "400 Bad Request");

    http10_ = msg.version() < 11;
    keepAlive_ = msg.keep_alive();
    // HTTP/1.1 requires exactly one Host field.
    size_t hosts = msg.count(bhttp::field::host);
    if ((!http10_ && hosts == 0) || hosts > 1) return FailAndClose(400, "400 Bad Request");
    // Only plain "chunked" framing is understood. Another coding, alone or
    // before chunked, would hand the handler bytes it cannot read (501);
    // chunked together with anything else is malformed framing (400).
    if (msg.count(bhttp::field::transfer_encoding) > 0) {
      switch (ClassifyTransferEncoding(msg)) {
        case TransferCoding::Chunked:
          break;
        case TransferCoding::Unsupported:
          return FailAndClose(501, "Unsupported transfer encoding");
        case TransferCoding::Malformed:
          return FailAndClose(400, "400 Bad Request");
      }
    }

    // A request without a body is screened on the worker, just before its
    // handler: the screen's work stays off this thread, and there is no body
    // to keep out.
    if (headerParser_->is_done()) return Dispatch(true);

    BodyPolicy policy;
    if (shared_.options.screenHead) {
      Response early;
      std::optional<BodyPolicy> admitted;
      try {
        admitted = shared_.options.screenHead(req_, early);
      } catch (...) {
        early = Response{};
        WriteError(early, 500, "500 Internal Server Error");
      }
      if (!admitted) return AnswerHead(std::move(early));
      policy = *admitted;
    }
    auto length = headerParser_->content_length();
    if (length && *length > policy.limit) {
      return FailAndClose(413, "413 Request Entity Too Large");
    }

    auto expect = msg[bhttp::field::expect];
    if (!http10_ && beast::iequals(expect, "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      phase_ = Phase::Write;
      SetDeadline(After(Clock::now(), shared_.options.sendTimeout));
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), policy](beast::error_code ec, size_t) {
                          if (self->phase_ == Phase::Closed) return;
                          if (ec) return self->Close();
                          self->ReadBody(policy);
                        });
      return;
    }
    ReadBody(policy);
  }

  // The screen's own reply. A body still on its way is never read: the
  // connection ends after the reply, draining what the client still sends.
  void AnswerHead(Response res) {
    const bool bodyPending = !headerParser_->is_done();
    headerParser_.reset();
    res_ = std::move(res);
    res_.file.reset();
    if (bodyPending) {
      keepAlive_ = false;
      lingerAfter_ = true;
    }
    headRequest_ = req_.method == "HEAD";
    StampReply();
    plan_ = PlanResponse(res_, {keepAlive_, http10_, headRequest_});
    WriteResponse();
  }

  void ReadBody(const BodyPolicy& policy) {
    // Past the head the buffer holds one read: a chunk line or the trailer
    // fields longer than a head fail the request.
    LimitBuffer(shared_.options.maxHeaderBytes);
    bodyEnd_ = policy.authenticated ? Clock::time_point::max()
                                    : After(Clock::now(), shared_.options.anonymousBodyTimeout);
    SetRoom(policy.authenticated ? Room::Busy : Room::Moving);
    if (policy.spool) {
      int fd = spool_.Create(shared_.spoolDir);
      if (fd < 0) return FailAndClose(500, "500 Internal Server Error");
      CountFile(+1);  // the spool's own descriptor
      CountFile(+1);  // the writer's
      fileParser_.emplace(std::move(*headerParser_));
      headerParser_.reset();
      fileParser_->body_limit(policy.limit);
      fileParser_->on_chunk_header(chunkHeader_);
      beast::file file;
      file.native_handle(fd);
      beast::error_code ec;
      fileParser_->get().body().reset(std::move(file), ec);
      if (ec) return FailAndClose(500, "500 Internal Server Error");
    } else {
      stringParser_.emplace(std::move(*headerParser_));
      headerParser_.reset();
      stringParser_->body_limit(policy.limit);
      stringParser_->on_chunk_header(chunkHeader_);
    }
    ReadBodySome();
  }

  // The body comes in pieces, each within the body time-out of the last,
  // and an anonymous one within its total time-out.
  void ReadBodySome() {
    phase_ = Phase::Body;
    SetDeadline(std::min(bodyEnd_, After(Clock::now(), shared_.options.bodyTimeout)));
    auto next = [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->phase_ == Phase::Closed) return;
      if (n > 0) self->Progress();
      if (ec) return self->OnBody(ec);
      const bool done = self->stringParser_ ? self->stringParser_->is_done() : self->fileParser_->is_done();
      if (!done) return self->ReadBodySome();
      self->OnBody({});
    };
    if (stringParser_) {
      bhttp::async_read_some(socket_, buffer_, *stringParser_, std::move(next));
    } else {
      bhttp::async_read_some(socket_, buffer_, *fileParser_, std::move(next));
    }
  }

  void OnBody(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::body_limit) return FailAndClose(413, "413 Request Entity Too Large");
      // A chunk line or trailer fields that do not fit in the read buffer.
      if (ec == bhttp::error::buffer_overflow) return FailAndClose(431, "431 Request Header Fields Too Large");
      if (IsConnectionEnd(ec)) return Close();
      return FailAndClose(400, "400 Bad Request");
    }
    if (stringParser_) {
      req_.body = std::move(stringParser_->get().body());
      stringParser_.reset();
    } else if (fileParser_) {
      fileParser_->get().body().close();
      DropFileParser();
      req_.bodyFile = spool_.Path();
    }
    Dispatch();
  }

  void Dispatch(bool screen = false) {
    screen_ = screen;
    headerParser_.reset();
    headRequest_ = req_.method == "HEAD";
    phase_ = Phase::Handler;
    SetRoom(Room::Busy);
    SetDeadline(Clock::time_point::max());
    shared_.pool.Post([self = shared_from_this()] { self->RunHandler(); });
  }

  // On a worker thread: the handler, then everything that may block (file
  // open, spool removal) before the connection's I/O thread takes over.
  void RunHandler() {
    res_ = Response{};
    try {
      if (!screen_ || !shared_.options.screenHead || shared_.options.screenHead(req_, res_)) {
        res_ = Response{};
        shared_.root(req_, res_);
      }
    } catch (...) {
      res_ = Response{};
      WriteError(res_, 500, "500 Internal Server Error");
    }
    DropSpool();
    req_.body.clear();
    req_.body.shrink_to_fit();

    if (res_.file && !headRequest_ && res_.status != 304 && res_.status != 204 &&
        res_.file->BodyLength() > 0) {
      fileFd_ = res_.openFile ? ::fcntl(res_.openFile->Fd(), F_DUPFD_CLOEXEC, 0)
                                : ::open(res_.file->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fileFd_ < 0) {
        res_.file.reset();
        WriteError(res_, 500, "500 Internal Server Error");
      } else {
        CountFile(+1);
        // One slice is a multipart reply of one part without texts.
        FileBody& file = *res_.file;
        if (file.parts.empty()) file.parts.push_back({std::string(), file.offset, file.length});
        part_ = 0;
        fileOffset_ = static_cast<off_t>(file.parts[0].offset);
        fileRemain_ = file.parts[0].length;
      }
    }
    if (res_.headers.Get("Connection").value_or("") == "close" || shared_.draining.load()) keepAlive_ = false;
    StampReply();
    plan_ = PlanResponse(res_, {keepAlive_, http10_, headRequest_});
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Closed) return;
      self->WriteResponse();
    });
  }

  // --- writing the reply ---

  void WriteResponse() {
    StartReply();
    std::vector<asio::const_buffer> buffers{asio::buffer(plan_.head)};
    Then then = Then::Finish;
    if (plan_.sendBody && fileFd_ >= 0) {
      buffers.push_back(asio::buffer(res_.file->parts[0].head));
      then = Then::FileSlice;
    } else if (plan_.sendBody && res_.producer) {
      produced_ = 0;
      moreToProduce_ = true;
      producerFailed_ = false;
      then = Then::Produce;
    } else if (plan_.sendBody) {
      buffers.push_back(asio::buffer(res_.body));
    }
    Write(std::move(buffers), then);
  }

  // Writes in pieces, each within the send time-out of the last.
  void Write(std::vector<asio::const_buffer> buffers, Then then) {
    phase_ = Phase::Write;
    SetRoom(Room::Moving);
    outgoing_.emplace(std::move(buffers));
    then_ = then;
    WriteSome();
  }

  void WriteSome() {
    if (beast::buffer_bytes(*outgoing_) == 0) {
      outgoing_.reset();
      if (then_ == Then::FileSlice) return SendFile();
      if (then_ == Then::Produce) return Produce();
      return FinishRequest();
    }
    SetDeadline(ReplyDeadline());
    socket_.async_write_some(*outgoing_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->Close();
      self->sent_ += n;
      self->Sent(n);
      self->outgoing_->consume(n);
      self->WriteSome();
    });
  }

  // Sends the file slices of the reply straight from the file, each after
  // its text, then the closing text.
  void SendFile() {
    uint64_t slice = 0;
    for (;;) {
      if (fileRemain_ == 0) {
        const auto& parts = res_.file->parts;
        if (++part_ < parts.size()) {
          fileOffset_ = static_cast<off_t>(parts[part_].offset);
          fileRemain_ = parts[part_].length;
          return Write({asio::buffer(parts[part_].head)}, Then::FileSlice);
        }
        CloseFile();
        return Write({asio::buffer(res_.file->trailer)}, Then::Finish);
      }
      if (slice >= kFileSliceBytes) {
        // Other connections on this thread get a turn.
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          if (self->phase_ == Phase::Closed) return;
          self->SendFile();
        });
        return;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(fileRemain_, 1u << 20));
      ssize_t n = ::sendfile(socket_.native_handle(), fileFd_, &fileOffset_, want);
      if (n > 0) {
        sent_ += static_cast<uint64_t>(n);
        fileRemain_ -= static_cast<uint64_t>(n);
        slice += static_cast<uint64_t>(n);
        Sent(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetDeadline(ReplyDeadline());
        socket_.async_wait(Tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (self->phase_ == Phase::Closed) return;
          if (ec) return self->Close();
          self->SendFile();
        });
        return;
      }
      // The file shrank or the peer went away: the promised length cannot be
      // kept, so the connection ends.
      return Close();
    }
  }

  // Asks the producer for the next piece on a worker (it may block), then
  // writes it here; the piece's buffer is reused, so a reply holds one piece
  // at a time. No deadline runs while the piece is made, as for a handler.
  void Produce() {
    if (!moreToProduce_) {
      piece_ = std::string();
      // Fewer bytes than the head promised: the client must not take the
      // reply for whole.
      if (produced_ != plan_.bodyLength) return Close();
      return FinishRequest();
    }
    phase_ = Phase::Handler;
    SetRoom(Room::Busy);
    SetDeadline(Clock::time_point::max());
    shared_.pool.Post([self = shared_from_this()] {
      bool more = false;
      try {
        self->piece_.clear();
        more = self->res_.producer->Next(self->piece_);
      } catch (...) {
        // Nothing better can be sent once the head is out: the connection ends.
        self->piece_.clear();
        self->producerFailed_ = true;
      }
      asio::post(self->socket_.get_executor(), [self, more] {
        if (self->phase_ == Phase::Closed) return;
        self->moreToProduce_ = more;
        self->produced_ += self->piece_.size();
        if (self->producerFailed_ || self->produced_ > self->plan_.bodyLength) return self->Close();
        if (self->piece_.empty()) return self->Produce();
        self->Write({asio::buffer(self->piece_)}, Then::Produce);
      });
    });
  }

  void FinishRequest() {
    EndExchange(true);
    res_ = Response{};
    req_ = Request{};
    if (!keepAlive_) {
      beast::error_code ec;
      socket_.shutdown(Tcp::socket::shutdown_send, ec);
      if (lingerAfter_) return Linger();
      return Close();
    }
    // Idle connections keep little memory.
    if (buffer_.size() == 0 && buffer_.capacity() > 8192) buffer_.shrink_to_fit();
    AwaitRequest(false);
  }

  // Replies with a plain-text error and ends the connection; no handler runs.
  void FailAndClose(int status, std::string_view text) {
    DropSpool();
    headerParser_.reset();
    stringParser_.reset();
    DropFileParser();
    res_ = Response{};
    WriteError(res_, status, text);
    keepAlive_ = false;
    lingerAfter_ = true;
    // A head that could not be read starts its exchange here.
    if (!exchangeOpen_) {
      req_ = Request{};
      BeginExchange();
    }
    if (req_.requestId.empty()) req_.requestId = NewRequestId();
    StampReply();
    plan_ = PlanResponse(res_, {false, false, false});
    StartReply();
    Write({asio::buffer(plan_.head), asio::buffer(res_.body)}, Then::Finish);
  }

  // --- the reply's pace ---

  void StartReply() {
    replyStart_ = Clock::now();
    replySent_ = 0;
  }

  void Sent(size_t n) {
    replySent_ += n;
    Progress();
  }

  // Each wait for the client to take more is within the send time-out; past
  // it, the reply must also have averaged the minimum rate since its start.
  Clock::time_point ReplyDeadline() const {
    const Clock::time_point next = After(Clock::now(), shared_.options.sendTimeout);
    const uint64_t rate = shared_.options.minSendRate;
    if (rate == 0 || shared_.options.sendTimeout.count() <= 0) return next;
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(replySent_) / static_cast<double>(rate)));
    return std::min(next, replyStart_ + shared_.options.sendTimeout + earned);
  }

  // What the client still sends after the last reply is read and dropped, so
  // that closing does not reset the connection before the client has read
  // the reply; for a while only, and this connection is among the first to
  // go when descriptors run short.
  void Linger() {
    phase_ = Phase::Linger;
    SetRoom(Room::Idle);
    lingerEnd_ = After(Clock::now(), shared_.options.lingerTime);
    buffer_.clear();
    buffer_.shrink_to_fit();
    DrainSome();
  }

  void DrainSome() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 16384>>();
    SetDeadline(std::min(lingerEnd_, After(Clock::now(), shared_.options.lingerTimeout)));
    socket_.async_read_some(asio::buffer(*drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->Close();
      self->DrainSome();
    });
  }

  void Close() {
    if (phase_ == Phase::Closed) return;
    EndExchange(false);
    phase_ = Phase::Closed;
    Unregister();
    timer_.cancel();
    beast::error_code ec;
    socket_.close(ec);
    if (!released_) {
      released_ = true;
      shared_.connections.Release();
    }
    headerParser_.reset();
    stringParser_.reset();
    DropFileParser();
    DropSpool();
    CloseFile();
  }

  // --- what the observer learns ---

  void BeginExchange() {
    exchangeOpen_ = true;
    replied_ = false;
    sent_ = 0;
    exchangeStart_ = Clock::now();
    if (shared_.options.observer.exchangeStarted) shared_.options.observer.exchangeStarted();
  }

  // Every reply names its request; the reply is final from here on.
  void StampReply() {
    res_.headers.Set(kRequestIdHeader, req_.requestId);
    replied_ = true;
  }

  void EndExchange(bool complete) {
    if (!exchangeOpen_) return;
    exchangeOpen_ = false;
    const auto& finished = shared_.options.observer.exchangeFinished;
    if (!finished) return;
    Exchange x;
    x.requestId = req_.requestId;
    x.method = req_.method;
    x.route = req_.route;
    x.rawPath = req_.rawPath;
    x.rawQuery = req_.rawQuery;
    x.client = req_.remoteAddress;
    x.user = req_.user;
    x.status = replied_ ? res_.status : 0;
    x.complete = complete;
    x.bytes = sent_ > plan_.head.size() && replied_ ? sent_ - plan_.head.size() : 0;
    x.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - exchangeStart_);
    finished(x);
  }

  // --- descriptors held besides the socket ---

  void CountFile(int delta) {
    if (delta > 0) {
      shared_.connections.Hold();
    } else {
      shared_.connections.Release();
    }
  }

  void DropSpool() {
    if (!spool_.Open()) return;
    spool_.Remove();
    CountFile(-1);
  }

  void CloseFile() {
    if (fileFd_ < 0) return;
    ::close(fileFd_);
    fileFd_ = -1;
    CountFile(-1);
  }

  // The file parser holds the spool file open.
  void DropFileParser() {
    if (!fileParser_) return;
    fileParser_.reset();
    CountFile(-1);
  }

  // The read buffer's maximum, never below what it already holds.
  void LimitBuffer(size_t bytes) { buffer_.max_size(std::max(bytes, buffer_.size())); }

  static bool IsConnectionEnd(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::bad_descriptor;
  }

  Tcp::socket socket_;
  Shared& shared_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point connStart_;
  Phase phase_ = Phase::Idle;
  bool released_ = false;

  beast::flat_buffer buffer_;
  std::shared_ptr<Presence> presence_;
  std::optional<Connections::Registry::iterator> registered_;
  Clock::time_point bodyEnd_ = Clock::time_point::max();
  Clock::time_point replyStart_;
  uint64_t replySent_ = 0;
  // Skips a chunk's extensions up to their limit; the parsers keep a
  // reference to it.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeader_ =
      [](std::uint64_t, beast::string_view extensions, beast::error_code& ec) {
        if (extensions.size() > kMaxChunkExtensionBytes) ec = bhttp::error::bad_chunk_extension;
      };
  std::optional<bhttp::request_parser<bhttp::empty_body>> headerParser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> stringParser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> fileParser_;
  SpoolFile spool_;
  Request req_;
  Response res_;
  ResponsePlan plan_;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool headRequest_ = false;
  bool lingerAfter_ = false;
  bool screen_ = false;  // the screen is still to run, on the worker

  bool exchangeOpen_ = false;  // started and not yet told finished
  bool replied_ = false;       // res_ holds the reply being sent
  uint64_t sent_ = 0;          // bytes of the reply written so far
  Clock::time_point exchangeStart_;

  std::optional<beast::buffers_suffix<std::vector<asio::const_buffer>>> outgoing_;
  Then then_ = Then::Finish;
  int fileFd_ = -1;
  // A produced body: the piece being written, and the bytes produced so far.
  std::string piece_;
  uint64_t produced_ = 0;
  bool moreToProduce_ = true;
  bool producerFailed_ = false;
  size_t part_ = 0;
  off_t fileOffset_ = 0;
  uint64_t fileRemain_ = 0;

  Clock::time_point lingerEnd_;
  std::unique_ptr<std::array<char, 16384>> drain_;
};

// The connection cap: the option, or the descriptor limit less a reserve for
// the files handlers open (data files, their temporary copies, uploads).
size_t ConnectionCap(const ServerOptions& options) {
  if (options.maxConnections > 0) return options.maxConnections;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const size_t limit = static_cast<size_t>(rl.rlim_cur);
  const size_t reserve = std::max<size_t>(64, limit / 8);
  return limit > 2 * reserve ? limit - reserve : limit / 2;
}

// Closes a connection that the server has no room for, telling the client
// so if its socket takes the bytes at once.
void RefuseBusy(Tcp::socket& socket) {
  Response res;
  WriteError(res, 503, "503 Service Unavailable");
  res.headers.Set(kRequestIdHeader, NewRequestId());
  ResponsePlan plan = PlanResponse(res, {false, false, false});
  std::string bytes = plan.head + res.body;
  [[maybe_unused]] ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  beast::error_code ec;
  socket.shutdown(Tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// "host:port", ":port" or "[v6]:port"; an empty host means every local address.
struct ListenAddress {
  std::string host;
  std::string port;
};

Result<ListenAddress> SplitHostPort(const std::string& address) {
  auto missingPort = [&] { return Error{"address " + address + ": missing port in address"}; };
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return Error{"address " + address + ": missing ']' in address"};
    if (close + 1 >= address.size() || address[close + 1] != ':') return missingPort();
    return ListenAddress{address.substr(1, close - 1), address.substr(close + 2)};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return missingPort();
  if (address.find(':') != colon) return Error{"address " + address + ": too many colons in address"};
  return ListenAddress{address.substr(0, colon), address.substr(colon + 1)};
}

Result<uint16_t> ResolvePort(const std::string& text) {
  if (text.empty()) return uint16_t{0};
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long v = 0;
    auto [p, err] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (err != std::errc() || v > 65535) return Error{"address " + text + ": invalid port"};
    return static_cast<uint16_t>(v);
  }
  // A service name such as "http".
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error{"lookup tcp/" + text + ": unknown port"};
}

void RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

struct Server::Impl {
  Shared shared;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<Tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  std::vector<std::thread> threads;
  std::atomic<size_t> nextContext{0};
  uint16_t port = 0;
  bool listening = false;
  bool started = false;

  Impl(ServerOptions options, Handler root) : shared(std::move(options), std::move(root)) {
    size_t n = shared.options.ioThreads;
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < n; ++i) {
      // One thread per context: a connection's handlers never run in parallel.
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // A context makes its epoll and timer descriptors on first use; make
      // them now, or the first connection handed to it while descriptors
      // run out would fail in the accept loop.
      Tcp::socket probe(*contexts.back());
    }
  }

  Status Listen() {
    if (listening) return {};
    // A peer that vanishes mid-send must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();
    const std::string& address = shared.options.address;
    auto fail = [&](const std::string& what) { return Error{"listen tcp " + address + ": " + what}; };

    auto hp = SplitHostPort(address);
    if (!hp) return Error{"listen tcp: " + hp.error().message};
    auto port = ResolvePort(hp->port);
    if (!port) return Error{"listen tcp: " + port.error().message};

    std::vector<Tcp::endpoint> candidates;
    if (hp->host.empty()) {
      candidates.emplace_back(asio::ip::address_v6::any(), *port);
      candidates.emplace_back(asio::ip::address_v4::any(), *port);
    } else {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(hp->host, ec);
      if (!ec) {
        candidates.emplace_back(addr, *port);
      } else {
        Tcp::resolver resolver(*contexts[0]);
        auto results = resolver.resolve(hp->host, "", ec);
        if (ec) return Error{"listen tcp: lookup " + hp->host + ": " + SysText(ec)};
        for (const auto& r : results) candidates.emplace_back(r.endpoint().address(), *port);
      }
    }

    std::string lastError = "no usable address";
    for (const auto& ep : candidates) {
      Tcp::acceptor acc(*contexts[0]);
      boost::system::error_code ec;
      acc.open(ep.protocol(), ec);
      if (ec) {
        lastError = "socket: " + SysText(ec);
        continue;  // e.g. no IPv6 on this machine: try IPv4
      }
      if (ep.address().is_v6() && ep.address().is_unspecified()) {
        acc.set_option(asio::ip::v6_only(false), ec);
      }
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      acc.bind(ep, ec);
      if (ec) return fail("bind: " + SysText(ec));
      acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail("listen: " + SysText(ec));
      this->port = acc.local_endpoint(ec).port();
      acceptor.emplace(std::move(acc));
      listening = true;
      return {};
    }
    return fail(lastError);
  }

  // At the cap a new connection takes the place of the oldest idle one, or
  // of the one stalled longest; with neither it is refused, so that the
  // descriptors left stay for the connections being served. The same holds
  // among the connections of one client address at its own limit.
  void Admit(Tcp::socket socket) {
    try {
      auto presence = Present(socket);
      const size_t perClient = shared.options.maxConnectionsPerClient;
      if (presence->perClient && perClient > 0 && shared.connections.FromAddress(presence->address) >= perClient &&
          !EvictOne(&presence->address)) {
        return RefuseBusy(socket);
      }
      if (shared.connections.Held() >= ConnectionCap(shared.options) && !EvictOne(nullptr)) {
        return RefuseBusy(socket);
      }
      std::make_shared<Session>(std::move(socket), shared, std::move(presence))->Start();
    } catch (...) {
      // Out of memory for this one connection: it is dropped, the listener
      // carries on.
    }
  }

  // The new connection's peer, and whether the per-client limit counts it.
  std::shared_ptr<Presence> Present(const Tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return std::make_shared<Presence>(std::string(), false);
    std::string address = AddressText(peer.address());
    bool loopback = peer.address().is_loopback();
    if (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()) {
      loopback = peer.address().to_v6().to_v4().is_loopback();
    }
    const bool limited = (shared.options.limitLoopback || !loopback) && !shared.options.trustedProxies.Trusts(address);
    return std::make_shared<Presence>(std::move(address), limited);
  }

  bool EvictOne(const std::string* address) {
    const Clock::time_point stalledBefore = Clock::now() - shared.options.stalledAfter;
    std::shared_ptr<Session> victim = shared.connections.Victim(address, stalledBefore);
    if (!victim) return false;
    asio::post(victim->Executor(), [victim, stalledBefore] { victim->EvictForRoom(stalledBefore); });
    return true;
  }

  void Accept() {
    auto& ctx = *contexts[nextContext++ % contexts.size()];
    acceptor->async_accept(ctx, [this](boost::system::error_code ec, Tcp::socket socket) {
      if (!ec) {
        acceptBackoff = std::chrono::milliseconds(0);
        Admit(std::move(socket));
        return Accept();
      }
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        // Out of descriptors: close an idle connection, wait a little for
        // connections to end, then accept again. The listener itself stays.
        EvictOne(nullptr);
        acceptBackoff = acceptBackoff.count() == 0 ? std::chrono::milliseconds(5)
                                                   : std::min(acceptBackoff * 2,
                                                              std::chrono::milliseconds(1000));
        acceptRetry.emplace(*contexts[0]);
        acceptRetry->expires_after(acceptBackoff);
        acceptRetry->async_wait([this](boost::system::error_code wec) {
          if (!wec) Accept();
        });
        return;
      }
      Accept();  // the client gave up during the handshake, and the like
    });
  }

  Status Start() {
    if (started) return {};
    if (auto st = Listen(); !st) return st;
    started = true;
    for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
    asio::post(*contexts[0], [this] { Accept(); });
    for (auto& c : contexts) {
      threads.emplace_back([ctx = c.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (...) {
            // A throwing completion handler must not take the server down.
          }
        }
      });
    }
    return {};
  }

  bool Drain(Duration grace) {
    if (!started) return true;
    shared.draining = true;
    asio::post(*contexts[0], [this] {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
      if (acceptRetry) acceptRetry->cancel();
    });
    const auto end = Clock::now() + grace;
    for (;;) {
      // Connections that finish a reply close themselves; those waiting for
      // a request (or lingering after a last reply) are closed here.
      for (auto& idle : shared.connections.IdleSessions()) {
        asio::post(idle->Executor(), [idle] { idle->EvictIfIdle(); });
      }
      if (shared.connections.Held() == 0) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Stop() {
    if (started) {
      asio::post(*contexts[0], [this] {
        boost::system::error_code ec;
        if (acceptor) acceptor->close(ec);
        if (acceptRetry) acceptRetry->cancel();
      });
      guards.clear();
      for (auto& c : contexts) c->stop();
      for (auto& t : threads) t.join();
      threads.clear();
      started = false;
    }
    shared.pool.Shutdown();
    acceptRetry.reset();
    acceptor.reset();
    listening = false;
  }
};

Server::Server(ServerOptions options, Handler root)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(root))) {}

Server::~Server() {
  if (impl_) impl_->Stop();
}

Status Server::Listen() { return impl_->Listen(); }
uint16_t Server::Port() const { return impl_->port; }
Status Server::Start() { return impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
bool Server::Drain(std::chrono::milliseconds grace) { return impl_->Drain(grace); }

Status Serve(const ServerOptions& options, Handler root) {
  // Lives until the process ends: there is no orderly shutdown.
  auto* server = new Server(options, std::move(root));
  if (auto st = server->Start(); !st) {
    delete server;
    return st;
  }
  for (;;) ::pause();
}

}  // namespace crm::http
