// The token is checked on the request head, before any of the body is read:
// a client without a valid token can make the server neither hold a body in
// memory nor spool one to disk. Its 401 comes right after the head, with the
// token check's own bytes, and the connection then ends gracefully.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http/support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class TokenBeforeBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<ServerProcess>(
        EnvList{{"JWT_SECRET", "token-before-body-signing-key-3f9c-0123456789"}, {"ADMIN_PASSWORD", "pw"}, {"TMPDIR", spool_.string()}});
    auto r = srv_->Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    token_ = std::string(boost::json::parse(r.body).as_object()["token"].as_string());
  }
  void TearDown() override { srv_.reset(); }

  // The refusal as the token check writes it, field by field, the values of
  // Date and X-Request-Id aside.
  static void ExpectRefusal(const HttpResponse& r, const std::string& text, const std::string& code, bool closes) {
    ASSERT_EQ(r.status, 401) << r.error << "\n" << r.raw;
    HeaderList want = {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                       {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
                       {"Content-Type", "text/plain; charset=utf-8"},
                       {"X-Content-Type-Options", "nosniff"},
                       {"X-Error-Code", code},
                       {"Access-Control-Expose-Headers", "X-Error-Code, X-Request-Id"},
                       {"X-Request-Id", ""},
                       {"Date", ""},
                       {"Content-Length", std::to_string(text.size() + 1)}};
    if (closes) want.push_back({"Connection", "close"});
    HeaderList got = r.headers;
    for (auto& [name, value] : got) {
      if (name == "Date" || name == "X-Request-Id") value.clear();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.body, text + "\n");
    EXPECT_EQ(r.closed, closes);
  }

  testing::TempDir spoolDir_{"crm-token-body"};  // the server's TMPDIR
  fs::path spool_{spoolDir_.Path()};
  std::unique_ptr<ServerProcess> srv_;
  std::string token_;
};

TEST_F(TokenBeforeBodyTest, RefusedRightAfterTheHead) {
  const std::string length8m = std::to_string((8 << 20) - 1);
  struct Case {
    const char* what;
    std::string head;  // its body is never sent
    const char* text;
    const char* code;
  } cases[] = {
      {"create without a token",
       "POST /api/customers HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " + length8m +
           "\r\n\r\n",
       "未授权访问", "tokenMissing"},
      {"a 256 MiB import with a forged token",
       "POST /api/customers/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a.b.c\r\n"
       "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 268435456\r\n\r\n",
       "无效或过期的Token", "invalidToken"},
      {"an import past its limit without a token",
       "POST /api/customers/import HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n", "未授权访问", "tokenMissing"},
      {"a chunked update with a lower-case bearer",
       "PUT /api/followups/abc HTTP/1.1\r\nHost: x\r\nAuthorization: bearer " + token_ +
           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "无效的校验格式", "invalidAuthHeader"},
      {"asks to continue, without a token",
       "POST /api/followups HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n",
       "未授权访问", "tokenMissing"},
      {"a token in the body's place",
       "POST /api/customers/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer\r\nContent-Length: 4096\r\n\r\n",
       "无效的校验格式", "invalidAuthHeader"},
  };
  for (const auto& c : cases) {
    HttpClient client = srv_->Client();
    client.SetTimeout(milliseconds(3000));  // a server waiting for the body never answers
    ASSERT_TRUE(client.SendRaw(c.head)) << c.what;
    HttpResponse r = client.ReadResponse();  // the first answer: never "100 Continue"
    SCOPED_TRACE(c.what);
    ExpectRefusal(r, c.text, c.code, true);
    // Nothing was spooled for the import.
    EXPECT_TRUE(fs::is_empty(spool_)) << fs::directory_iterator(spool_)->path();
  }
  EXPECT_FALSE(fs::exists(srv_->Dir() / "data" / "customers.json"));

  // A refusal without a body leaves the connection open for the next request.
  HttpClient client = srv_->Client();
  ExpectRefusal(client.Request("GET", "/api/customers"), "未授权访问", "tokenMissing", false);
  EXPECT_EQ(client.Request("GET", "/api/customers", {{"Authorization", "Bearer " + token_}}).status, 200);
}

TEST_F(TokenBeforeBodyTest, ClientStillSendingReadsItsRefusal) {
  // Clients that write the whole body before they read: the server drains
  // what they send instead of resetting the connection under them.
  const std::string body((8 << 20) - 1, '{');
  std::vector<std::thread> clients;
  std::vector<HttpResponse> answers(8);
  std::vector<bool> sent(answers.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      HttpClient c = srv_->Client();
      c.SetTimeout(milliseconds(10000));
      sent[i] = c.SendRaw("POST /api/customers HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n") &&
                c.SendRaw(body);
      answers[i] = c.ReadResponse();
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(sent[i]) << "the upload was cut off";
    ExpectRefusal(answers[i], "未授权访问", "tokenMissing", true);
  }
}

TEST_F(TokenBeforeBodyTest, AuthorisedAndOpenRequestsAreServedAsEver) {
  const HeaderList auth = {{"Authorization", "Bearer " + token_}};
  HttpClient client = srv_->Client();
  ASSERT_TRUE(client.SendRaw("POST /api/customers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                             "\r\nExpect: 100-continue\r\nContent-Length: 24\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().status, 100);
  ASSERT_TRUE(client.SendRaw(R"({"customerName":"after"})"));
  HttpResponse created = client.ReadResponse();
  EXPECT_EQ(created.status, 201) << created.raw;
  EXPECT_FALSE(created.closed);

  // A body of 8 MiB - 1 is still taken in with a token (and refused as JSON).
  HttpResponse big = srv_->Request("POST", "/api/customers", auth, std::string((8 << 20) - 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Invalid request body\n");

  // Paths outside /api/ and OPTIONS never ask for a token.
  EXPECT_EQ(srv_->Request("OPTIONS", "/api/customers", {}, "").status, 200);
  EXPECT_EQ(srv_->Request("GET", "/api").status, 404);  // no index page in this directory
}

TEST_F(TokenBeforeBodyTest, LoginHasASmallBodyLimitOfItsOwn) {
  const std::string login = R"({"username":"admin","password":"pw"})";
  struct Case {
    const char* what;
    std::string body;
    int status;
  } cases[] = {
      {"a plain login", login, 200},
      {"padded to 64 KiB", login + std::string((64 << 10) - login.size(), ' '), 200},
      {"padded past 64 KiB", login + std::string((64 << 10) - login.size() + 1, ' '), 413},
      {"an 8 MiB login", login + std::string(8 << 20, ' '), 413},
  };
  for (const auto& c : cases) {
    HttpResponse r = srv_->Request("POST", "/api/login", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.raw.substr(0, 300);
  }
}

}  // namespace
}  // namespace crm::test
