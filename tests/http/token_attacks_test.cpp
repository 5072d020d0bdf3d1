// Forged and malformed tokens against the real server (the pitfalls RFC 8725
// lists for JSON Web Tokens), from the shared table of token rules: each is
// answered as the table says, a refused one changes no data, the server stays
// up, and neither the key nor the password ever shows up in anything the
// server says or logs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"
#include "support/forged_token.hpp"
#include "support/token_rules.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;
using testing::AlgHeader;
using testing::SignedToken;

constexpr std::string_view kKey = "token-attack-signing-key-5f1c-77a0e9";
constexpr std::string_view kPassword = "token-attack-pw-93d0";
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)}, {"ADMIN_PASSWORD", std::string(kPassword)}};

// An HS256 token signed with the server's key.
std::string Signed(std::string_view claimsJson) { return SignedToken(AlgHeader("HS256"), claimsJson, kKey); }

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
    history = srv->ReadFile("data/history.jsonl").value_or("");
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
    EXPECT_EQ(srv->ReadFile("data/history.jsonl").value_or(""), history) << what;
    for (const auto& entry : fs::directory_iterator(srv->Dir() / "data")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "customers.json" || name == "followups.json" || name == "history.jsonl") << what << ": " << name;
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
  static std::string history;
};
SuiteSetUp TokenAttackTest::suite;
ServerProcess* TokenAttackTest::srv = nullptr;
std::string TokenAttackTest::customerId;
std::string TokenAttackTest::customers;
std::string TokenAttackTest::followUps;
std::string TokenAttackTest::history;

// The shared table of token rules, through the server: a refused token is
// tried on a write that would otherwise change data and gets the table's 401
// text; an accepted one reads the list. A rule judged to the second counts
// only when the clock showed the same second before and after its request,
// and is tried on a read, since a token refused in one second (nbf ahead)
// may pass in the next.
TEST_F(TokenAttackTest, TheTokenRules) {
  const size_t count = testing::TokenRules(kKey, Now()).size();
  std::vector<testing::TokenRule> rules;
  int64_t madeFor = 0;
  int writes = 0;
  for (size_t i = 0; i < count; ++i) {
    bool decided = false;
    for (int attempt = 0; attempt < 20 && !decided; ++attempt) {
      const int64_t now = Now();
      if (now != madeFor) {
        rules = testing::TokenRules(kKey, now);
        madeFor = now;
        ASSERT_EQ(rules.size(), count);
      }
      const testing::TokenRule& rule = rules[i];
      const bool accepted = rule.verdict == testing::kAccepted;
      const bool write = !accepted && !rule.atTheSecond;
      const std::string authorization = "Bearer " + rule.token;
      HttpResponse r = write ? TryWrite(authorization, writes++)
                             : srv->Request("GET", "/api/customers", {{"Authorization", authorization}});
      if (rule.atTheSecond && Now() != now) continue;  // the second changed meanwhile
      decided = true;
      if (accepted) {
        EXPECT_EQ(r.status, 200) << rule.name << "\n" << r.raw;
        continue;
      }
      EXPECT_EQ(r.status, 401) << rule.name << "\n" << r.raw;
      EXPECT_EQ(r.body, std::string(rule.verdict) + "\n") << rule.name;
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << rule.name;
      // The refusal passes through the cross-origin wrapper.
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*") << rule.name;
      if (!rule.token.empty()) {
        EXPECT_EQ(r.body.find(rule.token), std::string::npos) << rule.name;
      }
    }
    EXPECT_TRUE(decided) << "no steady second for " << rules[i].name;
  }

  // A write refused at the expiry boundary changes nothing either (an exp of
  // this second stays refused in every later one).
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int64_t before = Now();
    HttpResponse r = TryWrite("Bearer " + Signed(Exp(before)), 0);
    if (Now() != before) continue;
    EXPECT_EQ(r.status, 401) << r.raw;
    break;
  }
  ExpectUntouched("after the token rules");
  EXPECT_TRUE(srv->Running());
  ExpectNoSecretsInOutput();
}

TEST_F(TokenAttackTest, OversizedTokenIsRefusedBeforeAnyCheck) {
  // A 1 MiB Authorization field is over the 64 KiB head limit: the server
  // refuses the request as a whole and ends the connection.
  const std::string huge = Signed(R"({"pad":")" + std::string(1 << 20, 'a') + R"("})");
  ASSERT_GT(huge.size(), 1u << 20);
  for (int which = 0; which < 3; ++which) {
    HttpResponse r = TryWrite("Bearer " + huge, which);
    EXPECT_EQ(r.status, 431) << r.raw.substr(0, 300);
    EXPECT_TRUE(r.closed);
  }
  ExpectUntouched("after 1 MiB tokens");
  HttpResponse alive = srv->Request("GET", "/api/customers",
                                     {{"Authorization", "Bearer " + Signed(Exp(Now() + 60))}});
  EXPECT_EQ(alive.status, 200) << alive.raw;
}

}  // namespace
}  // namespace crm::test
