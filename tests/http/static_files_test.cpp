// The front end as the real server serves it: the ./frontend directory made
// at start-up, /static/ files, the index page for every other path, and large
// files sent from disk without holding up other clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>
#include <random>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

// SecurityHeaders logs in with this ADMIN_PASSWORD, so the password in its login bodies has to
// change together with it.
const EnvList kEnv = {{"JWT_SECRET", "static-files-test-signing-key-4a8e1f"}, {"ADMIN_PASSWORD", "pw"}};

// The same seed gives the same bytes on each run, so a failed comparison can be reproduced. The
// bytes are taken from 64-bit draws, eight at a time.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    // The last step copies just what is left: for n = 12 the second step starts at 8 and copies 4
    // bytes, not 8.
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

TEST(StaticFilesOverHttp, FrontendDirectoryAndIndexPage) {
  ServerProcess srv(kEnv);
  struct stat st {};
  // Looked up before the test writes a file of its own, so the directory can't be a by-product of
  // WriteFile. The assertion ends the test here on failure, because st holds nothing useful then.
  ASSERT_EQ(::stat((srv.Dir() / "frontend").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits, leaving the permissions to be compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Must run before index.html is written: with no index page to fall back on, even the root is a
  // 404.
  auto r = srv.Request("GET", "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  srv.WriteFile("frontend/index.html", "<!doctype html><title>crm</title>");
  srv.WriteFile("frontend/js/app.js", "export const x = 1;\n");
  // A path with no file behind it gets the index page with status 200, not a redirect. "/static/"
  // stands for the frontend directory itself, which holds index.html, and "/api" without a further
  // segment still counts as a page.
  for (const char* path : {"/", "/any/deeper/path", "/api", "/static/", "/customers?page=2"}) {
    r = srv.Request("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<!doctype html><title>crm</title>") << path;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*") << path;
  }
  r = srv.Request("GET", "/static/js/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "export const x = 1;\n");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/javascript; charset=utf-8");

  // The locations are compared as sent, relative ones included. "js/" resolved against /static/js
  // gives /static/js/, and "./?v=1" against /static/index.html gives /static/?v=1, so the query
  // survives. The ".." target is answered with its cleaned path, /index.html, which is itself a
  // redirecting target in this table.
  struct Redirect {
    const char* target;
    const char* location;
  } redirects[] = {
      {"/static", "/static/"},
      {"/static/js", "js/"},
      {"/index.html", "./"},
      {"/static/index.html?v=1", "./?v=1"},
      {"/static/../index.html", "/index.html"},
  };
  for (const auto& c : redirects) {
    r = srv.Request("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location").value_or(""), c.location) << c.target;
  }
}

TEST(StaticFilesOverHttp, LargeFilesWholeInRangesAndHead) {
  ServerProcess srv(kEnv);
  // 8 << 20 is 8388608 bytes. That total is written out in the Content-Range and Content-Length
  // texts below, so a new size means new texts.
  const std::string big = RandomBytes(8 << 20, 7);
  srv.WriteFile("frontend/big.bin", big);

  // One client serves the whole test, so a reply with too many or too few bytes would also upset
  // the reading of the next one.
  HttpClient client = srv.Client();
  auto r = client.Request("GET", "/static/big.bin");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(big.size()));
  // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing megabytes of random
  // bytes, which EXPECT_EQ would do.
  EXPECT_TRUE(r.body == big);

  r = client.Request("GET", "/static/big.bin", {{"Range", "bytes=5000000-5000099"}});
  EXPECT_EQ(r.status, 206);
  // Both ends of a byte range are included: 5000000-5000099 is 100 bytes, hence the substr length
  // below.
  EXPECT_EQ(r.Header("Content-Range").value_or(""), "bytes 5000000-5000099/8388608");
  EXPECT_TRUE(r.body == big.substr(5000000, 100));

  // Several ranges: one part each, in the order asked, streamed from the file.
  r = client.Request("GET", "/static/big.bin", {{"Range", "bytes=8000000-8000099,0-9"}});
  EXPECT_EQ(r.status, 206);
  const std::string type = r.Header("Content-Type").value_or("");
  // The server picks the boundary, so the expected body is built from the one it announced. The 9
  // is the length of "boundary=".
  const std::string b = type.substr(type.find("boundary=") + 9);
  // The comparison covers the framing as well as the data: a delimiter line before each part, a
  // blank line after its fields, and a closing delimiter ending in "--". On failure just the first
  // 400 bytes of the reply are shown.
  EXPECT_TRUE(r.body == "--" + b + "\r\nContent-Range: bytes 8000000-8000099/8388608\r\nContent-Type: "
                            "application/octet-stream\r\n\r\n" + big.substr(8000000, 100) + "\r\n--" + b +
                            "\r\nContent-Range: bytes 0-9/8388608\r\nContent-Type: application/octet-stream\r\n\r\n" +
                            big.substr(0, 10) + "\r\n--" + b + "--\r\n")
      << r.raw.substr(0, 400);

  r = client.Request("HEAD", "/static/big.bin");
  EXPECT_EQ(r.status, 200);
  // HEAD reports the length a GET would send, although no body comes with it.
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "8388608");
  EXPECT_EQ(r.body, "");
  // Same connection: nothing of the body followed the HEAD reply.
  r = client.Request("GET", "/static/big.bin", {{"Range", "bytes=-10"}});
  EXPECT_EQ(r.status, 206);
  // A range with no start counts from the end: the last 10 of 8388608 bytes begin at offset
  // 8388598.
  EXPECT_TRUE(r.body == big.substr(big.size() - 10));
}

TEST(StaticFilesOverHttp, SecurityHeaders) {
  ServerProcess srv(kEnv);
  srv.WriteFile("frontend/index.html", "<!doctype html><title>crm</title>");
  srv.WriteFile("frontend/js/app.js", "export const x = 1;\n");
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
  ASSERT_EQ(login.status, 200);
  const std::string token(boost::json::parse(login.body).as_object()["token"].as_string());
  const HeaderList auth = {{"Authorization", "Bearer " + token}};
  // The server's own date is sent back in the "script unchanged" case, so the 304 does not depend
  // on the clock or on date formatting here.
  const std::string lastModified = srv.Request("GET", "/static/js/app.js").Header("Last-Modified").value_or("");

  // Every reply says its type is not to be guessed; the front end's pages
  // also allow only the front end's own scripts and styles and no framing.
  struct Case {
    const char* what;
    std::string method, target;
    HeaderList headers;
    std::string body;
    int status;
    // When false, the two page headers are left unchecked; their absence is not demanded.
    bool page;
  } cases[] = {
      {"index page", "GET", "/", {}, "", 200, true},
      {"index for a deeper path", "GET", "/customers/7", {}, "", 200, true},
      {"script", "GET", "/static/js/app.js", {}, "", 200, true},
      {"script range", "GET", "/static/js/app.js", {{"Range", "bytes=0-5"}}, "", 206, true},
      {"script unchanged", "GET", "/static/js/app.js", {{"If-Modified-Since", lastModified}}, "", 304, true},
      {"missing static file", "GET", "/static/nope.css", {}, "", 404, true},
      {"static directory redirect", "GET", "/static/js", {}, "", 301, true},
      {"login", "POST", "/api/login", {}, R"({"username":"admin","password":"pw"})", 200, false},
      {"failed login", "POST", "/api/login", {}, R"({"username":"admin","password":"no"})", 401, false},
      {"list", "GET", "/api/customers", auth, "", 200, false},
      {"create", "POST", "/api/customers", auth, R"({"customerName":"n"})", 201, false},
      {"no token", "GET", "/api/customers", {}, "", 401, false},
      {"wrong method", "PATCH", "/api/customers", auth, "", 405, false},
      {"unknown item", "POST", "/api/customers/x", auth, "", 404, false},
      {"cleaning redirect", "GET", "/api//customers", auth, "", 301, false},
      {"preflight", "OPTIONS", "/api/customers", {}, "", 200, false},
      {"body too large", "POST", "/api/customers", auth, std::string(9 << 20, ' '), 413, false},
  };
  // The cases share one server and run in table order. The largest sends 9 << 20 = 9437184 spaces
  // and expects to be refused for size with 413.
  for (const auto& c : cases) {
    HttpResponse r = srv.Request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Comparing the full list of values catches a header sent twice as well as a missing one;
    // Header would return the first and hide the repeat.
    EXPECT_EQ(r.HeaderValues("X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << c.what;
    if (c.page) {
      EXPECT_EQ(r.Header("Content-Security-Policy").value_or(""),
                "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'")
          << c.what;
      EXPECT_EQ(r.Header("X-Frame-Options").value_or(""), "DENY") << c.what;
    }
  }
  // The server's own refusals of malformed requests carry it too.
  HttpClient raw = srv.Client();
  // Sent raw because Request would add the Host field, and its absence is what makes this HTTP/1.1
  // request malformed.
  ASSERT_TRUE(raw.SendRaw("GET / HTTP/1.1\r\n\r\n"));
  HttpResponse bad = raw.ReadResponse();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("X-Content-Type-Options").value_or(""), "nosniff");
}

TEST(StaticFilesOverHttp, StalledDownloadDoesNotHoldUpOthers) {
  ServerProcess srv(kEnv);
  // 48 << 20 is 50331648 bytes.
  const std::string big = RandomBytes(48 << 20, 9);
  srv.WriteFile("frontend/huge.bin", big);
  srv.WriteFile("frontend/small.txt", "small");

  // Several clients ask for a file far larger than the socket buffers and
  // then stop reading.
  std::vector<HttpClient> stalled;
  for (int i = 0; i < 4; ++i) {
    // The vector keeps the connections open while the small requests run; a client that went out
    // of scope would close its socket and no longer be stalled.
    stalled.push_back(srv.Client());
    ASSERT_TRUE(stalled.back().SendRaw("GET /static/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // If the unread downloads tied up what the server needs to answer others, these requests would
  // get no reply and the status assertion would stop the test.
  for (int i = 0; i < 20; ++i) {
    auto r = srv.Request("GET", "/static/small.txt");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "small");
  }
  // The stalled downloads still complete, byte for byte.
  auto r = stalled[0].ReadResponse();
  EXPECT_EQ(r.status, 200);
  // One of the four downloads is read to the end; the other three are dropped unread when the
  // vector is destroyed.
  EXPECT_TRUE(r.body == big);
}

}  // namespace
}  // namespace crm::test
