// The team's accounts as clients see them: the real server on loopback,
// an administrator creating, changing and disabling members, members
// logging in, and every refusal with its status, text and code.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"
#include "support/forged_token.hpp"

namespace crm::test {
namespace {

// Drives a real server process over HTTP and checks the status, code and body of its account
// replies. The fixture starts the server with the settings below and logs in its administrator;
// the tests then create members through that login and act with the members' own tokens. Server
// and administrator token are static and shared, and accounts stay once created, so a new test
// needs usernames that no other test creates. Helpers build request bodies from plain text and
// turn replies back into JSON objects or error codes.
constexpr std::string_view kKey = "accounts-integration-signing-key-71ac";
constexpr std::string_view kAdminPassword = "Pw-accounts-42";
// The administrator exists through these settings and not as a stored account, which is why the
// server answers settingsAdmin or noStoredAccount for it below. The signing key must be the one
// the last test signs with, or its handmade tokens would fail verification.
const EnvList kEnv = {{"JWT_SECRET", std::string(kKey)},
                      {"ADMIN_USERNAME", "boss"},
                      {"ADMIN_PASSWORD", std::string(kAdminPassword)}};

// Adds the quotes without escaping anything, so the text must hold no quote, backslash or control
// character if the body is to stay valid JSON.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string LoginBody(std::string_view user, std::string_view password) {
  return R"({"username":)" + Quoted(user) + R"(,"password":)" + Quoted(password) + "}";
}

// A reply without the header gives an empty text, so a missing code shows up as an ordinary
// mismatch in the comparison.
std::string Code(const HttpResponse& r) { return r.Header("X-Error-Code").value_or(""); }

// Parsing throws on a body that is not JSON, and a body of another JSON kind becomes an empty
// object on which at() throws; gtest reports either as a failure of the test. The object is
// returned by value, so a reference into it lives only as long as the caller keeps the object.
boost::json::object Object(const HttpResponse& r) {
  boost::json::value v = boost::json::parse(r.body);
  return v.is_object() ? v.as_object() : boost::json::object();
}

class AccountsTest : public ::testing::Test {
 protected:
  // Runs before each test, with the start-up itself handed to the shared suite object. The server
  // must come first because LogIn sends its request through srv. A false result is a fatal failure
  // here, so gtest skips the test's body instead of running it on a null server or token.
  void SetUp() override {
    ASSERT_TRUE(suite.Run([] {
      srv = new ServerProcess(kEnv);
      admin = new std::string(LogIn("boss", kAdminPassword));
    })) << kSuiteSetUpFailed;
  }
  // Both pointers go back to null, so a repeated run of the suite in the same process starts
  // without dangling ones.
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
    delete admin;
    admin = nullptr;
  }

  static HttpResponse Call(std::string_view method, std::string_view target, std::string_view token,
                           std::string_view body = {}) {
    return srv->Request(method, target, {{"Authorization", "Bearer " + std::string(token)}}, body);
  }
  // A token for the account; an empty text (and a test failure) when refused.
  static std::string LogIn(std::string_view user, std::string_view password) {
    // This returns a value, where gtest's ASSERT macros cannot be used, so a refusal is recorded
    // by EXPECT and then returned as an empty token. Tests that expect a refusal post to the login
    // route directly instead.
    HttpResponse r = srv->Request("POST", "/api/login", {}, LoginBody(user, password));
    EXPECT_EQ(r.status, 200) << user << "\n" << r.raw;
    if (r.status != 200) return {};
    return std::string(Object(r).at("token").as_string());
  }
  // Creates a member through the administrator.
  static void CreateMember(std::string_view name, std::string_view password) {
    HttpResponse r = Call("POST", "/api/users", *admin,
                          R"({"username":)" + Quoted(name) + R"(,"password":)" + Quoted(password) + "}");
    // A fatal failure leaves this helper but not the test that called it, which goes on and fails
    // again at its next step.
    ASSERT_EQ(r.status, 201) << r.raw;
  }

  static SuiteSetUp suite;
  static ServerProcess* srv;
  static std::string* admin;
};
SuiteSetUp AccountsTest::suite;
ServerProcess* AccountsTest::srv = nullptr;
std::string* AccountsTest::admin = nullptr;

TEST_F(AccountsTest, MemberIsCreatedLogsInSeesTheTeamAndChangesItsPassword) {
  HttpResponse created = Call("POST", "/api/users", *admin,
                              R"({"username":"Mia.Chen","password":"first-pass-1","displayName":"陈米娅",)"
                              R"("feishuUserId":"ou_mia"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  boost::json::object mia = Object(created);
  EXPECT_EQ(mia.at("username").as_string(), "Mia.Chen");
  EXPECT_EQ(mia.at("displayName").as_string(), "陈米娅");
  EXPECT_EQ(mia.at("role").as_string(), "member");
  EXPECT_EQ(mia.at("disabled").as_bool(), false);
  EXPECT_EQ(mia.at("feishuUserId").as_string(), "ou_mia");
  EXPECT_TRUE(mia.contains("createdAt"));
  // The six fields are the ones checked above. The exact count makes any additional field, such as
  // a password hash, fail the test.
  EXPECT_EQ(mia.size(), 6u) << created.body;

  // The token names the account as it was created, whatever case the login used.
  const std::string token = LogIn("mia.chen", "first-pass-1");
  HttpResponse me = Call("GET", "/api/me", token);
  ASSERT_EQ(me.status, 200) << me.raw;
  // Compares the raw text, so /api/me must give the same fields, values and field order as the
  // creation reply.
  EXPECT_EQ(me.body, created.body);

  // Members work on the records like the administrator.
  EXPECT_EQ(Call("GET", "/api/customers", token).status, 200);
  EXPECT_EQ(Call("POST", "/api/customers", token, R"({"customerName":"Acme"})").status, 201);

  // Everyone sees the team, the settings' administrator first, and never a password.
  HttpResponse team = Call("GET", "/api/users", token);
  ASSERT_EQ(team.status, 200) << team.raw;
  // Leaving off the first letter catches both "password" and a camel-case name such as
  // "newPassword".
  EXPECT_EQ(team.body.find("assword"), std::string::npos) << team.body;
  EXPECT_EQ(team.body.find("argon2"), std::string::npos) << team.body;
  // Keeps the parsed reply alive, since users below is a reference into it.
  const boost::json::object teamReply = Object(team);
  const boost::json::array& users = teamReply.at("users").as_array();
  // Fatal on a short list, because users[0] is read next.
  ASSERT_GE(users.size(), 2u);
  EXPECT_EQ(users[0].as_object().at("username").as_string(), "boss");
  EXPECT_EQ(users[0].as_object().at("role").as_string(), "admin");
  bool listed = false;
  for (const auto& u : users) listed = listed || u.as_object().at("username").as_string() == "Mia.Chen";
  EXPECT_TRUE(listed) << team.body;

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // These run before the successful change, while first-pass-1 is still the current password. The
  // first row has a long enough new password, so only the current one is wrong; in the second,
  // short-9ch has 9 characters, one below the minimum of 10.
  const Case refusals[] = {
      {R"({"currentPassword":"first-pass-X","newPassword":"second-pass-2"})", 400, "wrongCurrentPassword"},
      {R"({"currentPassword":"first-pass-1","newPassword":"short-9ch"})", 400, "passwordTooShort"},
      {R"(["first-pass-1"])", 400, "invalidJSON"},
  };
  for (const Case& c : refusals) {
    HttpResponse r = Call("PUT", "/api/me/password", token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.raw;
    EXPECT_EQ(Code(r), c.code) << c.body;
  }
  HttpResponse changed =
      Call("PUT", "/api/me/password", token, R"({"currentPassword":"first-pass-1","newPassword":"second-pass-2"})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  // Together with the login after it, this shows that the new password replaced the old one and
  // was not merely added beside it.
  HttpResponse old = srv->Request("POST", "/api/login", {}, LoginBody("Mia.Chen", "first-pass-1"));
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(Code(old), "wrongCredentials");
  EXPECT_FALSE(LogIn("Mia.Chen", "second-pass-2").empty());
}

// Each account change leaves its entry in the history, made by the one who
// made it; a new password shows as changed, never as itself.
TEST_F(AccountsTest, AccountChangesAreInTheHistoryWithoutThePassword) {
  CreateMember("hist.li", "first-pass-1");
  // One request that changes role and password leaves two history entries, listed separately
  // below; the display name adds none of its own.
  ASSERT_EQ(Call("PUT", "/api/users/hist.li", *admin,
                 R"({"role":"admin","displayName":"Li","password":"second-pass-2"})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/users/hist.li", *admin, R"({"disabled":true})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/users/hist.li", *admin, R"({"disabled":false})").status, 200);
  const std::string token = LogIn("hist.li", "second-pass-2");
  ASSERT_EQ(Call("PUT", "/api/me/password", token,
                 R"({"currentPassword":"second-pass-2","newPassword":"third-pass-3"})").status, 200);

  HttpResponse all = Call("GET", "/api/history?pageSize=100", *admin);
  ASSERT_EQ(all.status, 200) << all.raw;
  // The passwords this test uses all contain "pass-", so one search covers them. It runs over the
  // whole reply, including entries left by other tests, so a username or other recorded value
  // containing "pass-" would make it fail.
  EXPECT_EQ(all.body.find("pass-"), std::string::npos) << all.body;
  EXPECT_EQ(all.body.find("argon2"), std::string::npos) << all.body;
  std::vector<std::string> seen;
  // The loop below walks an array inside this object, so the object needs a name to outlive the
  // loop's header.
  const boost::json::object reply = Object(all);
  for (const auto& e : reply.at("history").as_array()) {
    const boost::json::object& entry = e.as_object();
    // Other tests write to the same history, so entries for other records are passed over.
    if (entry.at("recordType").as_string() != "user" || entry.at("recordId").as_string() != "hist.li") continue;
    seen.push_back(std::string(entry.at("action").as_string()) + " by " + std::string(entry.at("user").as_string()) +
                   " " + boost::json::serialize(entry.at("changes")));
  }
  // Newest first: the member's own password change, made last, heads the list and the creation
  // ends it. The changes are compared as serialized text, so the order of keys counts too, with
  // old before new.
  const std::vector<std::string> want = {
      R"(password by hist.li {"password":"changed"})",
      R"(enable by boss {"disabled":{"old":true,"new":false}})",
      R"(disable by boss {"disabled":{"old":false,"new":true}})",
      R"(password by boss {"password":"changed"})",
      R"(role by boss {"role":{"old":"member","new":"admin"}})",
      R"(create by boss {"role":"member"})",
  };
  EXPECT_EQ(seen, want);
}

// A record's owner must be an enabled account: the accounts the
// administrator keeps decide which names the records take.
TEST_F(AccountsTest, OwnersAreTheEnabledAccounts) {
  CreateMember("owner.wu", "long-enough-1");
  HttpResponse owned = Call("POST", "/api/customers", *admin, R"({"customerName":"Wu's","owner":"OWNER.WU"})");
  ASSERT_EQ(owned.status, 201) << owned.raw;
  // Sent as OWNER.WU, the owner comes back in the account's own spelling, so the lookup ignores
  // case and the record takes the stored name.
  EXPECT_EQ(Object(owned).at("owner").as_string(), "owner.wu");
  ASSERT_EQ(Call("PUT", "/api/users/owner.wu", *admin, R"({"disabled":true})").status, 200);
  struct Case {
    std::string owner, code;
  };
  const Case refusals[] = {{"owner.wu", "disabledOwner"}, {"nobody.here", "unknownOwner"}};
  for (const Case& c : refusals) {
    // One body serves both routes: it carries a customer name and a follow-up time, and the
    // expected code shows that the owner is what gets refused.
    for (const std::string target : {"/api/customers", "/api/followups"}) {
      HttpResponse r = Call("POST", target, *admin,
                            R"({"customerName":"X","followUpTime":"2026-01-02T03:04:05Z","owner":")" + c.owner + "\"}");
      EXPECT_EQ(r.status, 400) << target << " " << c.owner << "\n" << r.raw;
      EXPECT_EQ(Code(r), c.code) << target << " " << c.owner;
    }
  }
}

// Each row is wrong in one way, so its code points to the check that refused it. Matching ignores
// case: BOSS meets the settings' administrator and taken-name meets the stored Taken-Name. A
// missing password counts as too short, while a username of the wrong JSON type is refused as
// invalid JSON.
TEST_F(AccountsTest, CreateRefusesEachBadAccountWithItsOwnCode) {
  CreateMember("Taken-Name", "long-enough-1");
  // One character over the limit; the 64-character name at the end of the test is accepted.
  const std::string longName(65, 'a');
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {R"({"password":"long-enough-1"})", 400, "invalidUsername"},
      {R"({"username":"","password":"long-enough-1"})", 400, "invalidUsername"},
      {R"({"username":")" + longName + R"(","password":"long-enough-1"})", 400, "invalidUsername"},
      {R"({"username":"two words","password":"long-enough-1"})", 400, "invalidUsername"},
      {R"({"username":"a/b","password":"long-enough-1"})", 400, "invalidUsername"},
      {R"({"username":"名字","password":"long-enough-1"})", 400, "invalidUsername"},
      {R"({"username":"Me","password":"long-enough-1"})", 400, "reservedUsername"},
      {R"({"username":"none","password":"long-enough-1"})", 400, "reservedUsername"},
      {R"({"username":"nine-char","password":"123456789"})", 400, "passwordTooShort"},
      {R"({"username":"no-pass"})", 400, "passwordTooShort"},
      {R"({"username":"role-x","password":"long-enough-1","role":"owner"})", 400, "invalidRole"},
      {R"({"username":"BOSS","password":"long-enough-1"})", 400, "settingsAdmin"},
      {R"({"username":"taken-name","password":"long-enough-1"})", 409, "usernameTaken"},
      {R"({"username":5,"password":"long-enough-1"})", 400, "invalidJSON"},
      {"[]", 400, "invalidJSON"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call("POST", "/api/users", *admin, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.raw;
    EXPECT_EQ(Code(r), c.code) << c.body;
  }
  // At the edges: 64 characters of name, 10 characters of password (not bytes).
  HttpResponse edge = Call("POST", "/api/users", *admin,
                           R"({"username":")" + std::string(64, 'b') + R"(","password":"十个字的密码就够了吗"})");
  EXPECT_EQ(edge.status, 201) << edge.raw;
}

// The refusals run first, so the later check that the role is still member also shows that the
// refused role change left nothing behind. Targets are spelled in different cases on purpose:
// UPD_1 must find the account and answer with its stored name, Upd_1.
TEST_F(AccountsTest, UpdateChangesOnlyWhatTheBodyNamesAndRefusesTheRest) {
  CreateMember("Upd_1", "long-enough-1");
  struct Case {
    std::string target, body;
    int status;
    std::string code;
  };
  const Case refusals[] = {
      {"/api/users/boss", R"({"disabled":true})", 400, "settingsAdmin"},
      {"/api/users/BOSS", R"({"role":"member"})", 400, "settingsAdmin"},
      {"/api/users/nobody", R"({"displayName":"x"})", 404, "userNotFound"},
      {"/api/users/upd_1", R"({"role":"root"})", 400, "invalidRole"},
      {"/api/users/upd_1", R"({"password":"short"})", 400, "passwordTooShort"},
      {"/api/users/upd_1", "not json", 400, "invalidJSON"},
  };
  for (const Case& c : refusals) {
    HttpResponse r = Call("PUT", c.target, *admin, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << "\n" << r.raw;
    EXPECT_EQ(Code(r), c.code) << c.target << " " << c.body;
  }
  HttpResponse r = Call("PUT", "/api/users/UPD_1", *admin,
                        R"({"displayName":"Updated","feishuUserId":"ou_1","password":"reset-pass-11"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  boost::json::object u = Object(r);
  EXPECT_EQ(u.at("username").as_string(), "Upd_1");
  EXPECT_EQ(u.at("displayName").as_string(), "Updated");
  EXPECT_EQ(u.at("role").as_string(), "member");
  EXPECT_EQ(u.at("feishuUserId").as_string(), "ou_1");
  // The reply does not show the password, so a login is the proof that it was reset.
  EXPECT_FALSE(LogIn("Upd_1", "reset-pass-11").empty());
  // An empty Feishu id takes it away.
  HttpResponse cleared = Call("PUT", "/api/users/Upd_1", *admin, R"({"feishuUserId":""})");
  EXPECT_FALSE(Object(cleared).contains("feishuUserId")) << cleared.body;
}

TEST_F(AccountsTest, MemberIsForbiddenTheAdminRoutesUntilPromoted) {
  CreateMember("member-2", "long-enough-1");
  const std::string token = LogIn("member-2", "long-enough-1");
  struct Case {
    std::string method, target, body;
  };
  // The member tries to create an account, promote itself, disable the administrator and use the
  // history. The made-up entry id must also give 403 and not a not-found reply, so the role is
  // judged before the entry is looked up.
  const Case adminRoutes[] = {
      {"POST", "/api/users", R"({"username":"sneaky","password":"long-enough-1"})"},
      {"PUT", "/api/users/member-2", R"({"role":"admin"})"},
      {"PUT", "/api/users/boss", R"({"disabled":true})"},
      {"GET", "/api/history", ""},
      {"POST", "/api/history/any-entry/restore", ""},
  };
  for (const Case& c : adminRoutes) {
    HttpResponse r = Call(c.method, c.target, token, c.body);
    EXPECT_EQ(r.status, 403) << c.method << " " << c.target << "\n" << r.raw;
    EXPECT_EQ(r.body, "Forbidden\n");
    EXPECT_EQ(Code(r), "forbidden");
    // A browser hides most response headers from scripts of another origin unless this header
    // names them, so refusals must carry it too for a web client to read the code.
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers").value_or(""), "X-Error-Code, X-Request-Id");
  }
  // A record's own history is every member's.
  const std::string customer = std::string(
      Object(Call("POST", "/api/customers", token, R"({"customerName":"Member's own"})")).at("id").as_string());
  EXPECT_EQ(Call("GET", "/api/customers/" + customer + "/history", token).status, 200);
  // A role change holds from the next request on, with the same token.
  ASSERT_EQ(Call("PUT", "/api/users/member-2", *admin, R"({"role":"admin"})").status, 200);
  EXPECT_EQ(Call("POST", "/api/users", token, R"({"username":"made-by-m2","password":"long-enough-1"})").status,
            201);
  // Taking the role back must work just as quickly. The attempt after it uses a fresh username, so
  // the name made while promoted cannot cause a 409 in place of the expected 403.
  ASSERT_EQ(Call("PUT", "/api/users/member-2", *admin, R"({"role":"member"})").status, 200);
  EXPECT_EQ(Call("POST", "/api/users", token, R"({"username":"made-again","password":"long-enough-1"})").status,
            403);
}

TEST_F(AccountsTest, DisabledAccountIsRefusedOnItsNextRequestAndAtLogin) {
  CreateMember("leaver", "long-enough-1");
  // The token has to be taken while the account is enabled, as login is refused later. The
  // successful request that follows shows that the token was good, so the 401s come from the
  // disabling.
  const std::string token = LogIn("leaver", "long-enough-1");
  ASSERT_EQ(Call("GET", "/api/customers", token).status, 200);

  ASSERT_EQ(Call("PUT", "/api/users/leaver", *admin, R"({"disabled":true})").status, 200);
  // The answer must not depend on the target: the member's own account, the lists and an arbitrary
  // path all give the same code.
  for (const char* target : {"/api/customers", "/api/me", "/api/users", "/api/anything"}) {
    HttpResponse r = Call("GET", target, token);
    EXPECT_EQ(r.status, 401) << target << "\n" << r.raw;
    EXPECT_EQ(Code(r), "accountDisabled") << target;
  }
  // The right password earns accountDisabled and a wrong one wrongCredentials, so the password is
  // checked before the account's state is revealed.
  HttpResponse login = srv->Request("POST", "/api/login", {}, LoginBody("leaver", "long-enough-1"));
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(Code(login), "accountDisabled");
  // A wrong password says nothing about the account's state.
  HttpResponse wrong = srv->Request("POST", "/api/login", {}, LoginBody("leaver", "wrong-password"));
  EXPECT_EQ(Code(wrong), "wrongCredentials");

  ASSERT_EQ(Call("PUT", "/api/users/leaver", *admin, R"({"disabled":false})").status, 200);
  // The token issued before the disabling works again, so disabling blocks the account without
  // revoking its tokens for good.
  EXPECT_EQ(Call("GET", "/api/customers", token).status, 200);
}

TEST_F(AccountsTest, SettingsAdministratorAndTokensNamingNoAccountKeepTheAdministratorsRights) {
  HttpResponse me = Call("GET", "/api/me", *admin);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Object(me).at("username").as_string(), "boss");
  EXPECT_EQ(Object(me).at("role").as_string(), "admin");
  // The current password is right and the new one long enough, which leaves the missing stored
  // account as the reason for the refusal.
  HttpResponse ownPassword =
      Call("PUT", "/api/me/password", *admin,
           R"({"currentPassword":")" + std::string(kAdminPassword) + R"(","newPassword":"another-pass-1"})");
  EXPECT_EQ(ownPassword.status, 400);
  EXPECT_EQ(Code(ownPassword), "noStoredAccount");

  // Ten minutes ahead, so the tokens do not expire while the test runs.
  const int64_t exp = static_cast<int64_t>(std::time(nullptr)) + 600;
  // One token names a user that has no account and the other names nobody. Both are signed with
  // the server's key, and creating an account, which members may not do, shows that they carry
  // administrator's rights.
  for (const std::string& claims : {R"({"exp":)" + std::to_string(exp) + R"(,"username":"ghost"})",
                                   R"({"exp":)" + std::to_string(exp) + "}"}) {
    const std::string token = testing::SignedToken(testing::AlgHeader("HS256"), claims, kKey, EVP_sha256());
    // The length of the claims makes the two usernames differ: with a ten-digit exp they are by-37
    // and by-18. A shared name would get 409 on the second pass.
    HttpResponse r = Call("POST", "/api/users", token, R"({"username":"by-)" + std::to_string(claims.size()) +
                                                           R"(","password":"long-enough-1"})");
    EXPECT_EQ(r.status, 201) << claims << "\n" << r.raw;
  }
}

}  // namespace
}  // namespace crm::test
