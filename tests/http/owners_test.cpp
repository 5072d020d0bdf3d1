// Owners through the real server (on the data files, and again on
// PostgreSQL: tests/support/suite.cmake). Until accounts are stored, the
// administrator of the settings is the one known user: owners can name it,
// and every other name is refused.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "support/forged_token.hpp"

namespace crm::test {
namespace {

constexpr char kKey[] = "owners-test-signing-key-0123456789abcdef";
constexpr char kPassword[] = "owners-pw";
const EnvList kEnv = {{"JWT_SECRET", kKey}, {"ADMIN_USERNAME", "Boss"}, {"ADMIN_PASSWORD", kPassword}};

// A token signed with the server's key whose claims are `claims` plus an
// expiry an hour away.
std::string TokenWith(const std::string& claims) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  return testing::SignedToken(testing::AlgHeader("HS256"),
                              "{" + claims + (claims.empty() ? "" : ",") + "\"exp\":" + std::to_string(exp) + "}",
                              kKey);
}

class OwnersOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto login = srv_.Request("POST", "/api/login", {},
                              std::string(R"({"username":"Boss","password":")") + kPassword + "\"}");
    ASSERT_EQ(login.status, 200) << login.raw;
    token_ = std::string(boost::json::parse(login.body).as_object()["token"].as_string());
  }
  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                    const std::string& token = {}) {
    return srv_.Request(method, target, {{"Authorization", "Bearer " + (token.empty() ? token_ : token)}}, body);
  }
  std::string Create(const std::string& collection, const std::string& body) {
    auto r = Call("POST", "/api/" + collection, body);
    EXPECT_EQ(r.status, 201) << body << " " << r.raw;
    return r.status == 201 ? std::string(boost::json::parse(r.body).as_object()["id"].as_string()) : std::string();
  }
  std::vector<std::string> Names(const std::string& target, const std::string& token = {}) {
    auto r = Call("GET", target, {}, token);
    EXPECT_EQ(r.status, 200) << target << " " << r.raw;
    std::vector<std::string> names;
    if (r.status != 200) return names;
    const auto reply = boost::json::parse(r.body);
    const char* key = target.find("/api/customers") == 0 ? "customers" : "followUps";
    for (const auto& f : reply.at(key).as_array()) names.emplace_back(f.at("customerName").as_string());
    return names;
  }
  void ExpectRefused(const HttpResponse& r, const std::string& text, const std::string& code) {
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body, text + "\n");
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), code);
  }

  ServerProcess srv_{kEnv};
  std::string token_;
};

TEST_F(OwnersOverHttp, UnknownOwnersAreRefusedAndNoOwnerLeavesRepliesAsTheyWere) {
  // Without an owner nothing in the reply speaks of one.
  auto plain = Call("POST", "/api/customers", R"({"customerName":"plain"})");
  ASSERT_EQ(plain.status, 201);
  EXPECT_EQ(plain.body.find("owner"), std::string::npos) << plain.body;
  auto choices = Call("GET", "/api/customers/choices");
  EXPECT_EQ(choices.body, "{\"module\":[],\"statusProgress\":[],\"type\":[]}\n");

  for (const auto& [collection, extra] : {std::pair<std::string, std::string>{"customers", ""},
                                          {"followups", R"(,"followUpTime":"2099-01-01T00:00:00Z")"}}) {
    ExpectRefused(Call("POST", "/api/" + collection, R"({"owner":"alice")" + extra + "}"),
                  R"(Unknown owner "alice": no account has that username)", "unknownOwner");
    // The administrator of the settings is known, in its own spelling.
    auto owned = Call("POST", "/api/" + collection, R"({"customerName":"owned","owner":"BOSS")" + extra + "}");
    ASSERT_EQ(owned.status, 201) << owned.raw;
    const auto record = boost::json::parse(owned.body).as_object();
    EXPECT_EQ(record.at("owner").as_string(), "Boss");
    const std::string item = "/api/" + collection + "/" + std::string(record.at("id").as_string());
    ExpectRefused(Call("PUT", item, R"({"owner":"nobody","customerName":"renamed"})"),
                  R"(Unknown owner "nobody": no account has that username)", "unknownOwner");
    auto stored = Call("GET", item);
    EXPECT_NE(stored.body.find(R"("customerName":"owned")"), std::string::npos) << "a refused update changes nothing";
    ASSERT_EQ(Call("PUT", item, R"({"owner":null})").status, 200);
    EXPECT_EQ(Call("GET", item).body.find("owner"), std::string::npos);
  }
}

TEST_F(OwnersOverHttp, ListsAndExportsFilterByMeNoneOrAName) {
  Create("customers", R"({"customerName":"mine","owner":"boss"})");
  Create("customers", R"({"customerName":"free"})");
  Create("followups", R"({"customerName":"my call","owner":"Boss","followUpTime":"2099-01-02T00:00:00Z"})");
  Create("followups", R"({"customerName":"open call","followUpTime":"2099-01-01T00:00:00Z"})");

  // A token that names nobody is the administrator's; one naming someone
  // else is that caller's, who owns nothing here.
  const std::string anonymous = TokenWith("");
  const std::string ghost = TokenWith(R"("username":"ghost")");
  struct Case {
    std::string target;
    std::string token;
    std::vector<std::string> names;
  } cases[] = {
      {"/api/customers?owner=me", {}, {"mine"}},
      {"/api/customers?owner=me", anonymous, {"mine"}},
      {"/api/customers?owner=me", ghost, {}},
      {"/api/customers?owner=none", {}, {"free"}},
      {"/api/customers?owner=BOSS", ghost, {"mine"}},
      {"/api/customers?owner=ghost", {}, {}},
      {"/api/customers?owner=", {}, {"free", "mine"}},
      {"/api/followups?owner=me&done=false", {}, {"my call"}},
      {"/api/followups?owner=none", {}, {"open call"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.target, c.token), c.names) << c.target;

  // The exports take the same filter; the owner is the customers' column J,
  // before the contact details and tags (empty here).
  auto mine = Call("GET", "/api/customers/export?format=csv&owner=me");
  ASSERT_EQ(mine.status, 200) << mine.raw;
  EXPECT_NE(mine.body.find("负责人/Owner,联系人/Contact name,"), std::string::npos) << mine.body;
  EXPECT_NE(mine.body.find("\r\nmine,,,,,,,,,Boss,,,,,,,,,\r\n"), std::string::npos) << mine.body;
  EXPECT_EQ(mine.body.find("free"), std::string::npos) << mine.body;
  auto open = Call("GET", "/api/followups/export?format=csv&owner=none");
  ASSERT_EQ(open.status, 200) << open.raw;
  EXPECT_NE(open.body.find("open call"), std::string::npos);
  EXPECT_EQ(open.body.find("my call"), std::string::npos);

  // Once a record has an owner, the choices offer it.
  EXPECT_EQ(Call("GET", "/api/customers/choices").body,
            "{\"module\":[],\"owner\":[\"Boss\"],\"statusProgress\":[],\"type\":[]}\n");
  EXPECT_NE(Call("GET", "/api/followups/choices").body.find(R"("owner":["Boss"])"), std::string::npos);
}

}  // namespace
}  // namespace crm::test
