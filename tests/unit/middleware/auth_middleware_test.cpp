#include "middleware/auth_middleware.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "util/jwt.hpp"
#include "support/forged_token.hpp"
#include "util/time.hpp"

namespace crm::middleware {
namespace {

using testing::Mac;
using testing::Url;

constexpr std::string_view kKey = "unit-test-signing-key";
constexpr int64_t kNow = 1'700'000'000;

std::string Token(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                  std::string_view key = kKey) {
  return testing::SignedToken(header, claims, key, md);
}

std::string UrlPadded(std::string_view bytes) { return testing::Url(bytes, true); }

std::string Hs256(std::string_view claims) {
  return Token(R"({"alg":"HS256","typ":"JWT"})", claims);
}

std::string Exp(int64_t exp) { return Hs256(R"({"exp":)" + std::to_string(exp) + "}"); }
std::string Nbf(int64_t nbf) { return Hs256(R"({"nbf":)" + std::to_string(nbf) + "}"); }

struct TokenCase {
  std::string name;
  std::string token;
  bool accepted;
};

std::vector<TokenCase> TokenCases() {
  const std::string good = Exp(kNow + 3600);
  const std::string goodInput = good.substr(0, good.rfind('.'));
  const std::string headerPart = good.substr(0, good.find('.'));

  std::vector<TokenCase> cases = {
      {"HS256 with exp ahead", good, true},
      {"HS384", Token(R"({"alg":"HS384","typ":"JWT"})", R"({"exp":1700003600})", EVP_sha384()), true},
      {"HS512", Token(R"({"alg":"HS512","typ":"JWT"})", R"({"exp":1700003600})", EVP_sha512()), true},
      {"no typ, other members ignored", Token(R"({"typ":"XYZ","kid":"1","alg":"HS256"})", "{}"), true},
      {"without exp", Hs256(R"({"username":"admin"})"), true},
      {"claims null", Hs256("null"), true},
      {"claims empty", Hs256("{}"), true},
      {"exp 0 never expires", Exp(0), true},
      {"nbf 0 is no check", Nbf(0), true},
      {"iat, iss, aud, sub and username not examined",
       Hs256(R"({"iat":1800000000,"iss":"x","aud":"y","sub":"z","username":"mallory"})"), true},

      {"exp one second ahead", Exp(kNow + 1), true},
      {"exp this second", Exp(kNow), false},
      {"exp one second past", Exp(kNow - 1), false},
      {"nbf one second past", Nbf(kNow - 1), true},
      {"nbf this second", Nbf(kNow), true},
      {"nbf one second ahead", Nbf(kNow + 1), false},
      {"exp fraction cut off", Hs256(R"({"exp":1700000000.9})"), false},
      {"exp as a fraction ahead", Hs256(R"({"exp":1700000001.5})"), true},
      {"exp far beyond 64 bits", Hs256(R"({"exp":1e300})"), true},
      {"exp the largest unsigned", Hs256(R"({"exp":18446744073709551615})"), true},
      {"nbf far beyond 64 bits", Hs256(R"({"nbf":1e300})"), false},
      {"exp as text", Hs256(R"({"exp":"1700003600"})"), false},
      {"exp null", Hs256(R"({"exp":null})"), false},
      {"exp true", Hs256(R"({"exp":true})"), false},
      {"nbf as text", Hs256(R"({"nbf":"0"})"), false},

      {"alg none, empty signature",
       Url(R"({"alg":"none","typ":"JWT"})") + "." + Url(R"({"exp":1700003600})") + ".", false},
      {"alg none, no signature part",
       Url(R"({"alg":"none","typ":"JWT"})") + "." + Url(R"({"exp":1700003600})"), false},
      {"alg none, signed with the key", Token(R"({"alg":"none"})", "{}"), false},
      {"alg in small letters", Token(R"({"alg":"hs256"})", "{}"), false},
      {"RS256 with an HMAC made from the key", Token(R"({"alg":"RS256"})", "{}"), false},
      {"ES256 with an HMAC made from the key", Token(R"({"alg":"ES256"})", "{}"), false},
      {"alg missing", Token(R"({"typ":"JWT"})", "{}"), false},
      {"alg a number", Token(R"({"alg":256})", "{}"), false},
      {"HS384 named, HS256 used", Token(R"({"alg":"HS384"})", "{}", EVP_sha256()), false},
      {"header an array", Token(R"(["HS256"])", "{}"), false},
      {"header null", Token("null", "{}"), false},
      {"header not JSON", Token(R"({"alg":"HS256")", "{}"), false},
      {"claims an array", Hs256("[]"), false},
      {"claims a text", Hs256(R"("exp")"), false},
      {"claims not JSON", Hs256(R"({"exp":)"), false},
      {"claims with text after them", Hs256(R"({} {})"), false},

      {"another key", Token(R"({"alg":"HS256","typ":"JWT"})", "{}", EVP_sha256(), "other-key"), false},
      {"key with an extra byte",
       Token(R"({"alg":"HS256","typ":"JWT"})", "{}", EVP_sha256(), std::string(kKey) + "x"), false},
      {"altered payload",
       headerPart + "." + Url(R"({"exp":1900000000})") + good.substr(good.rfind('.')), false},
      {"signature of another token", goodInput + Exp(kNow + 7200).substr(Exp(kNow + 7200).rfind('.')),
       false},
      {"signature cut short", good.substr(0, good.size() - 2), false},
      {"no signature", goodInput + ".", false},
      {"four parts", good + ".", false},
      {"four parts with data", good + "." + Url("x"), false},
      {"two parts", goodInput, false},
      {"empty", "", false},
      {"dots only", "..", false},
      {"1 MiB of junk", std::string(1 << 20, 'a'), false},
      {"1 MiB of dots", std::string(1 << 20, '.'), false},
      {"1 MiB signed claims", Hs256(R"({"pad":")" + std::string(1 << 20, 'x') + R"("})"), true},
  };

  // Padding: each part padded, and signed over the text as it stands, so
  // nothing but the "=" signs is wrong.
  const std::string h = R"({"alg":"HS256"})";  // 15 bytes: no padding needed
  const std::string c = R"({"exp":1700003600,"u":"ab"})";  // 27 bytes: no "=" signs
  const std::string c1 = R"({"exp":1700003600,"u":"a"})";   // 26 bytes: one "=" sign
  const std::string c2 = R"({"exp":1700003600,"u":""})";    // 25 bytes: two "=" signs
  for (const std::string& claims : {c1, c2}) {
    const std::string plainInput = Url(h) + "." + Url(claims);
    cases.push_back({"claims unpadded", plainInput + "." + Url(Mac(EVP_sha256(), kKey, plainInput)),
                     true});
    const std::string paddedInput = Url(h) + "." + UrlPadded(claims);
    cases.push_back({"claims padded, signed as sent",
                     paddedInput + "." + Url(Mac(EVP_sha256(), kKey, paddedInput)), false});
  }
  const std::string paddedHeader = R"({"alg":"HS256" })";  // 16 bytes: two "=" signs
  const std::string paddedHeaderInput = UrlPadded(paddedHeader) + "." + Url(c);
  cases.push_back({"padded header, signed as sent",
                   paddedHeaderInput + "." + Url(Mac(EVP_sha256(), kKey, paddedHeaderInput)), false});
  const std::string input = Url(h) + "." + Url(c);
  cases.push_back({"signature unpadded", input + "." + Url(Mac(EVP_sha256(), kKey, input)), true});
  cases.push_back({"padded signature", input + "." + UrlPadded(Mac(EVP_sha256(), kKey, input)), false});

  // The standard alphabet's "+" and "/" in place of "-" and "_".
  for (int i = 0; i < 64; ++i) {
    const std::string t = Hs256(R"({"n":)" + std::to_string(i) + "}");
    const std::string sig = t.substr(t.rfind('.') + 1);
    const size_t at = sig.find_first_of("-_");
    if (at == std::string::npos) continue;
    std::string swapped = t;
    char& ch = swapped[t.rfind('.') + 1 + at];
    ch = ch == '-' ? '+' : '/';
    cases.push_back({"standard alphabet in the signature", swapped, false});
    break;
  }
  return cases;
}

TEST(VerifyToken, AppliesTheVerificationRules) {
  for (const TokenCase& c : TokenCases()) {
    EXPECT_EQ(VerifyToken(c.token, kKey, kNow), c.accepted) << c.name;
  }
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
  };
  const Case cases[] = {
      {{}, 401, "未授权访问\n"},
      {{""}, 401, "未授权访问\n"},
      {{" \t "}, 401, "未授权访问\n"},
      {{"Bearer " + t}, 299, ""},
      {{" \tBearer " + t + "\t "}, 299, ""},  // surrounding white space is no part of the value
      {{"Token " + t}, 401, "无效的校验格式\n"},
      {{"bearer " + t}, 401, "无效的校验格式\n"},
      {{"BEARER " + t}, 401, "无效的校验格式\n"},
      {{"Bearer  " + t}, 401, "无效的校验格式\n"},
      {{"Bearer\t" + t}, 401, "无效的校验格式\n"},
      {{"Bearer"}, 401, "无效的校验格式\n"},
      {{"Bearer    "}, 401, "无效的校验格式\n"},
      {{"Bearer " + t + " x"}, 401, "无效的校验格式\n"},
      {{t}, 401, "无效的校验格式\n"},
      {{"Bearer x"}, 401, "无效或过期的Token\n"},
      {{"Bearer " + t + "x"}, 401, "无效或过期的Token\n"},
      {{"Bearer " + Exp(Timestamp::Now().unixSeconds - 3600)}, 401, "无效或过期的Token\n"},
      // The first of several Authorization fields counts.
      {{"Bearer " + t, "junk"}, 299, ""},
      {{"junk", "Bearer " + t}, 401, "无效的校验格式\n"},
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
