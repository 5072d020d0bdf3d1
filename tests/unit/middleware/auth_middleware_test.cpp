#include "middleware/auth_middleware.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/forged_token.hpp"
#include "support/token_rules.hpp"
#include "util/time.hpp"

namespace crm::middleware {
namespace {

constexpr std::string_view kKey = "unit-test-signing-key";
constexpr int64_t kNow = 1'700'000'000;

std::string Token(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                  std::string_view key = kKey) {
  return testing::SignedToken(header, claims, key, md);
}

std::string Hs256(std::string_view claims) {
  return Token(R"({"alg":"HS256","typ":"JWT"})", claims);
}

std::string Exp(int64_t exp) { return Hs256(R"({"exp":)" + std::to_string(exp) + "}"); }

// The shared table, judged with the clock stopped at kNow. The HTTP tests
// send the same tokens to a running server.
TEST(VerifyToken, AppliesTheTokenRules) {
  const std::vector<testing::TokenRule> rules = testing::TokenRules(kKey, kNow);
  for (const testing::TokenRule& rule : rules) {
    EXPECT_EQ(VerifyToken(rule.token, kKey, kNow), rule.verdict == testing::kAccepted) << rule.name;
  }
}

// Sizes the server's head limit never lets through: the verifier alone has
// to cope with them, and a long token is judged like any other.
TEST(VerifyToken, JudgesMegabyteTokensByTheSameRules) {
  EXPECT_FALSE(VerifyToken(std::string(1 << 20, 'a'), kKey, kNow));
  EXPECT_FALSE(VerifyToken(std::string(1 << 20, '.'), kKey, kNow));
  EXPECT_TRUE(VerifyToken(Hs256(R"({"pad":")" + std::string(1 << 20, 'x') + R"("})"), kKey, kNow));
}

TEST(VerifyToken, NeverAcceptsUnderAnEmptyKey) {
  // A server that somehow runs without a key must not accept tokens made
  // with the empty key.
  const std::string emptyKeyToken = Token(R"({"alg":"HS256"})", "{}", EVP_sha256(), "");
  EXPECT_FALSE(VerifyToken(emptyKeyToken, "", kNow));
  EXPECT_FALSE(VerifyToken(Hs256("{}"), "", kNow));
}

// --- the wrapper: paths, the Authorization header and the replies ---

class AuthMiddlewareTest : public ::testing::Test {
 protected:

  struct Outcome {
    bool passed = false;
    http::Response res;
  };

  static Outcome Run(std::string path, const std::vector<std::string>& authorization) {
    Outcome out;
    http::Handler handler = AuthMiddleware(std::string(kKey), [&](http::Request&, http::Response& r) {
      out.passed = true;
      r.status = 299;
    });
    http::Request req;
    req.method = "GET";
    req.path = std::move(path);
    for (const std::string& value : authorization) req.headers.Add("Authorization", value);
    handler(req, out.res);
    return out;
  }

  // A token that stays valid for the whole run, made with OpenSSL.
  static std::string Valid() {
    return Exp(Timestamp::Now().unixSeconds + 3600);
  }
};

TEST_F(AuthMiddlewareTest, AnswersEachAuthorizationValue) {
  const std::string t = Valid();
  struct Case {
    std::vector<std::string> values;
    int status;  // 299: handed on
    std::string body;
    std::string code;  // X-Error-Code
  };
  const Case cases[] = {
      {{}, 401, "未授权访问\n", "tokenMissing"},
      {{""}, 401, "未授权访问\n", "tokenMissing"},
      {{" \t "}, 401, "未授权访问\n", "tokenMissing"},
      {{"Bearer " + t}, 299, "", ""},
      {{" \tBearer " + t + "\t "}, 299, "", ""},  // surrounding white space is no part of the value
      {{"Token " + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"bearer " + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"BEARER " + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"Bearer  " + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"Bearer\t" + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"Bearer"}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"Bearer    "}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"Bearer " + t + " x"}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
      {{"Bearer x"}, 401, "无效或过期的Token\n", "invalidToken"},
      {{"Bearer " + t + "x"}, 401, "无效或过期的Token\n", "invalidToken"},
      {{"Bearer " + Exp(Timestamp::Now().unixSeconds - 3600)}, 401, "无效或过期的Token\n", "invalidToken"},
      // The first of several Authorization fields counts.
      {{"Bearer " + t, "junk"}, 299, "", ""},
      {{"junk", "Bearer " + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
  };
  for (const Case& c : cases) {
    const std::string label = c.values.empty() ? "(none)" : c.values[0].substr(0, 24);
    Outcome out = Run("/api/customers", c.values);
    EXPECT_EQ(out.res.status, c.status) << label;
    EXPECT_EQ(out.passed, c.status == 299) << label;
    if (c.status == 401) {
      EXPECT_EQ(out.res.body, c.body) << label;
      EXPECT_EQ(out.res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(out.res.headers.Get("X-Content-Type-Options"), "nosniff") << label;
      EXPECT_EQ(out.res.headers.Get("X-Error-Code"), c.code) << label;
    }
    // The check alone, as run on a request head, decides the same and
    // writes the same reply; a request it lets through leaves it untouched.
    http::Request head;
    head.method = "POST";
    head.path = "/api/customers";
    for (const std::string& value : c.values) head.headers.Add("Authorization", value);
    http::Response res;
    EXPECT_EQ(CheckToken(head, res, kKey), c.status == 299) << label;
    EXPECT_EQ(res.status, c.status == 299 ? 200 : 401) << label;
    EXPECT_EQ(res.body, c.body) << label;
    EXPECT_EQ(res.headers.Fields(), c.status == 299 ? http::Headers().Fields() : out.res.headers.Fields()) << label;
  }
}

TEST_F(AuthMiddlewareTest, HeaderNameMatchesWithoutLetterCase) {
  http::Handler handler = AuthMiddleware(std::string(kKey), [](http::Request&, http::Response& r) { r.status = 299; });
  http::Request req;
  req.method = "GET";
  req.path = "/api/customers";
  req.headers.Add("authorization", "Bearer " + Valid());
  http::Response res;
  handler(req, res);
  EXPECT_EQ(res.status, 299);
}

TEST_F(AuthMiddlewareTest, ChecksOnlyPathsUnderApiExceptTheLogin) {
  struct Case {
    std::string path;
    bool needsToken;
  };
  const Case cases[] = {
      {"/api/login", false},     {"/api", false},          {"/", false},
      {"", false},               {"/static/app.js", false}, {"/index.html", false},
      {"/apix/customers", false}, {"/API/customers", false}, {"//api/customers", false},
      {"/static/../api/customers", false},
      {"/api/", true},           {"/api/login/", true},     {"/api/login/x", true},
      {"/api/loginx", true},     {"/api/customers", true},  {"/api/nothing", true},
      {"/api//customers", true}, {"/api/followups/abc", true},
  };
  for (const Case& c : cases) {
    Outcome bare = Run(c.path, {});
    EXPECT_EQ(bare.passed, !c.needsToken) << c.path;
    if (c.needsToken) {
      EXPECT_EQ(bare.res.body, "未授权访问\n") << c.path;
    }
    // On the open paths a bad Authorization header is ignored.
    Outcome junk = Run(c.path, {"Bearer junk"});
    EXPECT_EQ(junk.passed, !c.needsToken) << c.path;
    Outcome good = Run(c.path, {"Bearer " + Valid()});
    EXPECT_TRUE(good.passed) << c.path;
  }
}

TEST_F(AuthMiddlewareTest, HandsTheRequestOnUnchanged) {
  http::Request seen;
  http::Handler handler = AuthMiddleware(std::string(kKey), [&](http::Request& r, http::Response&) { seen = r; });
  http::Request req;
  req.method = "PUT";
  req.path = "/api/customers/abc";
  req.rawQuery = "x=1";
  req.body = "{\"a\":1}";
  req.headers.Add("Authorization", "Bearer " + Valid());
  req.headers.Add("X-Other", "v");
  http::Response res;
  handler(req, res);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/api/customers/abc");
  EXPECT_EQ(seen.rawQuery, "x=1");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_EQ(seen.headers.Fields(), req.headers.Fields());
}

TEST_F(AuthMiddlewareTest, VerifiesWithTheKeyItWasGiven) {
  // A token signed under another key (before a rotation, say) is refused.
  bool passed = false;
  http::Handler handler = AuthMiddleware("rotated-key", [&](http::Request&, http::Response&) { passed = true; });
  http::Request req;
  req.method = "GET";
  req.path = "/api/customers";
  req.headers.Add("Authorization", "Bearer " + Valid());  // made with the unit-test key
  http::Response res;
  handler(req, res);
  EXPECT_FALSE(passed);
  EXPECT_EQ(res.body, "无效或过期的Token\n");

  http::Request again = req;
  again.headers = {};
  again.headers.Add("Authorization",
                    "Bearer " + Token(R"({"alg":"HS256"})", "{}", EVP_sha256(), "rotated-key"));
  http::Response res2;
  handler(again, res2);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace crm::middleware
