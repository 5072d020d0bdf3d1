// The front end as the real server serves it: the ./frontend directory made
// at start-up, /static/ files, the index page for every other path, and large
// files sent from disk without holding up other clients.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

const EnvList kEnv = {{"JWT_SECRET", "static-files-test-signing-key-4a8e1f"}, {"ADMIN_PASSWORD", "pw"}};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

TEST(StaticFilesOverHttp, FrontendDirectoryAndIndexPage) {
  ServerProcess srv(kEnv);
  struct stat st {};
  ASSERT_EQ(::stat((srv.Dir() / "frontend").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto r = srv.Request("GET", "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  srv.WriteFile("frontend/index.html", "<!doctype html><title>crm</title>");
  srv.WriteFile("frontend/js/app.js", "export const x = 1;\n");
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
  const std::string big = RandomBytes(8 << 20, 7);
  srv.WriteFile("frontend/big.bin", big);

  HttpClient client = srv.Client();
  auto r = client.Request("GET", "/static/big.bin");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(big.size()));
  EXPECT_TRUE(r.body == big);

  r = client.Request("GET", "/static/big.bin", {{"Range", "bytes=5000000-5000099"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Range").value_or(""), "bytes 5000000-5000099/8388608");
  EXPECT_TRUE(r.body == big.substr(5000000, 100));

  r = client.Request("HEAD", "/static/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length").value_or(""), "8388608");
  EXPECT_EQ(r.body, "");
  // Same connection: nothing of the body followed the HEAD reply.
  r = client.Request("GET", "/static/big.bin", {{"Range", "bytes=-10"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == big.substr(big.size() - 10));
}

TEST(StaticFilesOverHttp, StalledDownloadDoesNotHoldUpOthers) {
  ServerProcess srv(kEnv);
  const std::string big = RandomBytes(48 << 20, 9);
  srv.WriteFile("frontend/huge.bin", big);
  srv.WriteFile("frontend/small.txt", "small");

  // Several clients ask for a file far larger than the socket buffers and
  // then stop reading.
  std::vector<HttpClient> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(srv.Client());
    ASSERT_TRUE(stalled.back().SendRaw("GET /static/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 20; ++i) {
    auto r = srv.Request("GET", "/static/small.txt");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "small");
  }
  // The stalled downloads still complete, byte for byte.
  auto r = stalled[0].ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big);
}

}  // namespace
}  // namespace crm::test
