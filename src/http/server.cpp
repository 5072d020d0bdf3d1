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
#include <vector>

#include "http/request_id.hpp"
#include "http/response.hpp"
#include "http/wire.hpp"
#include "http/worker_pool.hpp"

namespace crm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

// Bytes sent from a file before other connections get a turn.
constexpr uint64_t kFileSliceBytes = 4ull << 20;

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

// A temporary file holding a spooled request body; deleted when the request
// is finished, whatever happened to it.
class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile() { Remove(); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Creates the file; returns its open descriptor or -1.
  int Create(const std::string& dir) {
    Remove();
    std::string tmpl = (std::filesystem::path(dir) / "crm-body-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) path_ = std::move(tmpl);
    return fd;
  }
  const std::string& Path() const { return path_; }
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

using Clock = std::chrono::steady_clock;
using Duration = ServerOptions::Duration;

class Session;

// The descriptors that connections hold, and the connections that could be
// closed to make room: those waiting for a request or draining after their
// last reply, oldest first.
class Connections {
 public:
  using IdleList = std::list<std::weak_ptr<Session>>;

  void Hold() { held_.fetch_add(1, std::memory_order_relaxed); }
  void Release() { held_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

  IdleList::iterator AddIdle(std::weak_ptr<Session> session) {
    std::lock_guard lock(mu_);
    return idle_.insert(idle_.end(), std::move(session));
  }
  void RemoveIdle(IdleList::iterator it) {
    std::lock_guard lock(mu_);
    idle_.erase(it);
  }
  // The idle connection that has waited longest; it moves to the back so
  // that the next call names another one. It leaves the list itself when it
  // closes.
  std::shared_ptr<Session> OldestIdle() {
    std::lock_guard lock(mu_);
    for (size_t n = idle_.size(); n > 0; --n) {
      auto it = idle_.begin();
      idle_.splice(idle_.end(), idle_, it);
      if (auto session = it->lock()) return session;
    }
    return nullptr;
  }

 private:
  std::atomic<size_t> held_{0};
  std::mutex mu_;
  IdleList idle_;
};

struct Shared {
  ServerOptions options;
  Handler root;
  WorkerPool pool;
  std::string spoolDir;
  Connections connections;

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
  Session(Tcp::socket socket, Shared& shared)
      : socket_(std::move(socket)), shared_(shared), timer_(socket_.get_executor()) {
    shared_.connections.Hold();
    if (shared_.options.observer.connectionOpened) shared_.options.observer.connectionOpened();
  }

  ~Session() {
    ListIdle(false);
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
    Watch();
    AwaitRequest(true);
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  // Makes room for a new connection, unless this one has started on a
  // request meanwhile.
  void EvictIfIdle() {
    if (phase_ == Phase::Idle || phase_ == Phase::Linger) Close();
  }

 private:
  enum class Phase { Idle, Head, Body, Handler, Write, Linger, Closed };
  // What follows a write.
  enum class Then { FileSlice, Finish };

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

  void ListIdle(bool idle) {
    if (idle && !idleEntry_) {
      idleEntry_ = shared_.connections.AddIdle(weak_from_this());
    } else if (!idle && idleEntry_) {
      shared_.connections.RemoveIdle(*idleEntry_);
      idleEntry_.reset();
    }
  }

  // --- reading a request ---

  // Waits for the first byte of the next request: the first one within the
  // header time-out of the connection's start, later ones within the idle
  // time-out of the last reply.
  void AwaitRequest(bool first) {
    if (buffer_.size() > 0) return ReadHeader(Clock::now());  // pipelined
    phase_ = Phase::Idle;
    if (!first) SetDeadline(After(Clock::now(), shared_.options.idleTimeout));
    ListIdle(true);
    socket_.async_wait(Tcp::socket::wait_read, [self = shared_from_this(), first](beast::error_code ec) {
      if (self->phase_ == Phase::Closed) return;
      self->ListIdle(false);
      if (ec) return self->Close();
      self->ReadHeader(first ? self->connStart_ : Clock::now());
    });
  }

  void ReadHeader(Clock::time_point start) {
    phase_ = Phase::Head;
    SetDeadline(After(start, shared_.options.headerTimeout));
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
    if (policy.spool) {
      int fd = spool_.Create(shared_.spoolDir);
      if (fd < 0) return FailAndClose(500, "500 Internal Server Error");
      CountFile(+1);
      fileParser_.emplace(std::move(*headerParser_));
      headerParser_.reset();
      fileParser_->body_limit(policy.limit);
      beast::file file;
      file.native_handle(fd);
      beast::error_code ec;
      fileParser_->get().body().reset(std::move(file), ec);
      if (ec) return FailAndClose(500, "500 Internal Server Error");
    } else {
      stringParser_.emplace(std::move(*headerParser_));
      headerParser_.reset();
      stringParser_->body_limit(policy.limit);
    }
    ReadBodySome();
  }

  // The body comes in pieces, each within the body time-out of the last.
  void ReadBodySome() {
    phase_ = Phase::Body;
    SetDeadline(After(Clock::now(), shared_.options.bodyTimeout));
    auto next = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->phase_ == Phase::Closed) return;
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
    spool_.Remove();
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
    if (res_.headers.Get("Connection").value_or("") == "close") keepAlive_ = false;
    StampReply();
    plan_ = PlanResponse(res_, {keepAlive_, http10_, headRequest_});
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Closed) return;
      self->WriteResponse();
    });
  }

  // --- writing the reply ---

  void WriteResponse() {
    std::vector<asio::const_buffer> buffers{asio::buffer(plan_.head)};
    Then then = Then::Finish;
    if (plan_.sendBody && fileFd_ >= 0) {
      buffers.push_back(asio::buffer(res_.file->parts[0].head));
      then = Then::FileSlice;
    } else if (plan_.sendBody) {
      buffers.push_back(asio::buffer(res_.body));
    }
    Write(std::move(buffers), then);
  }

  // Writes in pieces, each within the send time-out of the last.
  void Write(std::vector<asio::const_buffer> buffers, Then then) {
    phase_ = Phase::Write;
    outgoing_.emplace(std::move(buffers));
    then_ = then;
    WriteSome();
  }

  void WriteSome() {
    if (beast::buffer_bytes(*outgoing_) == 0) {
      outgoing_.reset();
      if (then_ == Then::FileSlice) return SendFile();
      return FinishRequest();
    }
    SetDeadline(After(Clock::now(), shared_.options.sendTimeout));
    socket_.async_write_some(*outgoing_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (self->phase_ == Phase::Closed) return;
      if (ec) return self->Close();
      self->sent_ += n;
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
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetDeadline(After(Clock::now(), shared_.options.sendTimeout));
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
    spool_.Remove();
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
    Write({asio::buffer(plan_.head), asio::buffer(res_.body)}, Then::Finish);
  }

  // What the client still sends after the last reply is read and dropped, so
  // that closing does not reset the connection before the client has read
  // the reply; for a while only, and this connection is among the first to
  // go when descriptors run short.
  void Linger() {
    phase_ = Phase::Linger;
    ListIdle(true);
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
    ListIdle(false);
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
    spool_.Remove();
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
  std::optional<Connections::IdleList::iterator> idleEntry_;
  bool released_ = false;

  beast::flat_buffer buffer_;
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

  // At the cap a new connection takes the place of the oldest idle one; with
  // none idle it is refused, so that the descriptors left stay for the
  // connections being served.
  void Admit(Tcp::socket socket) {
    if (shared.connections.Held() >= ConnectionCap(shared.options) && !EvictOne()) {
      return RefuseBusy(socket);
    }
    try {
      std::make_shared<Session>(std::move(socket), shared)->Start();
    } catch (...) {
      // Out of memory for this one connection: it is dropped, the listener
      // carries on.
    }
  }

  bool EvictOne() {
    std::shared_ptr<Session> idle = shared.connections.OldestIdle();
    if (!idle) return false;
    asio::post(idle->Executor(), [idle] { idle->EvictIfIdle(); });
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
        EvictOne();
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
