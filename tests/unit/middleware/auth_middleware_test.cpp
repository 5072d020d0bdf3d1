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

TEST(VerifyToken, TellsTheUserAnAcceptedTokenNames) {
  struct Case {
    std::string claims;
    bool accepted;
    std::string user;
  };
  const std::vector<Case> cases = {
      {R"({"username":"li.na","exp":1800000000})", true, "li.na"},
      {R"({"username":"\u5f20\u4e09"})", true, "\xe5\xbc\xa0\xe4\xb8\x89"},
      {R"({"username":42})", true, ""},
      {"{}", true, ""},
      {"null", true, ""},
      {R"({"username":"late","exp":1600000000})", false, ""},
  };
  for (const Case& c : cases) {
    std::string user;
    EXPECT_EQ(VerifyToken(Hs256(c.claims), kKey, kNow, &user), c.accepted) << c.claims;
    EXPECT_EQ(user, c.user) << c.claims;
  }
}

// --- the screen: the route's policy, the Authorization header and the replies ---

class TokenScreenTest : public ::testing::Test {
 protected:
  static constexpr http::BodyPolicy kUnrouted{11, false};
  static constexpr http::BodyPolicy kGuardedBody{22, true};

  // Open and guarded routes, and no route for paths outside "/".
  static std::shared_ptr<const http::Router> Routes() {
    auto router = std::make_shared<http::Router>();
    auto none = [](http::Request&, http::Response&) {};
    router->Handle("/", http::RoutePolicy{false, {}}, none);
    router->Handle("/api/", http::RoutePolicy{true, kGuardedBody}, none);
    router->Handle("GET /api/open", http::RoutePolicy{false, {}}, none);
    router->Handle("POST /api/open", http::RoutePolicy{true, {}}, none);
    return router;
  }

  struct Outcome {
    std::optional<http::BodyPolicy> admitted;
    http::Response res;
  };

  static Outcome Run(std::string path, const std::vector<std::string>& authorization, std::string method = "GET",
                     std::string_view key = kKey) {
    Outcome out;
    const http::HeadScreen screen = TokenScreen(std::string(key), Routes(), kUnrouted);
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    for (const std::string& value : authorization) req.headers.Add("Authorization", value);
    out.admitted = screen(req, out.res);
    return out;
  }

  // A token that stays valid for the whole run, made with OpenSSL.
  static std::string Valid() {
    return Exp(Timestamp::Now().unixSeconds + 3600);
  }
};

TEST_F(TokenScreenTest, AnswersEachAuthorizationValue) {
  const std::string t = Valid();
  struct Case {
    std::vector<std::string> values;
    int status;  // 200: let through, with the route's body policy
    std::string body;
    std::string code;  // X-Error-Code
  };
  const Case cases[] = {
      {{}, 401, "未授权访问\n", "tokenMissing"},
      {{""}, 401, "未授权访问\n", "tokenMissing"},
      {{" \t "}, 401, "未授权访问\n", "tokenMissing"},
      {{"Bearer " + t}, 200, "", ""},
      {{" \tBearer " + t + "\t "}, 200, "", ""},  // surrounding white space is no part of the value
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
      {{"Bearer " + t, "junk"}, 200, "", ""},
      {{"junk", "Bearer " + t}, 401, "无效的校验格式\n", "invalidAuthHeader"},
  };
  for (const Case& c : cases) {
    const std::string label = c.values.empty() ? "(none)" : c.values[0].substr(0, 24);
    Outcome out = Run("/api/customers", c.values);
    EXPECT_EQ(out.res.status, c.status) << label;
    EXPECT_EQ(out.admitted.has_value(), c.status == 200) << label;
    if (out.admitted) {
      EXPECT_EQ(out.admitted->limit, kGuardedBody.limit) << label;
      EXPECT_TRUE(out.admitted->spool) << label;
    }
    EXPECT_EQ(out.res.body, c.body) << label;
    if (c.status == 401) {
      EXPECT_EQ(out.res.headers.Get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(out.res.headers.Get("X-Content-Type-Options"), "nosniff") << label;
      EXPECT_EQ(out.res.headers.Get("X-Error-Code"), c.code) << label;
    }
    // The check alone decides the same and writes the same reply; a request
    // it lets through leaves the response untouched.
    http::Request head;
    head.method = "POST";
    head.path = "/anything";
    for (const std::string& value : c.values) head.headers.Add("Authorization", value);
    http::Response res;
    EXPECT_EQ(CheckToken(head, res, kKey), c.status == 200) << label;
    EXPECT_EQ(res.status, c.status) << label;
    EXPECT_EQ(res.body, c.body) << label;
    EXPECT_EQ(res.headers.Fields(), c.status == 200 ? http::Headers().Fields() : out.res.headers.Fields()) << label;
  }
}

TEST_F(TokenScreenTest, HeaderNameMatchesWithoutLetterCase) {
  const http::HeadScreen screen = TokenScreen(std::string(kKey), Routes(), kUnrouted);
  http::Request req;
  req.method = "GET";
  req.path = "/api/customers";
  req.headers.Add("authorization", "Bearer " + Valid());
  http::Response res;
  EXPECT_TRUE(screen(req, res).has_value());
}

// Whether a token is asked for is the route's word, method by method; a
// path no route takes runs no handler and needs none.
TEST_F(TokenScreenTest, AsksForATokenWhereTheRouteDoes) {
  struct Case {
    const char* method;
    const char* path;
    bool needsToken;
    uint64_t limit;  // of the body let through
  };
  const Case cases[] = {
      {"GET", "/", false, http::kDefaultBodyLimit},
      {"GET", "/static/app.js", false, http::kDefaultBodyLimit},
      {"GET", "/api", false, http::kDefaultBodyLimit},
      {"GET", "/api/customers", true, kGuardedBody.limit},
      {"GET", "/api/open", false, http::kDefaultBodyLimit},
      {"POST", "/api/open", true, http::kDefaultBodyLimit},
      {"PUT", "/api/open", true, http::kDefaultBodyLimit},  // no route for the method: the path's word
      {"GET", "", false, kUnrouted.limit},
      {"GET", "api/customers", false, kUnrouted.limit},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.method) + " " + c.path;
    Outcome bare = Run(c.path, {}, c.method);
    EXPECT_EQ(bare.admitted.has_value(), !c.needsToken) << label;
    if (c.needsToken) {
      EXPECT_EQ(bare.res.body, "未授权访问\n") << label;
    }
    // Where no token is asked for, a bad Authorization header is ignored.
    Outcome junk = Run(c.path, {"Bearer junk"}, c.method);
    EXPECT_EQ(junk.admitted.has_value(), !c.needsToken) << label;
    Outcome good = Run(c.path, {"Bearer " + Valid()}, c.method);
    ASSERT_TRUE(good.admitted.has_value()) << label;
    EXPECT_EQ(good.admitted->limit, c.limit) << label;
  }
}

TEST_F(TokenScreenTest, LeavesTheRequestUnchanged) {
  const http::HeadScreen screen = TokenScreen(std::string(kKey), Routes(), kUnrouted);
  http::Request req;
  req.method = "PUT";
  req.path = "/api/customers/abc";
  req.rawQuery = "x=1";
  req.headers.Add("Authorization", "Bearer " + Valid());
  req.headers.Add("X-Other", "v");
  const http::Request before = req;
  http::Response res;
  ASSERT_TRUE(screen(req, res).has_value());
  EXPECT_EQ(req.method, before.method);
  EXPECT_EQ(req.path, before.path);
  EXPECT_EQ(req.rawQuery, before.rawQuery);
  EXPECT_EQ(req.headers.Fields(), before.headers.Fields());
  EXPECT_EQ(req.PathValue("id"), "");
}

TEST_F(TokenScreenTest, NamesTheTokensUserOnTheRequest) {
  const http::HeadScreen screen = TokenScreen(std::string(kKey), Routes(), kUnrouted);
  http::Request req;
  req.method = "GET";
  req.path = "/api/customers";
  req.user = "someone before";
  req.headers.Add("Authorization", "Bearer " + Hs256(R"({"username":"wang.fang"})"));
  http::Response res;
  ASSERT_TRUE(screen(req, res).has_value());
  EXPECT_EQ(req.user, "wang.fang");
}

TEST_F(TokenScreenTest, VerifiesWithTheKeyItWasGiven) {
  // A token signed under another key (before a rotation, say) is refused.
  Outcome refused = Run("/api/customers", {"Bearer " + Valid()}, "GET", "rotated-key");
  EXPECT_FALSE(refused.admitted.has_value());
  EXPECT_EQ(refused.res.body, "无效或过期的Token\n");
  Outcome let = Run("/api/customers", {"Bearer " + Token(R"({"alg":"HS256"})", "{}", EVP_sha256(), "rotated-key")},
                    "GET", "rotated-key");
  EXPECT_TRUE(let.admitted.has_value());
}

}  // namespace
}  // namespace crm::middleware
