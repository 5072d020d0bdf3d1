#include "handlers/auth_handler.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_users.hpp"
#include "util/password.hpp"
#include "util/time.hpp"

namespace crm::handlers {
namespace {

constexpr std::string_view kSecret = "login-test-key";
constexpr std::string_view kPassword = "s3cret-Pass";

// Decoding and checking are done here with OpenSSL, not with the code under test.
std::string FromUrl(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  const size_t unpadded = s.size();
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  EXPECT_GE(n, 0) << s;
  out.resize(static_cast<size_t>(n) - (s.size() - unpadded));
  return out;
}

std::string Hs256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

const AuthConfig kConfig{std::string(kSecret), "admin", std::string(kPassword)};

http::Response Call(std::string method, std::string body, const AuthConfig& config = kConfig) {
  http::Request req;
  req.method = std::move(method);
  req.path = "/api/login";
  req.body = std::move(body);
  http::Response res;
  AuthHandler(config).Login(req, res);
  return res;
}

class LoginTest : public ::testing::Test {};

TEST_F(LoginTest, RefusesWithTheFixedTexts) {
  struct Case {
    std::string method, body;
    int status;
    std::string text;
  };
  const std::string right = R"({"username":"admin","password":"s3cret-Pass"})";
  const Case cases[] = {
      {"GET", right, 405, "方法不允许"},
      {"post", right, 405, "方法不允许"},
      {"PUT", right, 405, "方法不允许"},
      {"HEAD", "", 405, "方法不允许"},
      {"POST", "", 400, "请求参数错误"},
      {"POST", "  \n", 400, "请求参数错误"},
      {"POST", "username=admin", 400, "请求参数错误"},
      {"POST", "[]", 400, "请求参数错误"},
      {"POST", R"("admin")", 400, "请求参数错误"},
      {"POST", "42", 400, "请求参数错误"},
      {"POST", R"({"username":5,"password":"s3cret-Pass"})", 400, "请求参数错误"},
      {"POST", R"({"username":"admin","password":true})", 400, "请求参数错误"},
      {"POST", R"({"username":"admin","password":["s3cret-Pass"]})", 400, "请求参数错误"},
      {"POST", R"({"username":"admin","password":"s3cret-Pass")", 400, "请求参数错误"},
      {"POST", "null", 401, "用户名或密码错误"},
      {"POST", "{}", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":"wrong"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"Admin","password":"s3cret-Pass"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":"s3cret-pass"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":"s3cret-Pas"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin","password":"s3cret-Pass "})", 401, "用户名或密码错误"},
      {"POST", R"({"username":"admin ","password":"s3cret-Pass"})", 401, "用户名或密码错误"},
      {"POST", R"({"username":null,"password":"s3cret-Pass"})", 401, "用户名或密码错误"},
      {"POST", R"({"password":"s3cret-Pass"})", 401, "用户名或密码错误"},
      // A later key of the same field, in any letter case, wins.
      {"POST", R"({"username":"admin","Username":"x","password":"s3cret-Pass"})", 401,
       "用户名或密码错误"},
  };
  // Each text names itself by one code.
  const std::map<std::string, std::string> codes = {
      {"方法不允许", "methodNotAllowed"}, {"请求参数错误", "invalidLoginRequest"}, {"用户名或密码错误", "wrongCredentials"}};
  for (const Case& c : cases) {
    http::Response res = Call(c.method, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(res.body, c.text + "\n") << c.method << " " << c.body;
    EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), codes.at(c.text)) << c.method << " " << c.body;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.body;
  }
}

TEST_F(LoginTest, AcceptsTheAccountUnderTheRequestBodyRules) {
  const std::string accepted[] = {
      R"({"username":"admin","password":"s3cret-Pass"})",
      R"({"USERNAME":"admin","PASSWORD":"s3cret-Pass"})",
      R"({"password":"s3cret-Pass","username":"admin","remember":true})",
      R"({"username":"x","username":"admin","password":"s3cret-Pass"})",
      R"(  {"username":"admin","password":"s3cret-Pass"} trailing text is not read)",
      R"({"username":"admin","password":"s3cret-Pass"}{"username":"x"})",
  };
  for (const std::string& body : accepted) {
    http::Response res = Call("POST", body);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json") << body;
  }
}

TEST_F(LoginTest, IssuesAnHs256TokenForTwentyFourHours) {
  const int64_t before = Timestamp::Now().unixSeconds;
  http::Response res = Call("POST", R"({"username":"admin","password":"s3cret-Pass"})");
  const int64_t after = Timestamp::Now().unixSeconds;
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");

  const std::string prefix = R"({"token":")", suffix = "\"}\n";
  ASSERT_TRUE(res.body.starts_with(prefix) && res.body.ends_with(suffix)) << res.body;
  const std::string token =
      res.body.substr(prefix.size(), res.body.size() - prefix.size() - suffix.size());
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);

  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(FromUrl(token.substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");

  const std::string claims = FromUrl(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const std::string head = R"({"exp":)", tail = R"(,"username":"admin"})";
  ASSERT_TRUE(claims.starts_with(head) && claims.ends_with(tail)) << claims;
  const int64_t exp = std::stoll(claims.substr(head.size(), claims.size() - head.size() - tail.size()));
  EXPECT_GE(exp, before + 86400);
  EXPECT_LE(exp, after + 86400);

  EXPECT_EQ(FromUrl(token.substr(dot2 + 1)), Hs256(kSecret, token.substr(0, dot2)));
}

TEST_F(LoginTest, WritesTheUserNameWithTheReplyEscaping) {
  const AuthConfig config{std::string(kSecret), "<b>&\"x\"", std::string(kPassword)};
  http::Response res = Call("POST", R"({"username":"<b>&\"x\"","password":"s3cret-Pass"})", config);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string token = res.body.substr(10, res.body.size() - 13);
  const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
  const std::string claims = FromUrl(token.substr(dot1 + 1, dot2 - dot1 - 1));
  EXPECT_TRUE(claims.ends_with(R"(,"username":"\u003cb\u003e\u0026\"x\""})")) << claims;
}

TEST_F(LoginTest, LetsNobodyInWithoutAPassword) {
  const AuthConfig config{std::string(kSecret), "admin", ""};
  for (const std::string body : {R"({"username":"admin","password":""})", R"({"username":"admin"})",
                                 "null", "{}"}) {
    http::Response res = Call("POST", body, config);
    EXPECT_EQ(res.status, 401) << body;
    EXPECT_EQ(res.body, "用户名或密码错误\n") << body;
  }
}

TEST_F(LoginTest, SigningFailureWithoutAKeyAnswers500) {
  http::Response res = Call("POST", R"({"username":"admin","password":"s3cret-Pass"})",
                            AuthConfig{"", "admin", std::string(kPassword)});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "无法生成Token\n");
  EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), "tokenFailed");
}

// Password guessing: a clock the test moves by hand, and requests from set addresses.
class LoginThrottleTest : public LoginTest {
 protected:
  LoginThrottle::Clock::time_point now_{};
  AuthHandler handler_{kConfig, std::make_shared<LoginThrottle>(LoginThrottle::Limits{},
                                                       [this] { return now_; })};

  http::Response From(const std::string& address, const std::string& password) {
    http::Request req;
    req.method = "POST";
    req.path = "/api/login";
    req.remoteAddress = address;
    req.body = R"({"username":"admin","password":")" + password + "\"}";
    http::Response res;
    handler_.Login(req, res);
    return res;
  }
  static void ExpectThrottled(const http::Response& res, const std::string& retryAfter) {
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.body, std::string(kTooManyLoginsText) + "\n");
    EXPECT_EQ(res.headers.Get("Retry-After").value_or(""), retryAfter);
    EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), "tooManyLogins");
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
};

TEST_F(LoginThrottleTest, TwentyFailuresInAMinuteShutOneAddressOutUntilTheWindowEnds) {
  const std::string attacker = "192.0.2.7";
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(From(attacker, "guess-" + std::to_string(i)).status, 401) << i;
    now_ += std::chrono::seconds(2);  // 20 failures over 40 s: within the minute
  }
  // Refused whatever it sends now, the right password included, and told when to come back.
  ExpectThrottled(From(attacker, std::string(kPassword)), "20");
  now_ += std::chrono::milliseconds(19500);
  ExpectThrottled(From(attacker, "guess-x"), "1");
  // Bodies that are not logins at all get the same answer.
  http::Request bad;
  bad.method = "POST";
  bad.remoteAddress = attacker;
  bad.body = "not json";
  http::Response badRes;
  handler_.Login(bad, badRes);
  ExpectThrottled(badRes, "1");
  // Other addresses log in as before.
  EXPECT_EQ(From("192.0.2.8", std::string(kPassword)).status, 200);
  EXPECT_EQ(From("2001:db8::1", "wrong").status, 401);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One line for the address and window, naming it, never what was tried.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(attacker), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;

  // The window ends a minute after its first failure.
  now_ += std::chrono::milliseconds(500);
  EXPECT_EQ(From(attacker, std::string(kPassword)).status, 200);
}

TEST_F(LoginThrottleTest, FailuresSpreadOverMoreThanAMinuteOrClearedBySuccessAreNotThrottled) {
  // 19 failures, a correct login, 19 more: the success cleared the count.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(From("198.51.100.1", "wrong").status, 401);
  EXPECT_EQ(From("198.51.100.1", std::string(kPassword)).status, 200);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(From("198.51.100.1", "wrong").status, 401);
  EXPECT_EQ(From("198.51.100.1", std::string(kPassword)).status, 200);

  // One failure every 4 s: a window holds 15, so the limit is never reached
  // (and 20 failures are what a name has before it waits).
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(From("198.51.100.2", "wrong").status, 401) << i;
    now_ += std::chrono::seconds(4);
  }
  EXPECT_EQ(From("198.51.100.2", std::string(kPassword)).status, 200);

  // Refusals for a malformed body or another method are no failed logins.
  for (int i = 0; i < 30; ++i) {
    http::Request req;
    req.method = i % 2 ? "POST" : "GET";
    req.remoteAddress = "198.51.100.3";
    req.body = "[]";
    http::Response res;
    handler_.Login(req, res);
    EXPECT_NE(res.status, 429);
  }
  EXPECT_EQ(From("198.51.100.3", std::string(kPassword)).status, 200);
}

TEST(LoginThrottleMemory, KeepsABoundedNumberOfAddresses) {
  LoginThrottle::Clock::time_point now{};
  LoginThrottle throttle({1, std::chrono::seconds(60), 2}, [&] { return now; });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(throttle.Begin("a", "n1"), 0);
  now += std::chrono::seconds(1);
  EXPECT_EQ(throttle.Begin("b", "n2"), 0);
  now += std::chrono::seconds(1);
  EXPECT_EQ(throttle.Begin("c", "n3"), 0);  // full: the oldest window ("a") is forgotten
  EXPECT_EQ(throttle.RetryAfterSeconds("a"), 0);
  EXPECT_EQ(throttle.RetryAfterSeconds("b"), 59);
  EXPECT_EQ(throttle.RetryAfterSeconds("c"), 60);
  now += std::chrono::seconds(59);  // b's window is over, c's is not
  EXPECT_EQ(throttle.Begin("d", "n4"), 0);  // takes b's place, not c's
  EXPECT_EQ(throttle.RetryAfterSeconds("c"), 1);
  EXPECT_EQ(throttle.RetryAfterSeconds("d"), 60);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;  // one per address that reached the limit
}

// Guesses at one name spread over many addresses: after the name's free
// failures every further try waits, twice as long after each failure up to
// the cap, whatever address it comes from and with the right password too;
// the wait always ends, and a correct login clears the count.
TEST_F(LoginThrottleTest, ANameGuessedFromManyAddressesWaitsLongerAfterEachFailure) {
  LoginLimits limits;
  limits.nameFreeFailures = 3;
  handler_ = AuthHandler(kConfig, std::make_shared<LoginThrottle>(limits, [this] { return now_; }));
  int next = 0;
  auto fresh = [&] { return "198.18.0." + std::to_string(++next); };
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(From(fresh(), "guess").status, 401) << i;
  EXPECT_EQ(From(fresh(), "guess").status, 401);  // the fourth failure: the name waits 1 s
  ExpectThrottled(From(fresh(), std::string(kPassword)), "1");
  // The name in other letter case is the same account; another name is not held up.
  http::Request other;
  other.method = "POST";
  other.remoteAddress = fresh();
  other.body = R"({"username":"ADMIN","password":"x"})";
  http::Response otherRes;
  handler_.Login(other, otherRes);
  ExpectThrottled(otherRes, "1");
  other.body = R"({"username":"mia","password":"x"})";
  otherRes = {};
  handler_.Login(other, otherRes);
  EXPECT_EQ(otherRes.status, 401);

  int64_t expected = 1;
  std::vector<int64_t> waits;
  for (int i = 0; i < 12; ++i) {
    now_ += std::chrono::seconds(expected);
    EXPECT_EQ(From(fresh(), "guess").status, 401) << i;
    const http::Response held = From(fresh(), "guess");
    ASSERT_EQ(held.status, 429) << i;
    waits.push_back(std::stoll(std::string(held.headers.Get("Retry-After").value_or("0"))));
    expected = waits.back();
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300}));
  // Never for good: once the wait is over the right password gets in, and the count starts again.
  now_ += std::chrono::seconds(300);
  EXPECT_EQ(From(fresh(), std::string(kPassword)).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(From(fresh(), "guess").status, 401) << i;
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One line when the name's wait first holds a try up, naming it, never what was tried.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("failed logins for the user name \"admin\""), std::string::npos) << log;
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
}

// IPv6 clients count per /64: one subscriber's block cannot pose as many
// addresses. IPv4 and IPv4 written as IPv6 count per address.
TEST_F(LoginThrottleTest, IPv6AddressesCountPerSlash64) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(From("2001:db8:1:2::" + std::to_string(i + 1), "guess").status, 401) << i;
  }
  ExpectThrottled(From("2001:db8:1:2:ffff:ffff:ffff:ffff", std::string(kPassword)), "60");
  EXPECT_EQ(From("2001:db8:1:3::1", std::string(kPassword)).status, 200);
  struct Case {
    std::string address, key;
  } cases[] = {
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},  // the server writes these as IPv4 before they arrive here
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginThrottle::AddressKey(c.address), c.key) << c.address;
}

// Many wrong logins at once from one address: the check and the count are one
// step, so no more tries reach the password check than the limit allows, even
// while each check takes its time.
TEST(LoginThrottleRace, SimultaneousGuessesGetNoMoreTriesThanTheLimit) {
  auto users = std::make_shared<crm::testing::MemoryUsers>();
  models::User mia = crm::testing::MemoryUsers::Member("mia");
  mia.passwordHash = *password::Hash("mia password 1", password::Cost{1, 64, 1});
  ASSERT_TRUE(users->Create(mia).ok());
  auto accounts = std::make_shared<const Accounts>(users, "admin", std::make_shared<PasswordGate>(1));
  const AuthHandler handler(kConfig, std::make_shared<LoginThrottle>(), accounts);
  constexpr int kTries = 300;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kTries; ++i) {
    threads.emplace_back([&] {
      http::Request req;
      req.method = "POST";
      req.remoteAddress = "203.0.113.5";
      req.body = R"({"username":"mia","password":"wrong guess"})";
      ++ready;
      while (ready.load() < kTries) std::this_thread::yield();
      http::Response res;
      handler.Login(req, res);
      if (res.status == 401) ++wrong;
      if (res.status == 429) ++held;
    });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong.load(), 20);
  EXPECT_EQ(held.load(), kTries - 20);
}

}  // namespace
}  // namespace crm::handlers
