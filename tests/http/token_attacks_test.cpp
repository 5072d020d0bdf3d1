// Forged and malformed tokens against the real server (the pitfalls RFC 8725
// lists for JSON Web Tokens): every one is refused with 401 and changes no
// data, the server stays up, and neither the key nor the password ever shows
// up in anything the server says or logs. Tokens are made here with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"
#include "support/forged_token.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;
using testing::AlgHeader;
using testing::Mac;
using testing::SignedToken;
using testing::Url;

constexpr std::string_view kKey = "token-attack-signing-key-5f1c-77a0e9";
constexpr std::string_view kPassword = "token-attack-pw-93d0";
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)}, {"ADMIN_PASSWORD", std::string(kPassword)}};

// The base64url form with "=" padding: JSON text with spaces added until its
// length is not a multiple of three, so that padding appears.
std::string PaddedUrl(std::string json) {
  while (json.size() % 3 == 0) json += ' ';
  return Url(json, true);
}

// header.claims.signature with the signature an HMAC under the real key.
std::string Signed(std::string_view headerJson, std::string_view claimsJson, const EVP_MD* md = EVP_sha256(),
                   std::string_view key = kKey) {
  return SignedToken(headerJson, claimsJson, key, md);
}

std::string Alg(std::string_view alg) { return AlgHeader(alg); }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Exp(int64_t t) { return R"({"exp":)" + std::to_string(t) + R"(,"username":"admin"})"; }

class TokenAttackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(suite.Run(&StartServer)) << kSuiteSetUpFailed; }
  static void StartServer() {
    srv = new ServerProcess(kEnv);
    auto login = srv->Request("POST", "/api/login", {},
                               R"({"username":"admin","password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(login.status, 200) << login.status;
    const std::string token(boost::json::parse(login.body).as_object()["token"].as_string());
    const HeaderList auth = {{"Authorization", "Bearer " + token}};
    auto c = srv->Request("POST", "/api/customers", auth, R"({"customerName":"Kept","description":"d"})");
    ASSERT_EQ(c.status, 201);
    customerId = std::string(boost::json::parse(c.body).as_object()["id"].as_string());
    ASSERT_EQ(srv->Request("POST", "/api/followups", auth,
                            R"({"customerName":"Kept","followUpTime":"2030-01-01T00:00:00Z"})")
                  .status,
              201);
    customers = srv->ReadFile("data/customers.json").value_or("");
    followUps = srv->ReadFile("data/followups.json").value_or("");
    ASSERT_FALSE(customers.empty());
    ASSERT_FALSE(followUps.empty());
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  // A write that must not happen with this token.
  static HttpResponse TryWrite(const std::string& authorization, int which) {
    const HeaderList h = {{"Authorization", authorization}};
    switch (which % 3) {
      case 0: return srv->Request("POST", "/api/customers", h, R"({"customerName":"forged"})");
      case 1: return srv->Request("DELETE", "/api/customers/" + customerId, h);
      default:
        return srv->Request("POST", "/api/followups", h,
                             R"({"customerName":"forged","followUpTime":"2030-01-01T00:00:00Z"})");
    }
  }

  static void ExpectUntouched(const std::string& what) {
    EXPECT_EQ(srv->ReadFile("data/customers.json").value_or(""), customers) << what;
    EXPECT_EQ(srv->ReadFile("data/followups.json").value_or(""), followUps) << what;
    for (const auto& entry : fs::directory_iterator(srv->Dir() / "data")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "customers.json" || name == "followups.json") << what << ": " << name;
    }
  }

  static void ExpectNoSecretsInOutput() {
    for (const std::string& out : {srv->Stderr(), srv->Stdout()}) {
      EXPECT_EQ(out.find(kKey), std::string::npos);
      EXPECT_EQ(out.find(kPassword), std::string::npos);
    }
  }

  static SuiteSetUp suite;
  static ServerProcess* srv;
  static std::string customerId;
  static std::string customers;
  static std::string followUps;
};
SuiteSetUp TokenAttackTest::suite;
ServerProcess* TokenAttackTest::srv = nullptr;
std::string TokenAttackTest::customerId;
std::string TokenAttackTest::customers;
std::string TokenAttackTest::followUps;

TEST_F(TokenAttackTest, ForgedAndMalformedTokensAreRefused) {
  const int64_t now = Now();
  const std::string future = Exp(now + 3600);
  const std::string good = Signed(Alg("HS256"), future);
  const std::string goodInput = good.substr(0, good.rfind('.'));
  const std::string goodSig = good.substr(good.rfind('.') + 1);
  const std::string sha256Mac = Mac(EVP_sha256(), kKey, goodInput);
  auto withHeader = [&](const std::string& headerJson) {
    // The header swapped, the signature an HMAC of the new input under the key.
    return Signed(headerJson, future);
  };
  auto unsignedToken = [&](const std::string& headerJson, const std::string& sig) {
    return Url(headerJson) + "." + Url(future) + "." + sig;
  };
  // A valid token whose parts, re-encoded with the standard alphabet, differ
  // from their base64url form.
  std::string standardAlphabet;
  for (int i = 0; i < 200 && standardAlphabet.empty(); ++i) {
    std::string t = Signed(Alg("HS256"), Exp(now + 3600 + i));
    if (t.find_first_of("-_") == std::string::npos) continue;
    for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
    standardAlphabet = t;
  }
  ASSERT_FALSE(standardAlphabet.empty());

  struct Case {
    std::string name;
    std::string token;
  };
  const std::vector<Case> cases = {
      // "none" and its spellings, with and without a signature part.
      {"alg none, two parts", Url(Alg("none")) + "." + Url(future)},
      {"alg none, empty signature", unsignedToken(Alg("none"), "")},
      {"alg none, HMAC signature", withHeader(Alg("none"))},
      {"alg None", withHeader(Alg("None"))},
      {"alg NONE", withHeader(Alg("NONE"))},
      {"alg nOnE, empty signature", unsignedToken(Alg("nOnE"), "")},
      // HMAC names in other letter case or with extra bytes.
      {"alg hs256", withHeader(Alg("hs256"))},
      {"alg Hs256", withHeader(Alg("Hs256"))},
      {"alg HS256 with a space", withHeader(Alg("HS256 "))},
      {"alg HS256 with a NUL", withHeader(std::string(R"({"alg":"HS256\u0000"})"))},
      {"alg HS", withHeader(Alg("HS"))},
      {"alg HS1024", withHeader(Alg("HS1024"))},
      // Public-key methods with an HMAC made from the secret (key confusion).
      {"alg RS256", withHeader(Alg("RS256"))},
      {"alg RS512", withHeader(Alg("RS512"))},
      {"alg ES256", withHeader(Alg("ES256"))},
      {"alg PS256", withHeader(Alg("PS256"))},
      {"alg EdDSA", withHeader(Alg("EdDSA"))},
      // alg of the wrong kind, or missing.
      {"alg missing", withHeader(R"({"typ":"JWT"})")},
      {"alg null", withHeader(R"({"alg":null})")},
      {"alg number", withHeader(R"({"alg":256})")},
      {"alg array", withHeader(R"({"alg":["HS256"]})")},
      {"header an array", withHeader(R"(["HS256"])")},
      {"header not JSON", withHeader("HS256")},
      {"header empty", withHeader("")},
      // The header says one HMAC, the signature is another.
      {"HS512 header, SHA-256 MAC", Url(Alg("HS512")) + "." + Url(future) + "." + goodSig},
      {"HS256 header, SHA-512 MAC", goodInput + "." + Url(Mac(EVP_sha512(), kKey, goodInput))},
      // Signatures that are not the MAC.
      {"MAC under the empty key", Signed(Alg("HS256"), future, EVP_sha256(), "")},
      {"MAC under the password", Signed(Alg("HS256"), future, EVP_sha256(), kPassword)},
      {"MAC under a prefix of the key", Signed(Alg("HS256"), future, EVP_sha256(), kKey.substr(0, 8))},
      {"truncated MAC", goodInput + "." + Url(sha256Mac.substr(0, 16))},
      {"MAC with a byte more", goodInput + "." + Url(sha256Mac + std::string(1, '\0'))},
      {"empty signature", goodInput + "."},
      {"signature of the header only", goodInput + "." + Url(Mac(EVP_sha256(), kKey, Url(Alg("HS256"))))},
      // Encoding: padding, other alphabets, stray bytes.
      {"padded header", [&] {
         const std::string in = PaddedUrl(Alg("HS256")) + "." + Url(future);
         return in + "." + Url(Mac(EVP_sha256(), kKey, in));
       }()},
      {"padded claims", [&] {
         const std::string in = Url(Alg("HS256")) + "." + PaddedUrl(future);
         return in + "." + Url(Mac(EVP_sha256(), kKey, in));
       }()},
      {"padded signature", goodInput + "." + Url(sha256Mac, true)},
      {"standard base64 alphabet", standardAlphabet},
      {"tab inside a part", good.substr(0, 5) + "\t" + good.substr(5)},
      {"non-ASCII in the signature", good + "\xC3\xA9"},
      // Wrong number of parts.
      {"four parts", good + "." + goodSig},
      {"four parts, empty last", good + "."},
      {"two parts", goodInput},
      {"one part", Url(future)},
      {"dots only", ".."},
      {"empty parts and a MAC", ".." + goodSig},
      // Claims the key holder never signed, or signed wrongly.
      {"exp as a text", Signed(Alg("HS256"), R"({"exp":")" + std::to_string(now + 3600) + R"("})")},
      {"exp as true", Signed(Alg("HS256"), R"({"exp":true})")},
      {"exp null", Signed(Alg("HS256"), R"({"exp":null})")},
      {"exp an object", Signed(Alg("HS256"), R"({"exp":{"t":1}})")},
      {"exp negative", Signed(Alg("HS256"), Exp(-1))},
      {"exp long past, as a fraction", Signed(Alg("HS256"), R"({"exp":1500000000.9})")},
      {"nbf as a text", Signed(Alg("HS256"), R"({"nbf":"0"})")},
      {"nbf an hour ahead", Signed(Alg("HS256"), R"({"nbf":)" + std::to_string(now + 3600) + "}")},
      {"claims an array", Signed(Alg("HS256"), "[]")},
      {"claims a number", Signed(Alg("HS256"), "5")},
      {"claims not JSON", Signed(Alg("HS256"), "{exp:1}")},
      {"claims with trailing bytes", Signed(Alg("HS256"), future + "x")},
      {"claims empty", Signed(Alg("HS256"), "")},
      // Near the header limit and far beyond it.
      {"60 KiB token", Signed(Alg("HS256"), R"({"pad":")" + std::string(44 * 1024, 'a') + R"("})") + "x"},
  };
  ASSERT_GE(cases.size(), 40u);

  int i = 0;
  for (const Case& c : cases) {
    HttpResponse r = TryWrite("Bearer " + c.token, i++);
    EXPECT_EQ(r.status, 401) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.body, "无效或过期的Token\n") << c.name;
    EXPECT_EQ(r.body.find(c.token), std::string::npos) << c.name;
  }
  ExpectUntouched("after the forged tokens");
  EXPECT_TRUE(srv->Running());
  ExpectNoSecretsInOutput();
}

TEST_F(TokenAttackTest, OversizedTokenIsRefusedBeforeAnyCheck) {
  // A 1 MiB Authorization field is over the 64 KiB head limit: the server
  // refuses the request as a whole and ends the connection.
  const std::string huge = Signed(Alg("HS256"), R"({"pad":")" + std::string(1 << 20, 'a') + R"("})");
  ASSERT_GT(huge.size(), 1u << 20);
  for (int which = 0; which < 3; ++which) {
    HttpResponse r = TryWrite("Bearer " + huge, which);
    EXPECT_EQ(r.status, 431) << r.raw.substr(0, 300);
    EXPECT_TRUE(r.closed);
  }
  ExpectUntouched("after 1 MiB tokens");
  HttpResponse alive = srv->Request("GET", "/api/customers",
                                     {{"Authorization", "Bearer " + Signed(Alg("HS256"), Exp(Now() + 60))}});
  EXPECT_EQ(alive.status, 200) << alive.raw;
}

// exp and nbf at one second before, at and after the current second. The
// answer depends on the second in which the server looks, so each attempt
// counts only when the clock showed the same second before and after it.
TEST_F(TokenAttackTest, TimeClaimsAtTheBoundary) {
  struct Case {
    std::string name;
    std::function<std::string(int64_t)> claims;
    int status;  // for a read of the list
  };
  const Case cases[] = {
      {"exp now-1", [](int64_t t) { return Exp(t - 1); }, 401},
      {"exp now", [](int64_t t) { return Exp(t); }, 401},
      {"exp now+1", [](int64_t t) { return Exp(t + 1); }, 200},
      {"nbf now-1", [](int64_t t) { return R"({"nbf":)" + std::to_string(t - 1) + "}"; }, 200},
      {"nbf now", [](int64_t t) { return R"({"nbf":)" + std::to_string(t) + "}"; }, 200},
      {"nbf now+1", [](int64_t t) { return R"({"nbf":)" + std::to_string(t + 1) + "}"; }, 401},
      {"exp now+1 as a fraction", [](int64_t t) { return R"({"exp":)" + std::to_string(t + 1) + ".5}"; }, 200},
      {"exp now as a fraction", [](int64_t t) { return R"({"exp":)" + std::to_string(t) + ".999}"; }, 401},
      {"exp and nbf both now", [](int64_t t) {
         return R"({"exp":)" + std::to_string(t) + R"(,"nbf":)" + std::to_string(t) + "}";
       }, 401},
      {"nbf now+1, exp far", [](int64_t t) {
         return R"({"exp":)" + std::to_string(t + 3600) + R"(,"nbf":)" + std::to_string(t + 1) + "}";
       }, 401},
  };
  for (const Case& c : cases) {
    bool decided = false;
    for (int attempt = 0; attempt < 20 && !decided; ++attempt) {
      const int64_t before = Now();
      const std::string token = Signed(Alg("HS256"), c.claims(before));
      HttpResponse r = srv->Request("GET", "/api/customers", {{"Authorization", "Bearer " + token}});
      if (Now() != before) continue;  // the second changed meanwhile
      decided = true;
      EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    }
    EXPECT_TRUE(decided) << c.name;
  }
  // A refused write at the boundary changes nothing either.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int64_t before = Now();
    HttpResponse r = TryWrite("Bearer " + Signed(Alg("HS256"), Exp(before)), 0);
    if (Now() != before) continue;
    EXPECT_EQ(r.status, 401);
    break;
  }
  ExpectUntouched("after the time claims");
}

// What the rules let through must still pass: the refusals above are not a
// server that refuses everything.
TEST_F(TokenAttackTest, TokensTheRulesAccept) {
  const int64_t now = Now();
  const std::pair<std::string, std::string> cases[] = {
      {"HS384", Signed(Alg("HS384"), Exp(now + 60), EVP_sha384())},
      {"HS512", Signed(Alg("HS512"), Exp(now + 60), EVP_sha512())},
      {"no exp", Signed(Alg("HS256"), R"({"username":"nobody"})")},
      {"exp 0", Signed(Alg("HS256"), R"({"exp":0})")},
      {"claims null", Signed(Alg("HS256"), "null")},
      {"header without typ", Signed(R"({"alg":"HS256"})", Exp(now + 60))},
      {"unknown header members", Signed(R"({"alg":"HS256","kid":"../../etc/passwd","jku":"http://x"})", Exp(now + 60))},
  };
  for (const auto& [name, token] : cases) {
    HttpResponse r = srv->Request("GET", "/api/customers", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << name << "\n" << r.raw;
  }
  ExpectNoSecretsInOutput();
}

}  // namespace
}  // namespace crm::test
