#include "http/router.hpp"

#include <gtest/gtest.h>

namespace crm::http {
namespace {

// A router shaped like the service's route table; each handler answers with
// its own name.
Router ServiceLikeRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Request&, Response& res) { res.body = name; };
  };
  // Registered in an order unrelated to length: the longest subtree wins anyway.
  r.Handle("/", named("index"));
  r.Handle("/api/login", named("login"));
  r.Handle("/api/customers", named("customers"));
  r.Handle("/api/customers/", named("customer-item"));
  r.Handle("/api/followups", named("followups"));
  r.Handle("/api/followups/", named("followup-item"));
  r.Handle("/api/customers/list", named("customer-list"));
  r.Handle("/static/", named("static"));
  return r;
}

struct RouteCase {
  std::string path;  // decoded
  std::string query;
  int status;
  std::string want;  // handler name, or Location for 301
};

TEST(Router, MatchingAndCleaningRedirects) {
  Router router = ServiceLikeRouter();
  const RouteCase cases[] = {
      {"/api/login", "", 200, "login"},
      {"/api/login/", "", 200, "index"},
      {"/api/login/x", "", 200, "index"},
      {"/api/customers", "page=2", 200, "customers"},
      {"/api/customers/", "", 200, "customer-item"},
      {"/api/customers/abc/def", "", 200, "customer-item"},
      {"/api/customers/list", "", 200, "customer-list"},
      {"/api/customers/list/", "", 200, "customer-item"},
      {"/api/followups/x", "", 200, "followup-item"},
      {"/api", "", 200, "index"},
      {"/api/nothing", "", 200, "index"},
      {"/", "", 200, "index"},
      {"/any/deeper/path", "", 200, "index"},
      {"/static/", "", 200, "static"},
      {"/static/app.js", "", 200, "static"},
      // Only "/static" lacks its own pattern beside a subtree one.
      {"/static", "", 301, "/static/"},
      {"/static", "v=1", 301, "/static/?v=1"},
      {"/static/sub/..", "", 301, "/static/"},
      {"/api//customers", "", 301, "/api/customers"},
      {"/static/../api/customers", "", 301, "/api/customers"},
      {"/api/customers/./abc", "x=1&y", 301, "/api/customers/abc?x=1&y"},
      {"", "", 301, "/"},
      {"api/customers", "", 301, "/api/customers"},
      {"/a b/../c d", "", 301, "/c%20d"},
      {"/x?y/./z", "", 301, "/x%3Fy/z"},
      {"/%/./", "", 301, "/%25/"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "GET";
    req.path = c.path;
    req.rawQuery = c.query;
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << "path '" << c.path << "'";
    if (c.status == 301) {
      EXPECT_EQ(res.headers.Get("Location").value_or("<none>"), c.want) << "path '" << c.path << "'";
    } else {
      EXPECT_EQ(res.body, c.want) << "path '" << c.path << "'";
    }
  }
}

TEST(Router, HandlerSeesTheRequestUnchanged) {
  Router router;
  Request seen;
  router.Handle("/api/customers/", [&](Request& req, Response&) { seen = req; });
  Request req;
  req.method = "DELETE";
  req.path = "/api/customers/a?b";
  req.rawPath = "/api/customers/a%3Fb";
  req.rawQuery = "q=1";
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.path, "/api/customers/a?b");
  EXPECT_EQ(seen.rawPath, "/api/customers/a%3Fb");
  EXPECT_EQ(seen.rawQuery, "q=1");
}

TEST(Router, RedirectBodyOnlyForGetAndHead) {
  Router router = ServiceLikeRouter();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    Request req;
    req.method = method;
    req.path = "/static";
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(!res.body.empty(), std::string(method) != "POST") << method;
  }
}

TEST(Router, NoMatchWithoutRootPatternIs404) {
  Router router;
  router.Handle("/only", [](Request&, Response& res) { res.body = "only"; });
  Request req;
  req.method = "GET";
  req.path = "/other";
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
}

TEST(Router, LaterRegistrationReplacesPattern) {
  Router router;
  router.Handle("/a/", [](Request&, Response& res) { res.body = "first"; });
  router.Handle("/a/", [](Request&, Response& res) { res.body = "second"; });
  Request req;
  req.method = "GET";
  req.path = "/a/b";
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.body, "second");
}

}  // namespace
}  // namespace crm::http
