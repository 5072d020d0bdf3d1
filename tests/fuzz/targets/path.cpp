// The path cleaner and the router, with the front end's static routes over a
// small file tree. The input is a request target.
// Properties:
//  - a cleaned path is rooted, has no empty, "." or ".." element, and is
//    stable under cleaning; escaped for a Location header it decodes back
//    to itself;
//  - a handler only ever sees a clean path;
//  - the router's redirect leads, in one step, to a path it serves without
//    another redirect of its own;
//  - a file sent is inside the static root (or is the index page), and the
//    file beside the root is never sent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http/url.hpp"

namespace {

using namespace crm;
using namespace crm::http;

struct Tree {
  std::string base;  // holds www/ (the static root) and secret.txt beside it
  std::string root;
  std::string index;
  Router router;
  std::string lastPattern;  // which API handler ran
  std::string lastPath;     // and the path it saw
};

void Write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

Tree& TheTree() {
  static Tree* tree = [] {
    auto* t = new Tree;
    char tmpl[] = "/tmp/crm-fuzz-path-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) std::abort();
    t->base = dir;
    t->root = t->base + "/www";
    t->index = t->root + "/index.html";
    std::filesystem::create_directories(t->root + "/sub/deeper");
    std::filesystem::create_directories(t->base + "/www-other");
    Write(t->index, "<!doctype html>index");
    Write(t->root + "/app.js", "console.log(1)");
    Write(t->root + "/sub/page.txt", "page");
    Write(t->root + "/sub/deeper/index.html", "deeper");
    Write(t->base + "/secret.txt", "secret");
    Write(t->base + "/www-other/secret.txt", "secret");
    const char* routes[] = {"/api/login",
                            "GET /api/customers",
                            "POST /api/customers",
                            "GET /api/customers/{id}",
                            "PUT /api/customers/{id}",
                            "DELETE /api/customers/{id}",
                            "GET /api/customers/{id}/{rest...}",
                            "GET /api/followups",
                            "GET /api/followups/{id}",
                            "GET /api/customers/list"};
    for (const char* pattern : routes) {
      const std::string p = pattern;
      t->router.Handle(p, [t, p](Request& req, Response& res) {
        t->lastPattern = p;
        t->lastPath = req.path;
        // An item handler always gets a non-empty identifier free of '/' and '?'.
        if (p.find("{id}") != std::string::npos) {
          const std::string_view id = req.PathValue("id");
          FUZZ_CHECK(!id.empty() && id.find_first_of("/?") == std::string_view::npos);
        }
        res.status = 200;
        res.body = "api";
      });
    }
    t->router.Handle("POST /api/customers/import", [t](Request& req, Response& res) {
      t->lastPattern = "/api/customers/import";
      t->lastPath = req.path;
      res.status = 200;
    });
    t->router.Handle("/static/", ServeStaticDir(t->root, "/static/"));
    t->router.Handle("/", ServeFile(t->index));
    std::atexit([] { std::filesystem::remove_all(TheTree().base); });
    return t;
  }();
  return *tree;
}

bool HasBadElement(std::string_view p) {
  // Elements between slashes; the first is the empty text before the root.
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "." || e == "..") return true;
    if (e.empty() && j != p.size()) return true;  // "//"
    i = j + 1;
  }
  return false;
}

// Builds the request the server would hand to the route table; false when
// the path does not decode (the server answers 400 itself).
bool MakeRequest(std::string_view method, std::string_view target, Request& req) {
  req = Request{};
  req.method = method;
  req.target = target;
  const size_t q = target.find('?');
  req.rawPath = target.substr(0, q);
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto path = DecodePath(req.rawPath);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

void CheckResponse(const Tree& t, const Response& res) {
  if (!res.file) return;
  const std::string& p = res.file->path;
  FUZZ_CHECK(p == t.index || p.compare(0, t.root.size() + 1, t.root + "/") == 0);
  FUZZ_CHECK(p.find("/../") == std::string::npos);
  FUZZ_CHECK(p.find("secret") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Tree& t = TheTree();
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string_view method = kMethods[data[0] & 3];
  const std::string_view target = fuzz::AsText(data + 1, size - 1);

  // The cleaner on its own, for any text.
  const std::string cleaned = CleanRequestPath(target);
  FUZZ_CHECK(!cleaned.empty() && cleaned[0] == '/');
  FUZZ_CHECK(!HasBadElement(cleaned));
  FUZZ_CHECK(CleanRequestPath(cleaned) == cleaned);
  auto escaped = DecodePath(EscapePath(cleaned));
  FUZZ_CHECK(escaped.ok() && *escaped == cleaned);
  const std::string plain = CleanPath(target);
  FUZZ_CHECK(CleanPath(plain) == plain);

  Request req;
  if (!MakeRequest(method, target, req)) return 0;
  Response res;
  t.lastPattern.clear();
  t.router.Serve(req, res);
  CheckResponse(t, res);
  if (!t.lastPattern.empty()) {
    FUZZ_CHECK(t.lastPath == CleanRequestPath(t.lastPath));
    FUZZ_CHECK(t.router.Routes(req.method, t.lastPath));
  }
  if (res.status != 301) return 0;
  auto location = res.headers.Get("Location");
  FUZZ_CHECK(location.has_value());
  if (location->empty() || (*location)[0] != '/') return 0;  // a file's own relative redirect

  // A redirect of the router's own: the query is kept, and following it
  // reaches a handler (or 404) without another redirect of the router's.
  const std::string loc(*location);
  if (!req.rawQuery.empty()) {
    FUZZ_CHECK(loc.size() > req.rawQuery.size() &&
               loc.compare(loc.size() - req.rawQuery.size() - 1, std::string::npos, "?" + req.rawQuery) == 0);
  }
  Request next;
  FUZZ_CHECK(MakeRequest(method, loc, next));
  FUZZ_CHECK(next.rawQuery == req.rawQuery);
  Response res2;
  t.lastPattern.clear();
  t.router.Serve(next, res2);
  CheckResponse(t, res2);
  if (res2.status == 301) {
    auto again = res2.headers.Get("Location");
    FUZZ_CHECK(again.has_value() && !again->empty() && (*again)[0] != '/');
  }
  return 0;
}
