#include "http/router.hpp"

#include <gtest/gtest.h>

namespace crm::http {
namespace {

// A router shaped like the service's route table; each handler answers with
// its own name, and item handlers add the identifier they were given.
Router ServiceLikeRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Request& req, Response& res) {
      res.body = name;
      if (!req.PathValue("id").empty()) res.body += ":" + std::string(req.PathValue("id"));
    };
  };
  // Registered in an order unrelated to length: the longest subtree wins anyway.
  r.Handle("*", "/", named("index"));
  r.Handle("*", "/api/login", named("login"));
  r.Handle("GET", "/api/customers", named("customers"));
  r.Handle("POST", "/api/customers", named("create-customer"));
  r.Handle("GET", "/api/customers/{id}", named("customer"));
  r.Handle("PUT", "/api/customers/{id}", named("update-customer"));
  r.Handle("DELETE", "/api/customers/{id}", named("delete-customer"));
  r.HandleAction("POST", "/api/customers/import", named("import"));
  r.Handle("GET", "/api/followups", named("followups"));
  r.Handle("GET", "/api/followups/{id}", named("followup"));
  r.Handle("GET", "/api/customers/list", named("customer-list"));
  r.Handle("*", "/static/", named("static"));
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
      {"/api/customers/abc/def", "", 200, "customer:abc"},
      {"/api/customers/list", "", 200, "customer-list"},
      {"/api/customers/list/", "", 200, "customer:list"},
      {"/api/customers/import", "", 200, "customer:import"},
      {"/api/followups/x", "x=1", 200, "followup:x"},
      {"/api/followups/a?b/c", "", 200, "followup:a"},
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

// The method decides within a path: an exact path answers 405 for a method
// it has no route for, a subtree 404; an action takes only its own method.
TEST(Router, MethodsAndIdentifiers) {
  Router router = ServiceLikeRouter();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* want;  // handler name, or the error text
  } cases[] = {
      {"POST", "/api/customers", 200, "create-customer"},
      {"PATCH", "/api/customers", 405, "Method not allowed"},
      {"HEAD", "/api/customers", 405, "Method not allowed"},
      {"get", "/api/customers", 405, "Method not allowed"},
      {"POST", "/api/customers/list", 405, "Method not allowed"},
      {"PUT", "/api/customers/list", 405, "Method not allowed"},
      {"POST", "/api/customers/import", 200, "import"},
      {"PUT", "/api/customers/import", 200, "update-customer:import"},
      {"DELETE", "/api/customers/import", 200, "delete-customer:import"},
      {"PATCH", "/api/customers/import", 404, "404 page not found"},
      {"POST", "/api/customers/import/", 404, "404 page not found"},
      {"POST", "/api/customers/abc", 404, "404 page not found"},
      {"HEAD", "/api/customers/abc", 404, "404 page not found"},
      {"GET", "/api/customers/", 404, "404 page not found"},
      {"GET", "/api/customers/?x", 404, "404 page not found"},
      {"DELETE", "/api/customers/abc/more", 200, "delete-customer:abc"},
      {"PUT", "/api/followups/abc", 404, "404 page not found"},
      {"DELETE", "/api/login", 200, "login"},
      {"BREW", "/anything", 200, "index"},
      {"PUT", "/static/app.js", 200, "static"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.status == 200 ? std::string(c.want) : std::string(c.want) + "\n")
        << c.method << " " << c.path;
    EXPECT_FALSE(res.headers.Has("Allow")) << c.method << " " << c.path;
    EXPECT_EQ(router.Routes(c.method, c.path), c.status == 200) << c.method << " " << c.path;
  }
}

TEST(Router, HandlerSeesTheRequestUnchanged) {
  Router router;
  Request seen;
  router.Handle("DELETE", "/api/customers/{id}", [&](Request& req, Response&) { seen = req; });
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
  router.Handle("GET", "/only", [](Request&, Response& res) { res.body = "only"; });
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
  router.Handle("GET", "/a/{id}", [](Request&, Response& res) { res.body = "first"; });
  router.Handle("GET", "/a/{id}", [](Request&, Response& res) { res.body = "second"; });
  Request req;
  req.method = "GET";
  req.path = "/a/b";
  Response res;
  router.Serve(req, res);
  EXPECT_EQ(res.body, "second");
}

}  // namespace
}  // namespace crm::http
