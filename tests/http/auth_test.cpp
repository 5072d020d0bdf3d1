// Login, the token check and the secrets, as a client and an operator see
// them: the real server on loopback, and the first-run settings script.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"
#include "support/forged_token.hpp"
#include "support/temp_dir.hpp"

namespace crm::test {
namespace {

using testing::Mac;
using testing::Url;

// Checks who gets in and who is refused, from the login reply through the token check to the
// throttling of failed logins. Tests of single answers share one server, while those of restarts,
// throttling and refused starts run their own processes, since counts and settings belong to a
// process. Tokens come either from a real login or from a helper that signs with the same key as
// the server. The last part sources the settings script in a clean shell, compares what it sets
// with the file it creates, and finally logs in to a server with the generated values.
constexpr std::string_view kKey = "auth-integration-signing-key-3c9d02";
constexpr std::string_view kPassword = "Pw-auth-42";
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)}, {"ADMIN_PASSWORD", std::string(kPassword)}};

// Builds a token outside the server. The key defaults to the server's own, so the result is
// accepted as long as its claims are.
std::string MakeToken(std::string_view alg, const EVP_MD* md, std::string_view claims,
                      std::string_view key = kKey) {
  return testing::SignedToken(testing::AlgHeader(alg), claims, key, md);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Order and spacing are part of the contract: LoginTokenOpensTheApi compares the encoded text, not
// parsed claims. ExpClaims(100) gives {"exp":100,"username":"admin"}.
std::string ExpClaims(int64_t exp) { return R"({"exp":)" + std::to_string(exp) + R"(,"username":"admin"})"; }

// Nothing is escaped, so neither argument may contain a quote or a backslash.
std::string LoginBody(std::string_view user, std::string_view password) {
  return R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) + R"("})";
}

// Adds the newline that ends each plain-text reply. The error code is not checked here; callers
// that care compare X-Error-Code themselves.
void ExpectText(const HttpResponse& r, int status, const std::string& text, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << "\n" << r.raw;
  EXPECT_EQ(r.body, text + "\n") << what;
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << what;
}

// Returns an empty string for any status but 200, without parsing, since refusals are plain text
// and the parser would throw on them. Callers test for the empty string or use the token in a
// request that then fails.
std::string TokenFrom(const HttpResponse& r) {
  EXPECT_EQ(r.status, 200) << r.raw;
  if (r.status != 200) return {};
  return std::string(boost::json::parse(r.body).as_object().at("token").as_string());
}

// Keeps one server for the suite but no token, as each test brings or builds its own. The server
// also keeps its count of failed logins between these tests.
class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda needs no capture because srv is static. If the start fails, the fatal assertion
    // keeps the test body from running with a null pointer.
    ASSERT_TRUE(suite.Run([] { srv = new ServerProcess(kEnv); })) << kSuiteSetUpFailed;
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static HttpResponse Customers(const HeaderList& headers) {
    return srv->Request("GET", "/api/customers", headers);
  }
  static SuiteSetUp suite;
  static ServerProcess* srv;
};
SuiteSetUp AuthServerTest::suite;
ServerProcess* AuthServerTest::srv = nullptr;

TEST_F(AuthServerTest, LoginAnswers) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
    std::string code;  // X-Error-Code
  };
  // Bodies that are no JSON object or have a wrong type give 400, but "null" and "{}" pass as
  // logins with empty fields and give 401. Four rows are counted as wrong credentials.
  // LoginThrottle shows an address shut out after 20 failures, so many more such rows would make
  // the login in the next test fail with 429.
  const Case cases[] = {
      {"GET", "/api/login", "", 405, "方法不允许", "methodNotAllowed"},
      {"GET", "/api/login?x=1", "", 405, "方法不允许", "methodNotAllowed"},
      {"PUT", "/api/login", LoginBody("admin", kPassword), 405, "方法不允许", "methodNotAllowed"},
      {"POST", "/api/login", "", 400, "请求参数错误", "invalidLoginRequest"},
      {"POST", "/api/login", "not json", 400, "请求参数错误", "invalidLoginRequest"},
      {"POST", "/api/login", "[]", 400, "请求参数错误", "invalidLoginRequest"},
      {"POST", "/api/login", R"({"username":5})", 400, "请求参数错误", "invalidLoginRequest"},
      {"POST", "/api/login", "null", 401, "用户名或密码错误", "wrongCredentials"},
      {"POST", "/api/login", "{}", 401, "用户名或密码错误", "wrongCredentials"},
      {"POST", "/api/login", LoginBody("admin", "wrong"), 401, "用户名或密码错误", "wrongCredentials"},
      {"POST", "/api/login", LoginBody("Admin", kPassword), 401, "用户名或密码错误", "wrongCredentials"},
      // /api/login/ is not the login: it needs a token.
      {"POST", "/api/login/", LoginBody("admin", kPassword), 401, "未授权访问", "tokenMissing"},
  };
  for (const Case& c : cases) {
    HttpResponse r = srv->Request(c.method, c.target, {}, c.body);
    ExpectText(r, c.status, c.text, c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << c.method << " " << c.target << " " << c.body;
  }

  // The preflight is answered before the method check, which would otherwise give 405 as for GET.
  HttpResponse preflight = srv->Request("OPTIONS", "/api/login");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.body, "");
}

TEST_F(AuthServerTest, LoginTokenOpensTheApi) {
  // The server takes its own time somewhere between the two readings, so the expiry is known only
  // as a range.
  const int64_t before = Now();
  // The body is read as JSON whatever its Content-Type says, and the member names match without
  // regard to case.
  HttpResponse login = srv->Request("POST", "/api/login", {{"Content-Type", "text/plain"}},
                                     R"({"USERNAME":"admin","PASSWORD":")" + std::string(kPassword) + "\"}");
  const int64_t after = Now();
  EXPECT_EQ(login.Header("Content-Type").value_or(""), "application/json");
  ASSERT_TRUE(login.body.ends_with("}\n")) << login.body;
  const std::string token = TokenFrom(login);
  ASSERT_FALSE(token.empty());

  // The token is exactly what a client could have made with the key.
  const size_t dot2 = token.rfind('.');
  const std::string claimsPart = token.substr(token.find('.') + 1, dot2 - token.find('.') - 1);
  EXPECT_EQ(token.substr(0, token.find('.')), Url(R"({"alg":"HS256","typ":"JWT"})"));
  // The signature covers the header, the first dot and the claims, but not the second dot.
  EXPECT_EQ(token.substr(dot2 + 1), Url(Mac(EVP_sha256(), kKey, token.substr(0, dot2))));
  bool expMatches = false;
  // Tokens last 86400 seconds, one day. With readings of 100 and 101 the loop accepts an expiry of
  // 86500 or 86501 and nothing else.
  for (int64_t t = before; t <= after; ++t) expMatches |= claimsPart == Url(ExpClaims(t + 86400));
  EXPECT_TRUE(expMatches) << claimsPart;

  HttpResponse list = Customers({{"Authorization", "Bearer " + token}});
  EXPECT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.Header("Content-Type").value_or(""), "application/json");
}

// The Authorization field's shape. What the token itself must be is the
// shared table of token rules, which it_token_attacks_test sends.
TEST_F(AuthServerTest, AuthorizationAnswers) {
  // Expires an hour ahead, so the rows with a wrong shape fail for their shape and not for their
  // token.
  const std::string valid = MakeToken("HS256", EVP_sha256(), ExpClaims(Now() + 3600));
  struct Case {
    std::string name;
    HeaderList headers;
    int status;  // 200: the list was served
    std::string text;
    std::string code;  // X-Error-Code
  };
  // The accepted shape is the exact word "Bearer", one space and one piece without spaces. The
  // field's name may be in small letters, the word may not. The last row has the right shape and a
  // signature that is one character too long, so it passes this step and fails in the token check
  // with another code.
  const Case cases[] = {
      {"no header", {}, 401, "未授权访问", "tokenMissing"},
      {"empty header", {{"Authorization", ""}}, 401, "未授权访问", "tokenMissing"},
      {"valid HS256", {{"Authorization", "Bearer " + valid}}, 200, "", ""},
      {"header name in small letters", {{"authorization", "Bearer " + valid}}, 200, "", ""},
      {"word Token", {{"Authorization", "Token " + valid}}, 401, "无效的校验格式", "invalidAuthHeader"},
      {"bearer in small letters", {{"Authorization", "bearer " + valid}}, 401, "无效的校验格式", "invalidAuthHeader"},
      {"two spaces", {{"Authorization", "Bearer  " + valid}}, 401, "无效的校验格式", "invalidAuthHeader"},
      {"Bearer alone", {{"Authorization", "Bearer"}}, 401, "无效的校验格式", "invalidAuthHeader"},
      {"Bearer and spaces", {{"Authorization", "Bearer   "}}, 401, "无效的校验格式", "invalidAuthHeader"},
      {"third piece", {{"Authorization", "Bearer " + valid + " x"}}, 401, "无效的校验格式", "invalidAuthHeader"},
      {"a bad token", {{"Authorization", "Bearer " + valid + "x"}}, 401, "无效或过期的Token", "invalidToken"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Customers(c.headers);
    // The list's body depends on the stored data, so only its status is compared.
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << c.name << "\n" << r.raw;
    } else {
      ExpectText(r, c.status, c.text, c.name);
      EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << c.name;
      // The refusal passes through the cross-origin wrapper, which lets scripts read its code.
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*") << c.name;
      EXPECT_EQ(r.Header("Access-Control-Expose-Headers").value_or(""), "X-Error-Code, X-Request-Id") << c.name;
    }
  }
}

TEST_F(AuthServerTest, OpenPathsIgnoreTheAuthorizationHeader) {
  srv->WriteFile("frontend/index.html", "<p>index</p>");
  srv->WriteFile("frontend/app.js", "let a = 1;");
  // Runs each request without the header and with a useless one; both rounds must give the same
  // answers.
  for (const HeaderList& headers : {HeaderList{}, HeaderList{{"Authorization", "Bearer junk"}}}) {
    EXPECT_EQ(srv->Request("GET", "/", headers).body, "<p>index</p>");
    EXPECT_EQ(srv->Request("GET", "/api", headers).body, "<p>index</p>");
    EXPECT_EQ(srv->Request("GET", "/static/app.js", headers).body, "let a = 1;");
    // The path as it arrived decides: this one is cleaned only afterwards.
    HttpResponse redirect = srv->Request("GET", "/static/../api/customers", headers);
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.Header("Location").value_or(""), "/api/customers");
  }
  // Shows the other side of the rule: a path under /api/ is refused even though nothing is
  // registered there.
  ExpectText(srv->Request("GET", "/api/nothing"), 401, "未授权访问", "/api/nothing");
}

TEST(AuthTokens, KeepWorkingAcrossRestartsWithTheSameKeyOnly) {
  std::string token;
  {
    ServerProcess first(kEnv);
    token = TokenFrom(first.Request("POST", "/api/login", {}, LoginBody("admin", kPassword)));
  }
  ASSERT_FALSE(token.empty());
  const HeaderList auth = {{"Authorization", "Bearer " + token}};

  ServerProcess sameKey(kEnv);
  // This process has never seen the login. It accepts the token on its signature and expiry, so no
  // session is kept on the server.
  EXPECT_EQ(sameKey.Request("GET", "/api/customers", auth).status, 200);

  // Only the key differs from the first server, so the refusal can come from nothing else.
  // Changing the key therefore ends every token issued before.
  ServerProcess rotated({{"JWT_SECRET", "a-new-signing-key-after-rotation-71e2"}, {"ADMIN_PASSWORD", std::string(kPassword)}});
  ExpectText(rotated.Request("GET", "/api/customers", auth), 401, "无效或过期的Token", "rotated key");
}

TEST(AuthTokens, AccountSettingsComeFromTheEnvironment) {
  ServerProcess srv({{"JWT_SECRET", "second-account-signing-key-0d5b8a"}, {"ADMIN_USERNAME", "boss"}, {"ADMIN_PASSWORD", "p2"}});
  // The password is right and the name is the usual default, so the 401 shows that ADMIN_USERNAME
  // replaces the default and does not add a second account.
  ExpectText(srv.Request("POST", "/api/login", {}, LoginBody("admin", "p2")), 401, "用户名或密码错误",
             "default name no longer valid");
  const std::string token = TokenFrom(srv.Request("POST", "/api/login", {}, LoginBody("boss", "p2")));
  EXPECT_EQ(srv.Request("GET", "/api/customers", {{"Authorization", "Bearer " + token}}).status, 200);
}

// --- password guessing ---

TEST(LoginThrottle, TwentyFailuresShutOneAddressOutAndNoOther) {
  // Uses a process of its own, because the test counts failures from zero and leaves the address
  // shut out.
  ServerProcess srv(kEnv);
  for (int i = 0; i < 20; ++i) {
    // All 20 failures are still answered as wrong credentials; the refusal starts with the next
    // request.
    ExpectText(srv.Request("POST", "/api/login", {}, LoginBody("admin", "guess-" + std::to_string(i))), 401,
               "用户名或密码错误", "guess " + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) {
    // Sends the right password on purpose: once shut out, the address is refused whatever it
    // sends.
    HttpResponse r = srv.Request("POST", "/api/login", {}, LoginBody("admin", kPassword));
    ExpectText(r, 429, "登录失败次数过多，请稍后再试", "after 20 failures");
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), "tooManyLogins");
    // A missing header becomes "0" and fails the lower bound below.
    const int wait = std::atoi(r.Header("Retry-After").value_or("0").c_str());
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  // Another loopback address is another client.
  HttpClient other(srv.Port());
  other.SetSourceAddress("127.0.0.2");
  // The same user name is still open to others here, because 20 failures just use up the name's
  // free ones; the waits for the name start with the failure after that.
  HttpResponse fine = other.Request("POST", "/api/login", {}, LoginBody("admin", kPassword));
  EXPECT_FALSE(TokenFrom(fine).empty());

  const std::string err = srv.Stderr();
  size_t lines = 0;
  // Counts each occurrence; the increment moves past the last match, or the search would find it
  // again for ever. One line is expected although 20 failures and five refusals came from the
  // address.
  for (size_t pos = 0; (pos = err.find("failed logins from 127.0.0.1 ", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // Each wrong password began with "guess", so this one search shows that none of them was logged.
  EXPECT_EQ(err.find("guess"), std::string::npos) << err;
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  EXPECT_EQ(err.find("127.0.0.2"), std::string::npos) << err;
}

// Behind a trusted proxy, each client behind it has its own count; a client
// that is no trusted proxy cannot pick its count by sending the header.
TEST(LoginThrottle, BehindATrustedProxyEachClientCountsApart) {
  EnvList env = kEnv;
  // Makes the address that the test itself connects from a trusted proxy, so its X-Forwarded-For
  // header decides whose count a login goes to.
  env.emplace_back("TRUSTED_PROXIES", "127.0.0.1");
  ServerProcess srv(env);
  const HeaderList guesser = {{"X-Forwarded-For", "198.51.100.7"}};
  for (int i = 0; i < 20; ++i) {
    ExpectText(srv.Request("POST", "/api/login", guesser, LoginBody("admin", "guess-" + std::to_string(i))), 401,
               "用户名或密码错误", "guess " + std::to_string(i));
  }
  ExpectText(srv.Request("POST", "/api/login", guesser, LoginBody("admin", kPassword)), 429,
             "登录失败次数过多，请稍后再试", "the guesser, after 20 failures");
  // Another client through the same proxy, and the proxy's own address.
  EXPECT_FALSE(TokenFrom(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "198.51.100.8"}},
                                     LoginBody("admin", kPassword)))
                   .empty());
  EXPECT_FALSE(TokenFrom(srv.Request("POST", "/api/login", {}, LoginBody("admin", kPassword))).empty());
  // What the client wrote in front of the proxy's entry does not move it.
  ExpectText(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "203.0.113.1, 198.51.100.7"}},
                         LoginBody("admin", kPassword)),
             429, "登录失败次数过多，请稍后再试", "the guesser posing as another");
  EXPECT_NE(srv.Stderr().find("failed logins from 198.51.100.7 "), std::string::npos) << srv.Stderr();

  // 127.0.0.2 is no trusted proxy: its header is not believed.
  HttpClient direct(srv.Port());
  direct.SetSourceAddress("127.0.0.2");
  for (int i = 0; i < 20; ++i) {
    direct.Request("POST", "/api/login", {{"X-Forwarded-For", "192.0.2." + std::to_string(i)}},
                   LoginBody("admin", "guess"));
  }
  ExpectText(direct.Request("POST", "/api/login", {{"X-Forwarded-For", "192.0.2.99"}}, LoginBody("admin", kPassword)),
             429, "登录失败次数过多，请稍后再试", "a direct client naming new addresses");
}

// The attack spread over addresses: 60 clients behind the proxy, 20 wrong
// guesses each at one name, as fast as they come. The name's budget holds
// them to a few tries; the right password from a new address is told to wait
// too, and gets in once the wait is over (never a lockout for good).
TEST(LoginThrottle, GuessesAtOneNameFromManyAddressesAreHeldUp) {
  EnvList env = kEnv;
  env.emplace_back("TRUSTED_PROXIES", "127.0.0.1");
  ServerProcess srv(env);
  int wrong = 0;
  int held = 0;
  // The clients take turns, so the first 20 failures come from 20 different addresses with one
  // failure each. No address is near its own limit then, and what refuses the rest is the count
  // for the name.
  for (int guess = 0; guess < 20; ++guess) {
    for (int client = 1; client <= 60; ++client) {
      auto r = srv.Request("POST", "/api/login", {{"X-Forwarded-For", "198.18.0." + std::to_string(client)}},
                           LoginBody("admin", "guess-" + std::to_string(guess)));
      if (r.status == 401) ++wrong;
      if (r.status == 429) ++held;
    }
  }
  // 20 free failures, then waits of 1, 2, 4 ... s: a run this short reaches few of them.
  EXPECT_GE(wrong, 20);
  // The 21st failure starts a wait of 1 s, and the next ones waits of 2, 4 and 8 s. So the 22nd
  // can come after 1 s, the 23rd after 3 s, the 24th after 7 s and a 25th only after 15 s.
  EXPECT_LE(wrong, 24);
  // 20 rounds of 60 clients make 1200 requests, and each must have ended in one of the two counted
  // answers.
  EXPECT_EQ(wrong + held, 1200);
  // The address is new and has no failures, so only the name's wait can refuse it. It must follow
  // the loop directly, while that wait is still running.
  HttpResponse r = srv.Request("POST", "/api/login", {{"X-Forwarded-For", "203.0.113.50"}}, LoginBody("admin", kPassword));
  ExpectText(r, 429, "登录失败次数过多，请稍后再试", "the right password while the name waits");
  const int wait = std::atoi(std::string(r.Header("Retry-After").value_or("0")).c_str());
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 300);
  // Another name is not held up by this one's budget.
  ExpectText(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "203.0.113.51"}}, LoginBody("someone", "x")), 401,
             "用户名或密码错误", "another name");
  EXPECT_NE(srv.Stderr().find("failed logins for the user name \"admin\""), std::string::npos) << srv.Stderr();
}

// LOGIN_NAME_FAILURES sets the name's free failures; the wait that follows
// is told in Retry-After and ends.
TEST(LoginThrottle, TheNamesBudgetIsASetting) {
  EnvList env = kEnv;
  env.emplace_back("TRUSTED_PROXIES", "127.0.0.1");
  env.emplace_back("LOGIN_NAME_FAILURES", "3");
  ServerProcess srv(env);
  // Each call comes from another client address, so the per-address count never matters and only
  // the name's budget is measured.
  auto from = [&](int client, std::string_view password) {
    return srv.Request("POST", "/api/login", {{"X-Forwarded-For", "198.18.1." + std::to_string(client)}},
                       LoginBody("admin", password));
  };
  // Three failures are free, and the fourth is still answered with 401 but starts the first wait.
  // The limit is thus seen from the fifth request on.
  for (int i = 1; i <= 4; ++i) ExpectText(from(i, "guess"), 401, "用户名或密码错误", "failure " + std::to_string(i));
  HttpResponse held = from(5, kPassword);
  ExpectText(held, 429, "登录失败次数过多，请稍后再试", "after the fourth failure");
  EXPECT_EQ(held.Header("Retry-After").value_or(""), "1");
  // Slightly longer than the one second announced in Retry-After, so the wait is over when the
  // right password is sent again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(TokenFrom(from(6, kPassword)).empty());
}

// Proxies write hops with their ports: each client behind them still counts
// apart. A hop that is no address counts the request under the proxy, and
// the log says so once.
TEST(LoginThrottle, HopsWithPortsCountApartAndAnUnreadableHopIsLoggedOnce) {
  EnvList env = kEnv;
  env.emplace_back("TRUSTED_PROXIES", "127.0.0.1");
  ServerProcess srv(env);
  const HeaderList guesser = {{"X-Forwarded-For", "198.51.100.7:5040"}};
  // The replies are not checked; the 429 that follows shows that all 20 were counted together.
  for (int i = 0; i < 20; ++i) srv.Request("POST", "/api/login", guesser, LoginBody("admin", "guess"));
  // Another port with the same address must meet the same count, or a client could start afresh
  // with each connection.
  ExpectText(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "198.51.100.7:6000"}}, LoginBody("admin", kPassword)),
             429, "登录失败次数过多，请稍后再试", "the guesser from another port");
  // The reverse case: the same port with another address has a count of its own.
  EXPECT_FALSE(TokenFrom(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "198.51.100.8:5040"}},
                                     LoginBody("admin", kPassword)))
                   .empty());
  // An IPv6 hop has its address in brackets, since the colon before the port would otherwise be
  // ambiguous.
  EXPECT_FALSE(TokenFrom(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "[2001:db8::8]:443"}},
                                     LoginBody("admin", kPassword)))
                   .empty());
  for (int i = 0; i < 3; ++i) {
    // With an unreadable hop the login counts under the proxy's address, which has no failures
    // here, so it is let in.
    EXPECT_FALSE(
        TokenFrom(srv.Request("POST", "/api/login", {{"X-Forwarded-For", "unknown"}}, LoginBody("admin", kPassword)))
            .empty());
  }
  const std::string err = srv.Stderr();
  EXPECT_NE(err.find("failed logins from 198.51.100.7 "), std::string::npos) << err;
  size_t lines = 0;
  // Three requests had the unreadable hop, but the search must find the message a single time.
  for (size_t pos = 0; (pos = err.find("is no address; such requests count under 127.0.0.1", pos)) != std::string::npos;
       ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
}

// --- start-up without secrets ---

TEST(StartUpRefusal, NamesTheMissingSettingAndExitsWithStatus1) {
  struct Case {
    EnvList env;
    std::string named;
  };
  // The message joins whatever is wrong: "x9q" without a password gives both faults in one
  // sentence. The key of 31 bytes checks the limit from just below, as 32 would pass.
  const Case cases[] = {
      {{{"ADMIN_PASSWORD", "only-the-password"}}, "JWT_SECRET is not set"},
      {{{"JWT_SECRET", "only-the-key-is-given-here-7f3a9c1e"}}, "ADMIN_PASSWORD is not set"},
      {{{"JWT_SECRET", ""}, {"ADMIN_PASSWORD", "empty-key-given"}}, "JWT_SECRET is not set"},
      {{{"JWT_SECRET", "the-password-is-empty-here-5be04d2c"}, {"ADMIN_PASSWORD", ""}}, "ADMIN_PASSWORD is not set"},
      {{}, "JWT_SECRET and ADMIN_PASSWORD are not set"},
      // A key that can be guessed offline from one token is refused like a missing one.
      {{{"JWT_SECRET", "31-bytes-are-one-short-of-32-ok"}, {"ADMIN_PASSWORD", "pw"}},
       "JWT_SECRET is shorter than 32 bytes"},
      {{{"JWT_SECRET", "x9q"}}, "ADMIN_PASSWORD is not set and JWT_SECRET is shorter than 32 bytes"},
  };
  for (const Case& c : cases) {
    ServerProcessOptions options;
    // No server will ever answer here, so the constructor must not wait for one.
    options.waitReady = false;
    ServerProcess srv(c.env, options);
    EXPECT_EQ(srv.WaitExit(), 1) << c.named;
    const std::string err = srv.Stderr();
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    // One newline in the whole output means one line, also when two settings are at fault.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("Server starting"), std::string::npos) << err;
    for (const auto& [name, value] : c.env) {
      // Searching for an empty string always succeeds at position 0, so empty values must be
      // skipped. For the same reason a value in the table must not be part of the expected
      // message.
      if (!value.empty()) {
        EXPECT_EQ(err.find(value), std::string::npos) << "logged " << name;
      }
    }
  }
}

// --- the first-run settings file ---

class FirstRunSettings : public ::testing::Test {
 protected:
  struct Outcome {
    // Stays -1 when the shell did not end by a normal exit.
    int status = -1;
    std::map<std::string, std::string> exported;
    std::string messages;
  };

  // Sources the script the way ./run does, with `set` applied to a clean
  // environment, and reports what it exported.
  Outcome Source(const EnvList& set) const {
    // Removes the four settings inherited from the caller; otherwise a developer's own PORT or key
    // would change the outcome.
    std::string command = "env -u JWT_SECRET -u ADMIN_PASSWORD -u ADMIN_USERNAME -u PORT";
    // Values are put in single quotes and not escaped, so they must not contain a single quote
    // themselves.
    for (const auto& [name, value] : set) command += " " + name + "='" + value + "'";
    // The script's path is passed as $0, which keeps it out of the quoted program. The options
    // -euo pipefail make a failing or careless script end the shell with an error status. ${!v:-}
    // reads the variable whose name is in v and gives an empty text when it is unset, which -u
    // would otherwise treat as an error.
    command += " CRM_ENV_FILE='" + file_.string() + "' bash -c 'set -euo pipefail; source \"$0\";"
               " for v in JWT_SECRET ADMIN_PASSWORD ADMIN_USERNAME PORT; do"
               " printf \"%s=%s\\n\" \"$v\" \"${!v:-}\"; done' '" CRM_SOURCE_DIR "/scripts/settings.sh'"
               " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    Outcome o;
    const int rc = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked first.
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::istringstream out(ReadWholeFile(dir_ / "out").value_or(""));
    for (std::string line; std::getline(out, line);) {
      // Splits at the first "=" only, so "A=b=c" gives the name A and the value "b=c".
      const size_t eq = line.find('=');
      o.exported[line.substr(0, eq)] = line.substr(eq + 1);
    }
    o.messages = ReadWholeFile(dir_ / "err").value_or("");
    return o;
  }

  // The KEY=value lines of the file.
  std::map<std::string, std::string> FileValues() const {
    // Reads the file directly, without a shell, so a test can compare what is stored with what the
    // script set. A missing file gives an empty map.
    std::map<std::string, std::string> values;
    std::istringstream in(ReadWholeFile(file_).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const size_t eq = line.find('=');
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

  // The next two members are built from the one before each, and members are initialised in the
  // order of declaration, so these three lines must keep theirs.
  testing::TempDir tmp_{"crm-settings"};
  std::filesystem::path dir_{tmp_.Path()};
  std::filesystem::path file_{dir_ / "crm.env"};
};

TEST_F(FirstRunSettings, CreatesThePrivateFileOnceAndReusesIt) {
  Outcome first = Source({});
  ASSERT_EQ(first.status, 0) << first.messages;
  ASSERT_TRUE(std::filesystem::exists(file_));
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask leaves the permission bits; only the owner may read and write the file, as it holds
  // both secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto values = FileValues();
  // A missing entry would come back as an empty string and fail the length checks below.
  const std::string key = values["JWT_SECRET"], password = values["ADMIN_PASSWORD"];
  EXPECT_EQ(key.size(), 64u);  // 256 bits in hex
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(password.size(), 20u);
  EXPECT_EQ(first.exported["JWT_SECRET"], key);
  EXPECT_EQ(first.exported["ADMIN_PASSWORD"], password);
  // The user learns the name and where the password is, never the password.
  EXPECT_NE(first.messages.find(file_.string()), std::string::npos) << first.messages;
  EXPECT_NE(first.messages.find("\"admin\""), std::string::npos) << first.messages;
  EXPECT_EQ(first.messages.find(password), std::string::npos) << first.messages;
  EXPECT_EQ(first.messages.find(key), std::string::npos) << first.messages;

  // The whole text is kept, so the second run must leave every byte of the file alone, comments
  // included.
  const std::string before = ReadWholeFile(file_).value_or("");
  Outcome second = Source({});
  ASSERT_EQ(second.status, 0) << second.messages;
  EXPECT_EQ(ReadWholeFile(file_).value_or(""), before);
  EXPECT_EQ(second.exported["JWT_SECRET"], key);
  EXPECT_EQ(second.exported["ADMIN_PASSWORD"], password);
  EXPECT_EQ(second.messages.find("Created"), std::string::npos) << second.messages;

  // A second checkout gets values of its own.
  std::filesystem::remove(file_);
  ASSERT_EQ(Source({}).status, 0);
  EXPECT_NE(FileValues()["JWT_SECRET"], key);
  EXPECT_NE(FileValues()["ADMIN_PASSWORD"], password);
}

TEST_F(FirstRunSettings, EnvironmentWinsOverTheFile) {
  // The first run creates the file whose values the later runs either use or override.
  ASSERT_EQ(Source({}).status, 0);
  auto values = FileValues();

  // Each setting is decided on its own: two come from the environment and the key still comes from
  // the file.
  Outcome own = Source({{"ADMIN_PASSWORD", "my-own"}, {"ADMIN_USERNAME", "boss"}});
  EXPECT_EQ(own.exported["ADMIN_PASSWORD"], "my-own");
  EXPECT_EQ(own.exported["ADMIN_USERNAME"], "boss");
  EXPECT_EQ(own.exported["JWT_SECRET"], values["JWT_SECRET"]);

  Outcome key = Source({{"JWT_SECRET", "my-key"}});
  EXPECT_EQ(key.exported["JWT_SECRET"], "my-key");
  EXPECT_EQ(key.exported["ADMIN_PASSWORD"], values["ADMIN_PASSWORD"]);

  // Lines the operator adds are read too, without overriding the environment.
  std::ofstream(file_, std::ios::app) << "PORT=9123\nADMIN_USERNAME=chief\n";
  Outcome added = Source({{"PORT", "9555"}});
  // PORT is in both places, 9123 in the file and 9555 in the environment, and the environment
  // wins. The user name is only in the file and is taken from there, also in the message.
  EXPECT_EQ(added.exported["PORT"], "9555");
  EXPECT_EQ(added.exported["ADMIN_USERNAME"], "chief");
  EXPECT_NE(added.messages.find("\"chief\""), std::string::npos) << added.messages;
}

TEST_F(FirstRunSettings, NoFileWhenTheEnvironmentHasBoth) {
  Outcome o = Source({{"JWT_SECRET", "k"}, {"ADMIN_PASSWORD", "p"}});
  EXPECT_EQ(o.status, 0) << o.messages;
  // With both secrets given there is nothing to generate, so no file may appear.
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(o.exported["JWT_SECRET"], "k");
  EXPECT_EQ(o.exported["ADMIN_PASSWORD"], "p");
}

TEST_F(FirstRunSettings, TheCreatedPasswordLogsIn) {
  ASSERT_EQ(Source({}).status, 0);
  auto values = FileValues();
  // Hands the generated values to a real server, so they must pass its own start-up checks; a key
  // of 64 characters is well over the 32 bytes it asks for.
  ServerProcess srv({{"JWT_SECRET", values["JWT_SECRET"]}, {"ADMIN_PASSWORD", values["ADMIN_PASSWORD"]}});
  const std::string token =
      TokenFrom(srv.Request("POST", "/api/login", {}, LoginBody("admin", values["ADMIN_PASSWORD"])));
  EXPECT_EQ(srv.Request("GET", "/api/customers", {{"Authorization", "Bearer " + token}}).status, 200);
}

}  // namespace
}  // namespace crm::test
