#include "http/server.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "local_server.hpp"

namespace crm::http {
namespace {

namespace fs = std::filesystem;
using crm::test::HttpClient;
using crm::test::HttpResponse;
using testing::LocalServer;

HttpResponse Exchange(const LocalServer& server, std::string_view raw) {
  HttpClient client = server.Client();
  EXPECT_TRUE(client.SendRaw(raw));
  return client.ReadResponse();
}

// Echoes what it was given and counts its calls.
struct Echo {
  std::atomic<int> calls{0};
  Handler MakeHandler() {
    return [this](Request& req, Response& res) {
      ++calls;
      std::string text = req.method + " " + req.path + " body=" + req.body;
      if (req.BodyInFile()) {
        std::ifstream in(req.bodyFile, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text += "file=" + ss.str();
      }
      WriteJson(res, 200, text);
    };
  }
};

TEST(Server, RequestFields) {
  Request seen;
  LocalServer server([&](Request& req, Response& res) {
    seen = req;
    WriteEmpty(res);
  });
  auto r = Exchange(server,
                    "get /a%20b/c%3Fd?x=1&y=%zz HTTP/1.1\r\nHost: h\r\nX-A:  first \r\nx-a: second\r\n"
                    "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen.method, "get");
  EXPECT_EQ(seen.target, "/a%20b/c%3Fd?x=1&y=%zz");
  EXPECT_EQ(seen.path, "/a b/c?d");
  EXPECT_EQ(seen.rawPath, "/a%20b/c%3Fd");
  EXPECT_EQ(seen.rawQuery, "x=1&y=%zz");
  EXPECT_EQ(seen.headers.Get("X-A").value_or(""), "first");
  EXPECT_EQ(seen.body, "abc");
  EXPECT_FALSE(seen.BodyInFile());

  r = Exchange(server, "GET http://example.com/p/q?z HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(seen.path, "/p/q");
  EXPECT_EQ(seen.rawQuery, "z");
}

TEST(Server, MalformedRequestsAre400AndClose) {
  Echo echo;
  LocalServer server(echo.MakeHandler());
  const std::string big(70 * 1024, 'a');
  struct Case {
    const char* what;
    std::string raw;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target not a path", "GET nonsense HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400},
      {"Content-Length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked and Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"coding before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nnull\r\n0\r\n\r\n", 400},
      {"coding in a second field", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9437184\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    auto r = Exchange(server, c.raw);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.Header("Connection").value_or(""), "close") << c.what;
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.what;
  }
  EXPECT_EQ(echo.calls.load(), 0);
}

TEST(Server, BodyPolicyLimitsAndSpools) {
  Echo echo;
  std::vector<std::string> asked;
  std::mutex mu;
  std::string tmpl = (fs::temp_directory_path() / "crm-spool-test-XXXXXX").string();
  const fs::path spoolDir = ::mkdtemp(tmpl.data());
  ServerOptions options;
  options.spoolDir = spoolDir.string();
  options.screenHead = [&](Request& head, Response&) -> std::optional<BodyPolicy> {
    std::lock_guard lock(mu);
    asked.push_back(head.method + " " + head.path);
    const std::string_view path = head.path;
    BodyPolicy p;
    if (path == "/small") p.limit = 10;
    if (path == "/spool") {
      p.limit = 1 << 20;
      p.spool = true;
    }
    return p;
  };
  std::string spooledPath;
  LocalServer server(
      [&](Request& req, Response& res) {
        if (req.BodyInFile()) spooledPath = req.bodyFile;
        echo.MakeHandler()(req, res);
      },
      options);
  struct Case {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"POST /sm%61ll HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200, "POST /small body=0123456789\n"},
      {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789a", 413, ""},
      {"POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n",
       413, ""},
      {"POST /spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "POST /spool body=file=abcde\n"},
      {"POST /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413, ""},
  };
  const int before = echo.calls.load();
  int served = 0;
  for (const auto& c : cases) {
    auto r = Exchange(server, c.raw);
    EXPECT_EQ(r.status, c.status) << c.raw.substr(0, 40);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
      ++served;
    }
  }
  EXPECT_EQ(echo.calls.load() - before, served);  // refused bodies reach no handler
  EXPECT_EQ(asked.front(), "POST /small");        // the policy sees the decoded path

  // A large spooled body arrives whole, and its file is gone once answered.
  std::string big(700 * 1024, 'z');
  HttpClient client = server.Client();
  auto r = client.Request("POST", "/spool", {}, big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /spool body=file=" + big + "\n");
  EXPECT_FALSE(spooledPath.empty());
  EXPECT_FALSE(fs::exists(spooledPath));
  // Refused and cut-off uploads leave nothing behind either.
  HttpClient cut = server.Client();
  ASSERT_TRUE(cut.SendRaw("POST /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\npartial"));
  cut.Close();
  EXPECT_EQ(client.Request("GET", "/sync").status, 200);  // the server has moved on
  for (int i = 0; i < 100 && !fs::is_empty(spoolDir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::is_empty(spoolDir));
  fs::remove_all(spoolDir);
}

TEST(Server, KeepAliveAndConnectionClose) {
  LocalServer server([](Request& req, Response& res) {
    if (req.path == "/bye") res.headers.Set("Connection", "close");
    WriteJson(res, 200, "\"" + req.path + "\"");
  });
  HttpClient client = server.Client();
  for (int i = 0; i < 3; ++i) {
    auto r = client.Request("GET", "/n" + std::to_string(i));
    EXPECT_EQ(r.body, "\"/n" + std::to_string(i) + "\"\n");
    EXPECT_FALSE(r.closed);
  }
  // Two requests in one write are answered in order.
  ASSERT_TRUE(client.SendRaw("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().body, "\"/p1\"\n");
  EXPECT_EQ(client.ReadResponse().body, "\"/p2\"\n");

  auto r = client.Request("GET", "/x", {{"Connection", "close"}});
  EXPECT_EQ(r.Header("Connection").value_or(""), "close");
  EXPECT_TRUE(r.closed);

  r = server.Client().Request("GET", "/bye");
  EXPECT_TRUE(r.closed);

  r = Exchange(server, "GET /old HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.closed);

  HttpClient old = server.Client();
  ASSERT_TRUE(old.SendRaw("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = old.ReadResponse();
  EXPECT_EQ(r.Header("Connection").value_or(""), "keep-alive");
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.version, "HTTP/1.1");
}

TEST(Server, ResponseFraming) {
  LocalServer server([](Request& req, Response& res) {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/204") {
      res.status = 204;
      return;
    }
    if (req.path == "/empty") return WriteEmpty(res);
    res.headers.Set("Content-Length", "999");
    res.headers.Set("Transfer-Encoding", "chunked");
    res.headers.Set("X-Split", "a\r\nInjected: yes");
    res.body = "abc";
  });
  HttpClient client = server.Client();
  auto r = client.Request("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.HeaderValues("Content-Length"), std::vector<std::string>{"3"});
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.HasHeader("Injected"));
  EXPECT_EQ(r.body, "abc");
  EXPECT_TRUE(r.HasHeader("Date"));

  auto head = client.Request("HEAD", "/");
  EXPECT_EQ(head.Header("Content-Length").value_or(""), "3");
  EXPECT_EQ(head.body, "");
  r = client.Request("GET", "/204");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  r = client.Request("PUT", "/empty");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "0");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  r = client.Request("GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
  EXPECT_EQ(client.Request("GET", "/").status, 200);  // the connection lives on
}

TEST(Server, ExpectContinue) {
  ServerOptions options;
  options.screenHead = [](Request&, Response&) { return std::optional<BodyPolicy>(BodyPolicy{5, false}); };
  Echo echo;
  LocalServer server(echo.MakeHandler(), options);
  HttpClient client = server.Client();
  ASSERT_TRUE(client.SendRaw("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 100);
  ASSERT_TRUE(client.SendRaw("hello"));
  EXPECT_EQ(client.ReadResponse().body, "POST /e body=hello\n");
  // Too large: refused at once, without inviting the body.
  ASSERT_TRUE(client.SendRaw("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 413);
}

TEST(Server, BlockedHandlersDoNotDelayOthers) {
  // Many more blocked handlers than the pool starts with; each waits until
  // the fast request has been answered.
  constexpr int kBlocked = 20;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int blocked = 0;
  LocalServer server([&](Request& req, Response& res) {
    if (req.path == "/slow") {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
      WriteJson(res, 200, released ? "\"released\"" : "\"gave up\"");
      return;
    }
    WriteJson(res, 200, "\"fast\"");
  });
  std::vector<std::future<HttpResponse>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return server.Client().Request("GET", "/slow"); }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocked == kBlocked; }))
        << "only " << blocked << " handlers ran at once";
  }
  auto fast = server.Get("/fast");
  EXPECT_EQ(fast.body, "\"fast\"\n");
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "\"released\"\n");
}

TEST(Server, ThousandIdleConnectionsDoNotBlockService) {
  LocalServer server([](Request&, Response& res) { WriteJson(res, 200, "1"); });
  std::vector<HttpClient> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(server.Client());
    ASSERT_TRUE(idle.back().Connect()) << i;
  }
  // A few idle ones sent half a request and stopped.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(idle[i].SendRaw("GET / HTTP/1.1\r\nHo"));
  EXPECT_EQ(server.Get("/").status, 200);
  EXPECT_EQ(idle[999].Request("GET", "/").status, 200);
}

// The screen refuses "/guarded" paths unless "X-Key: open" is sent, and
// records the heads it saw.
struct Guard {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions Options() {
    ServerOptions options;
    options.screenHead = [this](Request& head, Response& res) -> std::optional<BodyPolicy> {
      {
        std::lock_guard lock(mu);
        seen.push_back(head.method + " " + head.path + " " + std::string(head.headers.Get("X-Key").value_or("-")));
      }
      if (head.path == "/throw") throw std::runtime_error("screen failed");
      if (!head.path.starts_with("/guarded") || head.headers.Get("X-Key").value_or("") == "open") return BodyPolicy{};
      res.headers.Set("X-Refused", "yes");
      WriteError(res, 401, "no key");
      return std::nullopt;
    };
    return options;
  }
};

TEST(Server, ScreenAnswersBeforeTheBodyIsRead) {
  Echo echo;
  Guard guard;
  LocalServer server(echo.MakeHandler(), guard.Options());
  struct Case {
    const char* what;
    std::string raw;  // a head whose body never comes (unless stated)
    int status;
    bool closes;      // a body was announced: the connection ends after the reply
  } cases[] = {
      {"announced body", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 401, true},
      {"part of the body sent", "PUT /guarded/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 401, true},
      {"chunked body", "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffff\r\nab", 401, true},
      {"asks to continue", "POST /guarded HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 401,
       true},
      {"over the body limit too", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 401, true},
      {"screen throws", "POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 500, true},
      // No body on its way: refused all the same, and the connection goes on.
      {"no body", "GET /guarded HTTP/1.1\r\nHost: x\r\n\r\n", 401, false},
      {"an empty body", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 401, false},
  };
  for (const auto& c : cases) {
    HttpClient client = server.Client();
    // The answer must come without the body: a server waiting for it would
    // make this read time out.
    client.SetTimeout(std::chrono::milliseconds(3000));
    ASSERT_TRUE(client.SendRaw(c.raw)) << c.what;
    HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.error;  // never 100 first
    EXPECT_EQ(r.Header("Connection").value_or(""), c.closes ? "close" : "") << c.what;
    EXPECT_EQ(r.closed, c.closes) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "no key\n") << c.what;
      EXPECT_EQ(r.Header("X-Refused").value_or(""), "yes") << c.what;
    }
    if (!c.closes) {
      // The connection goes on with the next request.
      EXPECT_EQ(client.Request("GET", "/after").body, "GET /after body=\n") << c.what;
    }
  }
  EXPECT_EQ(echo.calls.load(), 2);  // only "/after", after the two without a body
  {
    std::lock_guard lock(guard.mu);
    EXPECT_EQ(guard.seen.front(), "POST /guarded -");
    EXPECT_EQ(guard.seen.size(), 10u);  // every request, "/after" included
  }

  // Let through, the request is read and served as ever; the screen sees the
  // decoded path and the header fields.
  HttpClient client = server.Client();
  auto r = client.Request("POST", "/guarded/%41", {{"X-Key", "open"}}, "hello");
  EXPECT_EQ(r.body, "POST /guarded/A body=hello\n");
  ASSERT_TRUE(client.SendRaw("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: open\r\nExpect: 100-continue\r\n"
                             "Content-Length: 2\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 100);
  ASSERT_TRUE(client.SendRaw("hi"));
  EXPECT_EQ(client.ReadResponse().body, "POST /guarded body=hi\n");
  std::lock_guard lock(guard.mu);
  EXPECT_EQ(guard.seen.back(), "POST /guarded open");
}

TEST(Server, RefusedClientStillSendingItsBodyReadsTheReply) {
  // A client that writes its whole body before it reads: the server neither
  // reads the body nor resets the connection under it, so every byte goes
  // out and the reply is there to read.
  Echo echo;
  Guard guard;
  LocalServer server(echo.MakeHandler(), guard.Options());
  const std::string body(32 << 20, 'b');
  for (int i = 0; i < 3; ++i) {
    HttpClient client = server.Client();
    ASSERT_TRUE(client.SendRaw("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n"));
    EXPECT_TRUE(client.SendRaw(body)) << "the server cut the upload off";
    HttpResponse r = client.ReadResponse();
    EXPECT_EQ(r.status, 401) << r.error;
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(echo.calls.load(), 0);
}

using std::chrono::milliseconds;

ServerOptions ShortTimeouts() {
  ServerOptions options;
  options.headerTimeout = milliseconds(500);
  options.bodyTimeout = milliseconds(500);
  options.sendTimeout = milliseconds(500);
  options.idleTimeout = milliseconds(500);
  options.lingerTime = milliseconds(500);
  options.lingerTimeout = milliseconds(200);
  return options;
}

TEST(Server, TimeOutsCloseStalledConnections) {
  Echo echo;
  LocalServer server(echo.MakeHandler(), ShortTimeouts());
  struct Case {
    const char* what;
    std::string bytes;
    bool trickle = false;      // then one more byte every 100 ms: progress, but no end
    bool answerFirst = false;  // a complete request: its answer is read first
  } cases[] = {
      {"silent after connecting", ""},
      {"half a request line", "GET /a HT"},
      {"a head that never ends, a byte at a time", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ", true},
      {"a body that stops", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
      {"a chunked body that stops", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"kept alive and silent", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true},
      {"kept alive, then half a head", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHo", false, true},
  };
  for (const auto& c : cases) {
    HttpClient client = server.Client();
    ASSERT_TRUE(client.Connect()) << c.what;
    const auto start = std::chrono::steady_clock::now();
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.SendRaw(c.bytes)) << c.what;
    }
    if (c.answerFirst) {
      EXPECT_EQ(client.ReadResponse().status, 200) << c.what;
    }
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {  // up to 5 s
      if (c.trickle) client.SendRaw("a");
      closed = client.PeerClosed(milliseconds(100));
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(closed) << c.what << ": still open after " << took.count() << " ms";
    EXPECT_GE(took.count(), 400) << c.what << ": closed before its time-out";
  }
  EXPECT_EQ(echo.calls.load(), 2);  // the two complete requests
}

// A socket with a small receive buffer, so that a large reply waits for the
// reader; reads on it go straight to the kernel.
class SlowReader {
 public:
  explicit SlowReader(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SlowReader() { ::close(fd_); }
  bool Send(std::string_view bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads up to `max` bytes within a second; 0 at the end of the connection
  // (or a reset), -1 when nothing came.
  ssize_t Read(size_t max) {
    std::string buf(max, '\0');
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd_, buf.data(), max, 0);
    if (n < 0 && errno == ECONNRESET) return 0;
    return n;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Gives `text` in pieces of `piece` bytes, while claiming `claim` bytes in
// all; counts the producers alive.
class TextProducer final : public BodyProducer {
 public:
  TextProducer(const std::string& text, size_t piece, uint64_t claim, std::atomic<int>& alive)
      : text_(text), piece_(piece), claim_(claim), alive_(alive) {
    ++alive_;
  }
  ~TextProducer() override { --alive_; }
  uint64_t Length() const override { return claim_; }
  bool Next(std::string& piece) override {
    piece.assign(text_.substr(at_, piece_));
    at_ += piece.size();
    return at_ < text_.size();
  }

 private:
  const std::string& text_;
  size_t piece_;
  uint64_t claim_;
  std::atomic<int>& alive_;
  size_t at_ = 0;
};

TEST(Server, ProducedBodiesAreSentPieceByPiece) {
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i) text += std::to_string(i) + ",";
  std::atomic<int> alive{0};
  LocalServer server(
      [&](Request& req, Response& res) {
        const uint64_t claim = req.path == "/short" ? text.size() + 10 : req.path == "/long" ? 10 : text.size();
        WriteJsonProduced(res, 200, std::make_shared<TextProducer>(text, 1000, claim, alive));
      },
      ShortTimeouts());

  // Whole: the length stated up front, the pieces in order, the connection
  // kept for the next request.
  HttpClient client = server.Client();
  for (int i = 0; i < 2; ++i) {
    auto res = client.Request("GET", "/whole");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Length").value_or(""), std::to_string(text.size()));
    EXPECT_EQ(res.Header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(res.HasHeader("Transfer-Encoding"));
    EXPECT_TRUE(res.body == text) << "a body of " << res.body.size() << " bytes";
  }
  // HEAD states the length and asks for no piece.
  ASSERT_TRUE(client.SendRaw("HEAD /whole HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.ReadResponse(true);
  EXPECT_EQ(head.Header("Content-Length").value_or(""), std::to_string(text.size()));
  EXPECT_TRUE(head.body.empty());

  // A producer that gives fewer or more bytes than it stated: the connection
  // ends rather than pass off a wrong body as whole.
  for (const char* path : {"/short", "/long"}) {
    HttpClient c = server.Client();
    auto res = c.Request("GET", path);
    EXPECT_FALSE(res.error.empty()) << path << ": read as a whole reply of " << res.body.size() << " bytes";
    EXPECT_TRUE(c.PeerClosed(milliseconds(2000))) << path;
  }
  for (int i = 0; i < 100 && alive.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(alive.load(), 0);
}

TEST(Server, SlowTransfersThatKeepMovingAreNotCut) {
  // Well beyond what the two sockets' buffers hold.
  const std::string big(8 << 20, 'x');
  std::string tmpl = (fs::temp_directory_path() / "crm-download-XXXXXX").string();
  const int fileFd = ::mkstemp(tmpl.data());
  ASSERT_GE(fileFd, 0);
  ASSERT_EQ(::write(fileFd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ::close(fileFd);
  const std::string filePath = tmpl;
  std::atomic<int> producers{0};
  ServerOptions options = ShortTimeouts();
  // Credentials checked on the head: the body may take its time.
  options.screenHead = [](Request&, Response&) -> std::optional<BodyPolicy> {
    BodyPolicy policy;
    policy.authenticated = true;
    return policy;
  };
  LocalServer server(
      [&](Request& req, Response& res) {
        if (req.path == "/file") {
          res.file = FileBody{filePath, 0, big.size(), {}, {}};
          return;
        }
        if (req.path == "/memory") {
          res.body = big;
          return;
        }
        if (req.path == "/produced") {
          WriteJsonProduced(res, 200, std::make_shared<TextProducer>(big, 64 << 10, big.size(), producers));
          return;
        }
        WriteJson(res, 200, "\"" + req.body + "\"");
      },
      options);

  // A body a byte every 100 ms: longer than the body time-out in all.
  HttpClient client = server.Client();
  ASSERT_TRUE(client.SendRaw("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));
  for (char c : std::string("0123456789ab")) {
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(client.SendRaw(std::string(1, c)));
  }
  EXPECT_EQ(client.ReadResponse().body, "\"0123456789ab\"\n");

  // Downloads read in steps with pauses shorter than the send time-out, for
  // longer than it in all, from memory, from a file and from a producer.
  for (const char* path : {"/memory", "/file", "/produced"}) {
    SlowReader reader(server.Port());
    ASSERT_TRUE(reader.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    size_t got = 0;
    size_t nextPause = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000 && got < big.size(); ++i) {
      if (got >= nextPause) {
        std::this_thread::sleep_for(milliseconds(300));
        nextPause += 2 << 20;
      }
      ssize_t n = reader.Read(256 * 1024);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(got, big.size()) << path << ": cut off after " << took.count() << " ms";
    EXPECT_GT(took.count(), 500) << path << ": the download did not outlast the send time-out";
  }

  // A reader that stops: the server gives up after the send time-out, and
  // lets go of what made the reply.
  for (const char* path : {"/memory", "/file", "/produced"}) {
    SlowReader reader(server.Port());
    ASSERT_TRUE(reader.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(milliseconds(1000));
    size_t got = 0;
    ssize_t n = 0;
    for (int i = 0; i < 2000 && (n = reader.Read(1 << 20)) > 0; ++i) got += static_cast<size_t>(n);
    EXPECT_EQ(n, 0) << path << ": the connection is still open";
    EXPECT_LT(got, big.size()) << path;
  }
  for (int i = 0; i < 100 && producers.load() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(producers.load(), 0) << "a cut reply's producer is still held";
  fs::remove(filePath);
}

TEST(Server, TricklingAnonymousBodiesAndRepliesAreCut) {
  // Each step keeps within its own time-out; the whole does not.
  ServerOptions options = ShortTimeouts();
  options.bodyTimeout = milliseconds(5000);
  options.anonymousBodyTimeout = milliseconds(600);
  options.sendTimeout = milliseconds(500);
  options.minSendRate = 4 << 20;
  options.screenHead = [](Request& head, Response&) -> std::optional<BodyPolicy> {
    BodyPolicy policy;
    policy.authenticated = head.headers.Get("X-Key").value_or("") == "open";
    return policy;
  };
  const std::string big(32 << 20, 'x');
  Echo echo;
  auto echoHandler = echo.MakeHandler();
  LocalServer server(
      [&](Request& req, Response& res) {
        if (req.path == "/big") {
          res.body = big;
          return;
        }
        echoHandler(req, res);
      },
      options);

  struct Case {
    const char* what;
    const char* key;
    bool cut;
  } cases[] = {
      {"anonymous body, a byte every 100 ms", "-", true},
      {"body with credentials, a byte every 100 ms", "open", false},
  };
  for (const auto& c : cases) {
    HttpClient client = server.Client();
    ASSERT_TRUE(client.SendRaw(std::string("POST /up HTTP/1.1\r\nHost: x\r\nX-Key: ") + c.key +
                               "\r\nContent-Length: 15\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (char b : std::string("0123456789abcde")) {
      std::this_thread::sleep_for(milliseconds(100));
      if (!client.SendRaw(std::string(1, b)) || (closed = client.PeerClosed(milliseconds(1))) == true) break;
    }
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (c.cut) {
      closed = closed || client.PeerClosed(milliseconds(1000));
      EXPECT_TRUE(closed) << c.what << ": still open after " << took.count() << " ms";
      EXPECT_GE(took.count(), 500) << c.what << ": cut before its time-out";
    } else {
      EXPECT_EQ(client.ReadResponse().body, "POST /up body=0123456789abcde\n") << c.what;
    }
  }

  // A reader that never pauses for a send time-out but takes the reply far
  // below the minimum rate: cut after the send time-out and what it earned.
  // What the server had handed to its socket still arrives after the cut,
  // so the reader reads on at full speed and finds the end early.
  SlowReader reader(server.Port());
  ASSERT_TRUE(reader.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  size_t got = 0;
  ssize_t n = 1;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3) && (n = reader.Read(16 << 10)) > 0) {
    got += static_cast<size_t>(n);
    std::this_thread::sleep_for(milliseconds(100));
  }
  const size_t slow = got;
  while (n > 0 && (n = reader.Read(1 << 20)) > 0) got += static_cast<size_t>(n);
  EXPECT_EQ(n, 0) << "no end after " << got << " bytes";
  EXPECT_LT(got, big.size()) << "a reply taken at " << slow / 3 << " bytes/s was sent whole";
}

TEST(Server, StalledConnectionsMakeRoomAtTheCaps) {
  ServerOptions options;
  options.stalledAfter = milliseconds(1000);
  options.maxConnections = 6;
  options.screenHead = [](Request& head, Response&) -> std::optional<BodyPolicy> {
    BodyPolicy policy;
    policy.authenticated = head.headers.Get("X-Key").value_or("") == "open";
    return policy;
  };
  LocalServer server([](Request&, Response& res) { WriteJson(res, 200, "1"); }, options);
  auto fresh = [&] {
    HttpClient client = server.Client();
    client.SetTimeout(milliseconds(2000));
    return client.Request("GET", "/").status;
  };

  // Two bodies with credentials, then four anonymous ones that stop.
  std::vector<HttpClient> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(server.Client());
    const std::string key = i < 2 ? "open" : "-";
    ASSERT_TRUE(held.back().SendRaw("POST / HTTP/1.1\r\nHost: x\r\nX-Key: " + key +
                                    "\r\nContent-Length: 100\r\n\r\n{")) << i;
    std::this_thread::sleep_for(milliseconds(20));  // stalled in this order
  }
  // Still moving a moment ago: nobody makes room.
  EXPECT_EQ(fresh(), 503);
  std::this_thread::sleep_for(milliseconds(1500));
  // Stalled: the longest stalled anonymous body makes room, never one that
  // came with credentials.
  EXPECT_EQ(fresh(), 200);
  EXPECT_TRUE(held[2].PeerClosed(milliseconds(1000)));
  for (int i : {0, 1, 5}) EXPECT_FALSE(held[static_cast<size_t>(i)].PeerClosed(milliseconds(50))) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fresh(), 200) << i;
  EXPECT_FALSE(held[0].PeerClosed(milliseconds(50)));
  EXPECT_FALSE(held[1].PeerClosed(milliseconds(50)));

  // One address at its own limit: a newcomer from it is refused while its
  // connections move, and takes the place of its stalled one after.
  ServerOptions perClient;
  perClient.stalledAfter = milliseconds(1000);
  perClient.maxConnectionsPerClient = 3;
  perClient.limitLoopback = true;
  LocalServer limited([](Request&, Response& res) { WriteJson(res, 200, "1"); }, perClient);
  std::vector<HttpClient> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(limited.Client());
    ASSERT_TRUE(heads.back().SendRaw("GET / HTTP/1.1\r\nHo")) << i;
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::this_thread::sleep_for(milliseconds(200));  // all three taken in
  HttpClient refused = limited.Client();
  refused.SetTimeout(milliseconds(2000));
  EXPECT_EQ(refused.Request("GET", "/").status, 503);
  std::this_thread::sleep_for(milliseconds(1500));
  HttpClient admitted = limited.Client();
  admitted.SetTimeout(milliseconds(2000));
  EXPECT_EQ(admitted.Request("GET", "/").status, 200);
  EXPECT_TRUE(heads[0].PeerClosed(milliseconds(1000)));

  // Loopback is not limited unless asked: the same crowd is served.
  perClient.limitLoopback = false;
  LocalServer open([](Request&, Response& res) { WriteJson(res, 200, "1"); }, perClient);
  std::vector<HttpClient> many;
  for (int i = 0; i < 6; ++i) {
    many.push_back(open.Client());
    ASSERT_TRUE(many.back().SendRaw("GET / HTTP/1.1\r\nHo")) << i;
  }
  HttpClient another = open.Client();
  another.SetTimeout(milliseconds(2000));
  EXPECT_EQ(another.Request("GET", "/").status, 200);
  EXPECT_FALSE(many[0].PeerClosed(milliseconds(50)));
}

TEST(Server, IdleConnectionsMakeRoomAtTheCap) {
  ServerOptions options;
  options.maxConnections = 16;
  LocalServer server([](Request&, Response& res) { WriteJson(res, 200, "1"); }, options);

  // Twice the cap of silent connections: the oldest make room for the newer.
  std::vector<HttpClient> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(server.Client());
    ASSERT_TRUE(idle.back().Connect()) << i;
    std::this_thread::sleep_for(milliseconds(2));  // accepted in this order
  }
  HttpClient fresh = server.Client();
  fresh.SetTimeout(milliseconds(2000));
  EXPECT_EQ(fresh.Request("GET", "/").status, 200);
  EXPECT_TRUE(idle.front().PeerClosed(milliseconds(1000)));
  EXPECT_FALSE(idle.back().PeerClosed(milliseconds(100)));
  EXPECT_EQ(idle.back().Request("GET", "/").status, 200);

  // Connections in the middle of a request are not closed for room while
  // they move: with all of them busy a new client is refused at once.
  ServerOptions small;
  small.maxConnections = 4;
  LocalServer busy([](Request&, Response& res) { WriteJson(res, 200, "1"); }, small);
  std::vector<HttpClient> halfway;
  for (int i = 0; i < 4; ++i) {
    halfway.push_back(busy.Client());
    ASSERT_TRUE(halfway.back().SendRaw("GET / HTTP/1.1\r\nHo")) << i;
  }
  std::this_thread::sleep_for(milliseconds(100));
  HttpClient refused = busy.Client();
  refused.SetTimeout(milliseconds(2000));
  HttpResponse r = refused.Request("GET", "/");
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_TRUE(r.closed);
  for (auto& c : halfway) {
    ASSERT_TRUE(c.SendRaw("st: x\r\n\r\n"));
    EXPECT_EQ(c.ReadResponse().status, 200);
  }
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(Server, AcceptingSurvivesRunningOutOfDescriptors) {
  LocalServer server([](Request&, Response& res) { WriteJson(res, 200, "1"); });
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 30);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // Client sockets and accepted ones share this process's table: connect
  // until no descriptor is left, so the server's accept fails too.
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(fds.size(), 200u);  // the limit was reached

  HttpClient client = server.Client();
  client.SetTimeout(std::chrono::seconds(10));
  EXPECT_EQ(client.Request("GET", "/").status, 200);
}

TEST(Server, ListenFailuresAreErrors) {
  LocalServer busy([](Request&, Response&) {});
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(busy.Port()), "listen tcp 127.0.0.1:" + std::to_string(busy.Port()) +
                                                       ": bind: address already in use"},
      {":abc", "listen tcp: lookup tcp/abc: unknown port"},
      {":99999", "listen tcp: address 99999: invalid port"},
      {":-1", "listen tcp: lookup tcp/-1: unknown port"},
      {"8081", "listen tcp: address 8081: missing port in address"},
      {":1:2", "listen tcp: address :1:2: too many colons in address"},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.address = c.address;
    Status st = Serve(options, [](Request&, Response&) {});
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.error().message, c.want);
  }
  ServerOptions named;
  named.address = "127.0.0.1:http";  // service names work like numbers
  Server s(named, [](Request&, Response&) {});
  Status st = s.Listen();
  if (st.ok()) {
    EXPECT_EQ(s.Port(), 80);
  } else {
    EXPECT_EQ(st.error().message.find("unknown port"), std::string::npos) << st.error().message;
  }
}

}  // namespace
}  // namespace crm::http
