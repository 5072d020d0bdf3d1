// Request identifiers on every reply, and what the server's observer is told
// of each exchange and connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http/request_id.hpp"
#include "http/server.hpp"
#include "local_server.hpp"

namespace crm::http {
namespace {

using crm::test::HeaderList;
using crm::test::HttpClient;
using testing::LocalServer;

// Tells a generated identifier from one a client sent: exactly 32 characters, each a lowercase hex
// digit. None of the kept identifiers in the tests below has that shape, so a pass here means the
// server made its own.
bool IsFreshId(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The handler echoes the identifier it was given, so comparing the body with the header shows that
// the request and the reply carry the same one.
TEST(RequestId, SaneIncomingIdsAreKeptOthersReplaced) {
  LocalServer server([](Request& req, Response& res) { WriteText(res, 200, req.requestId); });
  struct Case {
    std::string sent;  // empty: no header
    bool kept;
  };
  // Both sides of the length limit are here, 64 characters kept and 65 replaced. Printable ASCII
  // punctuation passes, while a space, a tab or a byte outside ASCII causes a replacement.
  const Case cases[] = {
      {"abc-123", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {std::string(64, 'x'), true},
      {"!~#{}[]\"'", true},
      {std::string(65, 'x'), false},
      {"two words", false},
      {"caf\xc3\xa9", false},
      {"tab\there", false},
      {"", false},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    // The empty case thus tests a missing header, not a header with an empty value.
    if (!c.sent.empty()) headers.push_back({"X-Request-Id", c.sent});
    auto r = server.Client().Request("GET", "/x", headers);
    ASSERT_EQ(r.status, 200) << c.sent;
    const std::string id = r.Header("X-Request-Id").value_or("");
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_TRUE(IsFreshId(id)) << c.sent << " -> " << id;
    }
    EXPECT_EQ(r.body, id + "\n") << "the handler sees the id the reply carries";
  }
}

TEST(RequestId, FreshIdsDiffer) {
  std::set<std::string> ids;
  // The set drops duplicates, so a size of 1000 afterwards means that no two identifiers were
  // equal.
  for (int i = 0; i < 1000; ++i) ids.insert(NewRequestId());
  EXPECT_EQ(ids.size(), 1000u);
  for (const auto& id : ids) EXPECT_TRUE(IsFreshId(id)) << id;
}

// Replies the server makes itself carry an identifier too.
TEST(RequestId, ServerOwnRepliesCarryOne) {
  ServerOptions options;
  // Returning nullopt ends the exchange with the reply already written to res; returning a policy
  // lets the request go on to the handler.
  options.screenHead = [](Request& head, Response& res) -> std::optional<BodyPolicy> {
    if (head.path == "/refused") {
      WriteError(res, 401, "no");
      return std::nullopt;
    }
    return BodyPolicy{};
  };
  LocalServer server([](Request&, Response& res) { WriteEmpty(res); }, options);
  // The last request announces five body bytes that are never sent, so its refusal has to come
  // from the head alone.
  for (const char* raw : {"NOT HTTP\r\n\r\n", "GET / HTTP/1.1\r\n\r\n" /* no Host */,
                          "POST /refused HTTP/1.1\r\nHost: h\r\nX-Request-Id: mine\r\nContent-Length: 5\r\n\r\n"}) {
    HttpClient client = server.Client();
    ASSERT_TRUE(client.SendRaw(raw));
    auto r = client.ReadResponse();
    EXPECT_GE(r.status, 400) << raw;
    const std::string id = r.Header("X-Request-Id").value_or("");
    if (std::string_view(raw).find("mine") != std::string_view::npos) {
      EXPECT_EQ(id, "mine");
    } else {
      EXPECT_TRUE(IsFreshId(id)) << raw << " -> " << id;
    }
  }
  // A server out of room refuses a connection before any request is read.
  ServerOptions small;
  small.maxConnections = 1;
  LocalServer busy([](Request&, Response& res) { WriteEmpty(res); }, small);
  // The unfinished head keeps this connection open and holds the single place. The pause lets the
  // server take it in before the next client connects; without it the wrong one might be refused.
  HttpClient halfway = busy.Client();
  ASSERT_TRUE(halfway.SendRaw("GET / HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpClient refused = busy.Client();
  auto r = refused.Request("GET", "/");
  EXPECT_EQ(r.status, 503) << r.error;
  EXPECT_TRUE(IsFreshId(r.Header("X-Request-Id").value_or("")));
}

// The observer's copy of an exchange.
struct Seen {
  // These are owned strings, so a record stays readable after the callback returns. The recorder
  // fills the struct by position, and a changed order among these seven strings would still
  // compile.
  std::string requestId, method, route, rawPath, rawQuery, client, user;
  int status = 0;
  bool complete = false;
  uint64_t bytes = 0;
  std::chrono::nanoseconds duration{0};
};

// Collects what the observer callbacks report while the test thread reads it: the mutex guards the
// list, and the counters are atomic. The callbacks capture this, so a recorder has to be declared
// before its server and outlive it.
struct Recorder {
  std::mutex mu;
  std::vector<Seen> exchanges;
  std::atomic<int> started{0};
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};

  ServerObserver Observer() {
    ServerObserver o;
    o.connectionOpened = [this] { ++opened; };
    o.connectionClosed = [this] { ++closed; };
    o.exchangeStarted = [this] { ++started; };
    o.exchangeFinished = [this](const Exchange& x) {
      std::lock_guard lock(mu);
      exchanges.push_back({std::string(x.requestId), std::string(x.method), std::string(x.route),
                           std::string(x.rawPath), std::string(x.rawQuery), std::string(x.client),
                           std::string(x.user), x.status, x.complete, x.bytes, x.duration});
    };
    return o;
  }
  // Waits for `n` exchanges: the last one is told after its reply went out.
  std::vector<Seen> Wait(size_t n) {
    // Polls for about 2.5 seconds at most. The inner scope releases the lock before the sleep, so
    // the callback can append meanwhile. On a timeout the shorter list is returned, and the
    // caller's size check fails instead of the test hanging.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (exchanges.size() >= n) return exchanges;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu);
    return exchanges;
  }
};

TEST(ServerObserver, ToldOfEachExchange) {
  Recorder rec;
  ServerOptions options;
  options.observer = rec.Observer();
  options.screenHead = [](Request& head, Response& res) -> std::optional<BodyPolicy> {
    if (head.path == "/refused") {
      // The handler never runs for a refused head, so the screen has to set the route the observer
      // will report.
      head.route = "/refused";
      WriteError(res, 401, "no");
      return std::nullopt;
    }
    return BodyPolicy{};
  };
  LocalServer server(
      [](Request& req, Response& res) {
        req.route = "/items/{id}";
        req.user = "alice";
        // Gives the duration check below a known lower bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WriteText(res, 201, "twelve bytes");  // and a newline
      },
      options);
  {
    // Each block is one connection carrying two exchanges, closed when its client goes out of
    // scope. That gives four exchanges but only two connections opened and closed.
    HttpClient client = server.Client();
    auto r = client.Request("POST", "/items/7?secret=1", {{"X-Request-Id", "r-1"}}, "body");
    ASSERT_EQ(r.status, 201);
    r = client.Request("HEAD", "/items/8");
    ASSERT_EQ(r.status, 201);
  }
  {
    HttpClient client = server.Client();
    ASSERT_TRUE(client.SendRaw("GET /refused HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().status, 401);
    ASSERT_TRUE(client.SendRaw("BAD\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().status, 400);
  }
  auto seen = rec.Wait(4);
  // Stops the test here on a mismatch, since the indexing below needs all four records.
  ASSERT_EQ(seen.size(), 4u);

  const Seen& post = seen[0];
  EXPECT_EQ(post.requestId, "r-1");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.route, "/items/{id}");
  EXPECT_EQ(post.rawPath, "/items/7");
  EXPECT_EQ(post.rawQuery, "secret=1");
  EXPECT_EQ(post.client, "127.0.0.1");
  EXPECT_EQ(post.user, "alice");
  EXPECT_EQ(post.status, 201);
  EXPECT_TRUE(post.complete);
  // 12 characters of text plus the newline WriteText adds.
  EXPECT_EQ(post.bytes, 13u);
  EXPECT_GE(post.duration, std::chrono::milliseconds(20));

  EXPECT_EQ(seen[1].method, "HEAD");
  EXPECT_EQ(seen[1].bytes, 0u) << "a reply to HEAD sends no body";

  EXPECT_EQ(seen[2].route, "/refused") << "a head the screen answered";
  EXPECT_EQ(seen[2].status, 401);
  EXPECT_EQ(seen[2].user, "");

  EXPECT_EQ(seen[3].method, "") << "a head that could not be read";
  EXPECT_EQ(seen[3].status, 400);
  EXPECT_TRUE(IsFreshId(seen[3].requestId));

  EXPECT_EQ(rec.started.load(), 4);
  // A close may be reported after the last exchange has finished, so it gets up to about a second.
  // The opened count needs no wait, as both connections have already finished exchanges.
  for (int i = 0; i < 200 && rec.closed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rec.opened.load(), 2);
  EXPECT_EQ(rec.closed.load(), 2);
}

// A client that leaves before its reply is written still ends its exchange,
// so that in-flight counts come back down.
TEST(ServerObserver, ExchangeEndsWhenTheClientLeaves) {
  Recorder rec;
  ServerOptions options;
  options.observer = rec.Observer();
  options.bodyTimeout = std::chrono::milliseconds(200);
  LocalServer server([](Request&, Response& res) { WriteEmpty(res); }, options);
  {
    HttpClient client = server.Client();
    // Only 9 of the 100 announced bytes are sent, so the body can never be completed and the
    // handler's reply is not reached.
    ASSERT_TRUE(client.SendRaw("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly part"));
  }  // gone mid-body
  auto seen = rec.Wait(1);
  ASSERT_EQ(seen.size(), 1u);
  // Status 0 stands for an exchange that ended without a reply.
  EXPECT_EQ(seen[0].status, 0);
  EXPECT_FALSE(seen[0].complete);
  EXPECT_EQ(seen[0].rawPath, "/slow");
  EXPECT_EQ(rec.started.load(), 1);
}

}  // namespace
}  // namespace crm::http
