#include "http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace crm::http {
namespace {

// Each handler answers with its pattern and the path values it was given.
Handler Named(std::string pattern) {
  return [pattern](Request& req, Response& res) {
    res.body = pattern;
    for (const char* name : {"id", "rest", "x", "y"}) {
      if (!req.PathValue(name).empty()) res.body += " " + std::string(name) + "=" + std::string(req.PathValue(name));
    }
  };
}

// Patterns of every kind, added in an order unrelated to how specific they
// are: the most specific wins anyway.
Router PatternRouter() {
  Router r;
  for (const char* pattern : {"/", "GET /a/{id}", "/static/", "POST /a", "GET /a", "PUT /a/{id}", "GET /a/fixed",
                              "/a/{id}/{rest...}", "GET /b/{$}", "GET /c/{x}/d/{y}", "GET /c/{x}/d/e"}) {
    r.Handle(pattern, Named(pattern));
  }
  return r;
}

Response Serve(const Router& router, std::string method, std::string path, std::string query = {}) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.rawQuery = std::move(query);
  Response res;
  router.Serve(req, res);
  return res;
}

TEST(Router, MostSpecificPatternThenMethod) {
  const Router router = PatternRouter();
  struct Case {
    const char* method;
    const char* path;  // decoded
    int status;
    const char* want;   // the pattern that answered and its values, or the error text
    const char* allow;  // the Allow header of a 405
  } cases[] = {
      {"GET", "/a", 200, "GET /a", nullptr},
      {"POST", "/a", 200, "POST /a", nullptr},
      // Methods are compared exactly, and HEAD is no GET.
      {"PATCH", "/a", 405, "Method not allowed\n", "GET, POST"},
      {"HEAD", "/a", 405, "Method not allowed\n", "GET, POST"},
      {"get", "/a", 405, "Method not allowed\n", "GET, POST"},
      {"GET", "/a/x", 200, "GET /a/{id} id=x", nullptr},
      {"PUT", "/a/x", 200, "PUT /a/{id} id=x", nullptr},
      {"DELETE", "/a/x", 405, "Method not allowed\n", "GET, PUT"},
      // A literal beats a wildcard for every method: the fixed path is no item.
      {"GET", "/a/fixed", 200, "GET /a/fixed", nullptr},
      {"PUT", "/a/fixed", 405, "Method not allowed\n", "GET"},
      // A wildcard's value ends before a '?', and must not be empty.
      {"GET", "/a/x?y", 200, "GET /a/{id} id=x", nullptr},
      {"GET", "/a/?y", 200, "/", nullptr},
      {"GET", "/a/x/y/z", 200, "/a/{id}/{rest...} id=x rest=y/z", nullptr},
      {"POST", "/a/x/", 200, "/a/{id}/{rest...} id=x", nullptr},
      {"GET", "/a/fixed/more", 200, "/a/{id}/{rest...} id=fixed rest=more", nullptr},
      {"GET", "/b/", 200, "GET /b/{$}", nullptr},
      {"GET", "/b/x", 200, "/", nullptr},
      {"GET", "/c/1/d/2", 200, "GET /c/{x}/d/{y} x=1 y=2", nullptr},
      {"GET", "/c/1/d/e", 200, "GET /c/{x}/d/e x=1", nullptr},
      {"GET", "/c/1/d", 200, "/", nullptr},
      {"BREW", "/static/app.js", 200, "/static/", nullptr},
      {"BREW", "/anything/deeper", 200, "/", nullptr},
  };
  for (const auto& c : cases) {
    const Response res = Serve(router, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.Get("Allow"), c.allow ? std::optional<std::string_view>(c.allow) : std::nullopt)
        << c.method << " " << c.path;
    EXPECT_EQ(router.Routes(c.method, c.path), c.status == 200) << c.method << " " << c.path;
  }
}

TEST(Router, CleaningRedirects) {
  const Router router = PatternRouter();
  struct Case {
    std::string path;  // decoded
    std::string query;
    std::string location;
  } cases[] = {
      // Only a subtree root or "{$}" pattern draws the path without its "/".
      {"/static", "", "/static/"},
      {"/static", "v=1", "/static/?v=1"},
      {"/b", "", "/b/"},
      {"/static/sub/..", "", "/static/"},
      {"/a//x", "", "/a/x"},
      {"/static/../a", "", "/a"},
      {"/a/./x", "x=1&y", "/a/x?x=1&y"},
      {"", "", "/"},
      {"a/x", "", "/a/x"},
      {"/a b/../c d", "", "/c%20d"},
      {"/x?y/./z", "", "/x%3Fy/z"},
      {"/%/./", "", "/%25/"},
  };
  for (const auto& c : cases) {
    const Response res = Serve(router, "GET", c.path, c.query);
    EXPECT_EQ(res.status, 301) << "path '" << c.path << "'";
    EXPECT_EQ(res.headers.Get("Location").value_or("<none>"), c.location) << "path '" << c.path << "'";
  }
  // An exact match of its own is never redirected, whatever lies below it.
  for (const char* path : {"/a", "/a/x", "/c/1/d/e"}) {
    EXPECT_NE(Serve(router, "GET", path).status, 301) << path;
  }
}

TEST(Router, RefusesPatternsThatDoNotSayOneThing) {
  struct Case {
    std::vector<const char*> patterns;  // the last one is refused
  } cases[] = {
      {{"GET /a", "GET /a"}},
      {{"/a/", "/a/"}},
      {{"/a/{x}", "/a/{y}"}},                  // the same paths, written otherwise
      {{"/a/{x}", "/{y}/b"}},                  // "/a/b": neither is more specific
      {{"GET /a/{x}/c", "PUT /{y}/b/{z}"}},    // methods do not part overlapping paths
      {{"/a/{x...}", "/{y}/b/"}},
      {{"a"}}, {{""}}, {{"GET"}},
      {{"/a/{x"}}, {{"/a/x}"}}, {{"/a/{}"}}, {{"/a/b{x}"}},
      {{"/a/{x...}/b"}}, {{"/a/{$}/b"}}, {{"/a/{x}/{x}"}},
      {{"/a//b"}}, {{"/a/./b"}}, {{"/a/../b"}},
  };
  for (const auto& c : cases) {
    Router router;
    for (size_t i = 0; i + 1 < c.patterns.size(); ++i) router.Handle(c.patterns[i], Named(c.patterns[i]));
    EXPECT_THROW(router.Handle(c.patterns.back(), Named("")), std::invalid_argument) << c.patterns.back();
  }
  // Overlapping patterns where one is more specific, and equal paths with
  // other methods, are fine.
  Router router;
  for (const char* pattern : {"/a/{x}", "/a/b", "GET /a/b/", "/a/{x}/", "PUT /a/b", "/{y}/", "/a/{x...}", "/a/{$}"}) {
    EXPECT_NO_THROW(router.Handle(pattern, Named(pattern))) << pattern;
  }
}

// The policy of the route a path reaches as it arrived, before cleaning, as
// the screen of a request head asks for it.
TEST(Router, PolicyOfThePathAsItArrived) {
  const RoutePolicy open{false, {100, false}};
  const RoutePolicy guarded{true, {200, false}};
  const RoutePolicy upload{true, {300, true}};
  Router router;
  router.Handle("/", open, Named("/"));
  router.Handle("/api/", guarded, Named("/api/"));
  router.Handle("/api/login", open, Named("/api/login"));
  router.Handle("POST /api/up", upload, Named("POST /api/up"));
  router.Handle("GET /api/up", open, Named("GET /api/up"));
  struct Case {
    const char* method;
    const char* path;
    std::optional<RoutePolicy> want;
  } cases[] = {
      {"GET", "/api/login", open},
      {"GET", "/api/login/", guarded},
      {"GET", "/api/login/..", guarded},
      {"GET", "/api//login", guarded},
      {"GET", "/api", open},
      {"GET", "/static/../api/x", open},
      {"GET", "//api/x", open},
      {"POST", "/api/up", upload},
      {"GET", "/api/up", open},
      // Another method on the path: a token when any of its routes needs one.
      {"PUT", "/api/up", RoutePolicy{true, {}}},
      {"GET", "", std::nullopt},
      {"GET", "api/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<RoutePolicy> got = router.PolicyFor(c.method, c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.method << " " << c.path;
    if (!got) continue;
    EXPECT_EQ(got->needsToken, c.want->needsToken) << c.method << " " << c.path;
    EXPECT_EQ(got->body.limit, c.want->body.limit) << c.method << " " << c.path;
    EXPECT_EQ(got->body.spool, c.want->body.spool) << c.method << " " << c.path;
  }
}

TEST(Router, HandlerSeesTheRequestUnchanged) {
  Router router;
  Request seen;
  router.Handle("DELETE /api/customers/{id}", [&](Request& req, Response&) { seen = req; });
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
  EXPECT_EQ(seen.PathValue("id"), "a");
}

TEST(Router, RedirectBodyOnlyForGetAndHead) {
  const Router router = PatternRouter();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    const Response res = Serve(router, method, "/static");
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(!res.body.empty(), std::string(method) != "POST") << method;
  }
}

TEST(Router, NoMatchWithoutRootPatternIs404) {
  Router router;
  router.Handle("GET /only", [](Request&, Response& res) { res.body = "only"; });
  const Response res = Serve(router, "GET", "/other");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_FALSE(res.headers.Has("Allow"));
}

}  // namespace
}  // namespace crm::http
