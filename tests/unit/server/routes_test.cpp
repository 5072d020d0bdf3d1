#include "server/routes.hpp"

#include <gtest/gtest.h>

#include <set>

namespace crm::server {
namespace {

// The service's table with every handler replaced by one that answers with
// its line's pattern and the identifier it was given: which line a request
// reaches, and what the table asks of it.
class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() : lines_(RouteLines(Endpoints{})) {
    for (const Route& line : lines_) {
      router_.Handle(line.pattern, line.policy, [pattern = line.pattern](http::Request& req, http::Response& res) {
        res.body = pattern;
        if (!req.PathValue("id").empty()) res.body += " id=" + std::string(req.PathValue("id"));
        if (!req.PathValue("batch").empty()) res.body += " batch=" + std::string(req.PathValue("batch"));
      });
    }
  }

  http::Response Serve(std::string method, std::string path) const {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    http::Response res;
    router_.Serve(req, res);
    return res;
  }

  std::vector<Route> lines_;
  http::Router router_;
};

TEST_F(RouteTableTest, EachRequestReachesItsLine) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // the line and identifier, or the error text
  } cases[] = {
      {"POST", "/api/login", "/api/login"},
      {"DELETE", "/api/login", "/api/login"},  // the login answers every method itself
      {"GET", "/api/customers", "GET /api/customers"},
      {"POST", "/api/customers", "POST /api/customers"},
      {"GET", "/api/customers/abc", "GET /api/customers/{id} id=abc"},
      {"PUT", "/api/customers/abc", "PUT /api/customers/{id} id=abc"},
      {"DELETE", "/api/followups/abc", "DELETE /api/followups/{id} id=abc"},
      {"GET", "/api/followups/abc?x", "GET /api/followups/{id} id=abc"},
      {"POST", "/api/customers/import", "POST /api/customers/import"},
      {"GET", "/api/customers/export", "GET /api/customers/export"},
      {"GET", "/api/followups/choices", "GET /api/followups/choices"},
      {"GET", "/api/reminders/status", "GET /api/reminders/status"},
      {"GET", "/healthz", "GET /healthz"},
      {"BREW", "/static/app.js", "/static/"},
      {"GET", "/", "/"},
      {"GET", "/healthz/more", "/"},
      {"GET", "/api/reminders", "/api/"},
      {"GET", "/api/customers/abc/history", "GET /api/customers/{id}/history id=abc"},
      {"GET", "/api/followups/import/history", "GET /api/followups/{id}/history id=import"},
      {"GET", "/api/history", "GET /api/history"},
      {"POST", "/api/history/e1/restore", "POST /api/history/{id}/restore id=e1"},
      // The history's paths answer their other methods as they did before them.
      {"PUT", "/api/customers/abc/history", "PUT /api/customers/{id}/history id=abc"},
      {"POST", "/api/followups/abc/history", "/api/followups/{id}/history id=abc"},
      {"GET", "/api/customers/abc/history/x", "GET /api/customers/{id}/ id=abc"},
      {"DELETE", "/api/history", "/api/history"},
      {"GET", "/api/history/e1/restore", "/api/history/{id}/restore id=e1"},
      {"GET", "/api/history/e1", "/api/"},
      // Bulk actions, and their paths' other methods as before them.
      {"POST", "/api/customers/bulk", "POST /api/customers/bulk"},
      {"POST", "/api/customers/bulk/b1/undo", "POST /api/customers/bulk/{batch}/undo batch=b1"},
      {"GET", "/api/customers/bulk", "GET /api/customers/bulk"},
      {"PATCH", "/api/customers/bulk", "/api/customers/bulk"},
      {"PUT", "/api/customers/bulk/b1/undo", "PUT /api/customers/bulk/{batch}/undo batch=b1"},
      {"HEAD", "/api/customers/bulk/b1/undo", "/api/customers/bulk/{batch}/undo batch=b1"},
      {"POST", "/api/customers/bulk/b1", "/api/customers/{id}/ id=bulk"},
      // The replies clients rely on, each from a line of its own.
      {"GET", "/api/customers/list", "GET /api/customers/list"},
      {"POST", "/api/customers/list", "/api/customers/list"},
      {"PATCH", "/api/customers", "/api/customers"},
      {"HEAD", "/api/followups", "/api/followups"},
      {"POST", "/api/reminders/status", "/api/reminders/status"},
      {"POST", "/healthz", "/healthz"},
      {"GET", "/api/customers/import", "GET /api/customers/import"},
      {"PUT", "/api/customers/import", "PUT /api/customers/import"},
      {"DELETE", "/api/customers/import", "DELETE /api/customers/import"},
      {"PATCH", "/api/customers/import", "/api/customers/import"},
      {"POST", "/api/customers/abc", "/api/customers/{id} id=abc"},
      {"PATCH", "/api/followups/abc", "/api/followups/{id} id=abc"},
      {"GET", "/api/customers/", "/api/customers/"},
      {"GET", "/api/customers/?x", "/api/customers/"},
      {"GET", "/api/customers/list/", "GET /api/customers/{id}/ id=list"},
      {"GET", "/api/customers/abc/def", "GET /api/customers/{id}/ id=abc"},
      {"DELETE", "/api/followups/abc/more", "DELETE /api/followups/{id}/ id=abc"},
      {"POST", "/api/customers/import/", "/api/customers/{id}/ id=import"},
      {"GET", "/api", "/api"},
      {"GET", "/api/", "/api/"},
      {"GET", "/api/login/", "/api/"},
      {"GET", "/api/nothing", "/api/"},
      // A fixed path takes only its own method: no other method makes it an
      // identifier.
      {"PUT", "/api/customers/choices", "Method not allowed\n"},
      {"DELETE", "/api/customers/export", "Method not allowed\n"},
      {"POST", "/api/followups/choices", "Method not allowed\n"},
      {"DELETE", "/api/followups/export", "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    const http::Response res = Serve(c.method, c.path);
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.Get("Allow").has_value(), res.status == 405) << c.method << " " << c.path;
    if (res.status == 405) {
      EXPECT_EQ(res.headers.Get("Allow").value_or(""), "GET") << c.method << " " << c.path;
    }
  }
}

TEST_F(RouteTableTest, TokenAndBodyOfEachRequest) {
  struct Case {
    const char* method;
    const char* path;  // decoded, as it arrived
    bool needsToken;
    uint64_t limit;
    bool spool = false;
  } cases[] = {
      {"POST", "/api/login", false, kOpenBodyLimit},
      {"GET", "/api", false, kOpenBodyLimit},
      {"GET", "/", false, kOpenBodyLimit},
      {"POST", "/static/app.js", false, kOpenBodyLimit},
      {"GET", "/index.html", false, kOpenBodyLimit},
      {"GET", "/healthz", false, kOpenBodyLimit},
      {"GET", "/apix/customers", false, kOpenBodyLimit},
      {"GET", "/API/customers", false, kOpenBodyLimit},
      {"GET", "//api/customers", false, kOpenBodyLimit},
      {"POST", "/static/../api/customers/import", false, kOpenBodyLimit},
      {"POST", "/api/customers/import", true, kImportBodyLimit, true},
      {"POST", "/api/customers/import/", true, http::kDefaultBodyLimit},
      {"PUT", "/api/customers/import", true, http::kDefaultBodyLimit},
      {"POST", "/api//customers/import", true, http::kDefaultBodyLimit},
      {"POST", "/api/customers", true, http::kDefaultBodyLimit},
      {"GET", "/api/history", true, http::kDefaultBodyLimit},
      {"POST", "/api/history/e1/restore", true, http::kDefaultBodyLimit},
      {"GET", "/api/customers/abc/history", true, http::kDefaultBodyLimit},
      {"PUT", "/api/followups/abc", true, http::kDefaultBodyLimit},
      {"PUT", "/api/customers/choices", true, http::kDefaultBodyLimit},
      {"PATCH", "/api/customers", true, http::kDefaultBodyLimit},
      {"GET", "/api/", true, http::kDefaultBodyLimit},
      {"GET", "/api/login/", true, http::kDefaultBodyLimit},
      {"GET", "/api/login/x", true, http::kDefaultBodyLimit},
      {"GET", "/api/loginx", true, http::kDefaultBodyLimit},
      {"GET", "/api/nothing", true, http::kDefaultBodyLimit},
      {"GET", "/api//customers", true, http::kDefaultBodyLimit},
      {"GET", "/api/customers/./abc", true, http::kDefaultBodyLimit},
      // The API's description needs no token; its other methods get 405 without one.
      {"GET", "/api/openapi.json", false, kOpenBodyLimit},
      {"POST", "/api/openapi.json", false, http::kDefaultBodyLimit},
  };
  for (const auto& c : cases) {
    const std::optional<http::RoutePolicy> policy = router_.PolicyFor(c.method, c.path);
    ASSERT_TRUE(policy.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(policy->needsToken, c.needsToken) << c.method << " " << c.path;
    EXPECT_EQ(policy->body.limit, c.limit) << c.method << " " << c.path;
    EXPECT_EQ(policy->body.spool, c.spool) << c.method << " " << c.path;
  }
  // No line takes a path that is not rooted; the server asks no token there
  // (no handler runs: the router only redirects).
  EXPECT_FALSE(router_.PolicyFor("GET", "").has_value());
  EXPECT_FALSE(router_.PolicyFor("GET", "api/customers").has_value());
}

// A line added under "/api/" without a token would open it to everyone: only
// the login may.
TEST_F(RouteTableTest, EveryApiLineButTheLoginNeedsAToken) {
  std::set<std::string> open;
  for (const Route& line : lines_) {
    const std::string path = line.pattern.substr(line.pattern.find('/'));
    if (path.starts_with("/api/") && !line.policy.needsToken) open.insert(line.pattern);
  }
  // The API's description is public, like the login.
  EXPECT_EQ(open, (std::set<std::string>{"/api/login", "GET /api/openapi.json"}));
}

}  // namespace
}  // namespace crm::server

namespace crm::server {
namespace {

// Changing accounts, the whole history and restoring from it are the
// administrators' alone (and the pipeline's stage list, which shapes every
// member's board); a line that lost its kAdmin would let every member
// make or unlock accounts, and an admin requirement on any other line would
// lock members out of their work.
TEST_F(RouteTableTest, OnlyAccountChangesAndTheWholeHistoryNeedTheAdminRole) {
  std::set<std::string> admin;
  for (const Route& line : lines_) {
    if (line.policy.needsAdmin) {
      admin.insert(line.pattern);
      EXPECT_TRUE(line.policy.needsToken) << line.pattern;
    }
  }
  EXPECT_EQ(admin, (std::set<std::string>{"POST /api/users", "PUT /api/users/{username}", "GET /api/history",
                                          "POST /api/history/{id}/restore", "PUT /api/pipeline/stages"}));
  EXPECT_EQ(Serve("PUT", "/api/users/mia").body, "PUT /api/users/{username}");
  EXPECT_EQ(Serve("GET", "/api/me").body, "GET /api/me");
  EXPECT_EQ(Serve("PUT", "/api/me/password").body, "PUT /api/me/password");
}

}  // namespace
}  // namespace crm::server
