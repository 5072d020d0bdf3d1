// The service as a client sees it: start-up, the route table, cross-origin
// headers, redirects and the customer and follow-up APIs end to end.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"

namespace crm::test {
namespace {

// Starts real server processes and checks their replies byte by byte where the text is fixed. Most
// cases go through a fixture that keeps one server and one login token for the whole suite, so
// data written by one test is still there for the next. A request goes either through the helper
// that adds the token or straight to the process when the token must be absent or malformed. The
// start-up and health cases at the end run processes of their own, because they need a broken
// environment, a taken port or a damaged data file.
const EnvList kEnv = {{"JWT_SECRET", "integration-test-signing-key-0b4e91"}, {"ADMIN_PASSWORD", "pw-123"}};

// Uses the password from kEnv, so the two must change together. A wrong status is only recorded;
// the body is parsed regardless, and parsing throws when the reply is no JSON, which ends the
// set-up.
std::string Login(ServerProcess& srv) {
  auto r = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw-123"})");
  EXPECT_EQ(r.status, 200) << r.body;
  return std::string(boost::json::parse(r.body).as_object()["token"].as_string());
}

// Shares one process and one token between tests through static members. Tests therefore see each
// other's records and files, and a check on an exact count or a missing file depends on what ran
// before it.
class ApiTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no body runs with a null srv.
  void SetUp() override { ASSERT_TRUE(suite.Run(&StartServer)) << kSuiteSetUpFailed; }
  // The process must exist before Login, which sends its request to it; the token is valid only
  // for a server with the same key.
  static void StartServer() {
    srv = new ServerProcess(kEnv);
    token = Login(*srv);
  }
  // Deleting a null pointer does nothing, so this also holds when the server never started. The
  // reset keeps a stale pointer from surviving into a repeated run of the suite.
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                           HeaderList extra = {}) {
    // The header list is taken by value so that the token can be appended to it. An Authorization
    // header passed in `extra` would be sent beside this one, not replaced by it, so tests of bad
    // tokens call srv->Request themselves.
    extra.push_back({"Authorization", "Bearer " + token});
    return srv->Request(method, target, extra, body);
  }
  // A plain-text reply; `code` is its X-Error-Code, "" for none at all.
  static void ExpectText(const HttpResponse& r, int status, const std::string& text, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.body, text + "\n");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
    // Compares the optional itself: an empty `code` demands that the header is absent, and a
    // header that is present but empty would fail.
    EXPECT_EQ(r.Header("X-Error-Code"), code.empty() ? std::nullopt : std::optional(code)) << r.raw;
  }

  static SuiteSetUp suite;
  // Owned by the suite: created in StartServer and deleted in TearDownTestSuite.
  static ServerProcess* srv;
  static std::string token;
};
SuiteSetUp ApiTest::suite;
ServerProcess* ApiTest::srv = nullptr;
std::string ApiTest::token;

TEST_F(ApiTest, StartUpLogLineAndNoDataDirectory) {
  const std::string err = srv->Stderr();
  const std::string line = "Server starting on :" + std::to_string(srv->Port());
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // "YYYY/MM/DD hh:mm:ss " before the message.
  const auto pos = err.find("Server starting on");
  // Guards the subtraction below, which would wrap around if the message began before position 20.
  ASSERT_GE(pos, 20u);
  // Ten characters of date, a space, eight of time and a space make 20. In "2030/01/02 09:00:00 "
  // the slashes are at 4 and 7, the first colon at 13 and the last space at 19.
  const std::string prefix = err.substr(pos - 20, 20);
  EXPECT_EQ(prefix[4], '/');
  EXPECT_EQ(prefix[7], '/');
  EXPECT_EQ(prefix[13], ':');
  EXPECT_EQ(prefix[19], ' ');
  EXPECT_TRUE(std::filesystem::is_directory(srv->Dir() / "frontend"));
  EXPECT_EQ(err.find("integration-test-key"), std::string::npos);
  EXPECT_EQ(err.find("pw-123"), std::string::npos);
}

TEST_F(ApiTest, CrossOriginHeadersOnEveryReplyAndPreflight) {
  // The four replies come from different places: a preflight, a refusal by the token check, a
  // method refusal and a redirect. Later checks use indexes 0 and 1, so the order matters.
  const HttpResponse replies[] = {
      srv->Request("OPTIONS", "/api/customers"),
      srv->Request("GET", "/api/customers"),  // 401
      Call("PATCH", "/api/customers"),
      Call("GET", "/static"),
  };
  for (const auto& r : replies) {
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin").value_or(""), "*") << r.raw;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods").value_or(""), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers").value_or(""), "Content-Type, Authorization");
  }
  // The preflight was sent without a token and must still succeed, while the GET on the same path
  // is refused.
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_TRUE(replies[0].body.empty());
  ExpectText(replies[1], 401, "未授权访问", "tokenMissing");
}

TEST_F(ApiTest, DispatchersAndTheirTexts) {
  // The two kinds of 404 are told apart by text and code: "404 page not found" means that the path
  // has no handler for the request, the other texts that an identifier was looked up and not
  // found. So /api/customers/%3F gives the first, while abc%3Fx counts as an identifier and gives
  // the second.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* text;  // nullptr: not checked
    const char* code;
  } cases[] = {
      {"PATCH", "/api/customers", 405, "Method not allowed", "methodNotAllowed"},
      {"HEAD", "/api/customers", 405, nullptr, nullptr},
      {"get", "/api/customers", 405, "Method not allowed", "methodNotAllowed"},
      {"POST", "/api/customers/list", 405, "Method not allowed", "methodNotAllowed"},
      {"DELETE", "/api/followups", 405, "Method not allowed", "methodNotAllowed"},
      {"POST", "/api/customers/abc", 404, "404 page not found", "notFound"},
      {"PATCH", "/api/followups/abc", 404, "404 page not found", "notFound"},
      {"GET", "/api/customers/", 404, "404 page not found", "notFound"},
      {"GET", "/api/followups/", 404, "404 page not found", "notFound"},
      {"GET", "/api/customers/%3F", 404, "404 page not found", "notFound"},
      {"POST", "/api/customers/import/", 404, "404 page not found", "notFound"},
      {"GET", "/api/customers/import", 404, "Customer not found", "customerNotFound"},
      {"GET", "/api/customers/list/", 404, "Customer not found", "customerNotFound"},
      {"GET", "/api/followups/abc?x=1", 404, "Follow-up not found", "followUpNotFound"},
      {"GET", "/api/customers/abc%3Fx", 404, "Customer not found", "customerNotFound"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.raw;
    // Rows without a text have no code either, and building a std::string from a null pointer is
    // undefined, so the guard protects both arguments.
    if (c.text) ExpectText(r, c.status, c.text, c.code);
    // These 405 replies carry no Allow header, unlike those of the fixed paths in the next test,
    // which name GET.
    EXPECT_FALSE(r.Header("Allow").has_value()) << c.method << " " << c.target;
  }
}

// "import" is an identifier for the by-identifier methods, while the fixed
// paths of the exports and the choices take their own method only.
TEST_F(ApiTest, FixedPathsUnderTheCollections) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* text;
  } cases[] = {
      {"PUT", "/api/customers/import", 200, ""},     // an update of no record succeeds
      {"DELETE", "/api/customers/import", 200, ""},
      {"PATCH", "/api/customers/import", 404, "404 page not found\n"},
      {"PUT", "/api/customers/choices", 405, "Method not allowed\n"},
      {"DELETE", "/api/customers/export", 405, "Method not allowed\n"},
      {"POST", "/api/customers/export", 405, "Method not allowed\n"},
      {"DELETE", "/api/followups/choices", 405, "Method not allowed\n"},
      {"PUT", "/api/followups/export", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    // Every row sends an empty JSON object, so that the PUT on "import" has a body that parses and
    // reaches the update.
    auto r = Call(c.method, c.target, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.raw;
    EXPECT_EQ(r.body, c.text) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Allow").value_or("<none>"), c.status == 405 ? "GET" : "<none>") << c.method << " " << c.target;
  }
  // Holds only while no earlier test on the shared server has stored a customer. The tests that
  // create some are declared further down, so new creating tests belong after this one.
  EXPECT_FALSE(srv->ReadFile("data/customers.json").has_value());  // nothing was written
}

TEST_F(ApiTest, CleaningRedirectsKeepTheQueryAndRunNothing) {
  // A row without a token shows that the token check looks at the path as sent:
  // /static/../api/customers does not begin with /api/, so it is redirected rather than refused
  // with 401.
  struct Case {
    const char* target;
    bool withToken;
    const char* location;
  } cases[] = {
      {"/api//customers", true, "/api/customers"},
      {"/static/../api/customers", false, "/api/customers"},
      {"/api/./customers?page=2", true, "/api/customers?page=2"},
      {"/static", false, "/static/"},
      {"/static?v=1", false, "/static/?v=1"},
  };
  for (const auto& c : cases) {
    auto r = c.withToken ? Call("GET", c.target) : srv->Request("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target << "\n" << r.raw;
    EXPECT_EQ(r.Header("Location").value_or(""), c.location) << c.target;
  }
  // A create on a path that needs cleaning is redirected, not run.
  auto r = Call("POST", "/api//customers", "{}");
  EXPECT_EQ(r.status, 301);
  // Needs the same order as the check in FixedPathsUnderTheCollections: no customer may have been
  // created on this server before.
  EXPECT_FALSE(srv->ReadFile("data/customers.json").has_value());
}

TEST_F(ApiTest, IndexFallbackAndOpenPaths) {
  // Written while the server runs; the requests below must already see it.
  srv->WriteFile("frontend/index.html", "<!doctype html><title>crm</title>");
  for (const char* target : {"/", "/any/deeper/path", "/api"}) {
    // The unusable Authorization value must be ignored on open paths. "/api" without a trailing
    // slash is one of them, while "/api/nothing" below needs a token.
    auto r = srv->Request("GET", target, {{"Authorization", "garbage"}});
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "<!doctype html><title>crm</title>") << target;
  }
  // With a token an unknown path under /api/ is answered with 200, and without one the token check
  // refuses it first.
  EXPECT_EQ(Call("GET", "/api/nothing").status, 200);
  EXPECT_EQ(srv->Request("GET", "/api/nothing").status, 401);
  auto r = srv->Request("GET", "/index.html");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").value_or(""), "./");
}

TEST_F(ApiTest, HealthCheckNeedsNoTokenAndNeverFallsThroughToTheIndex) {
  // The page is put there so that a fall-through would show: its body could not be taken for "ok".
  // Writing it again keeps the test independent of the one before.
  srv->WriteFile("frontend/index.html", "<!doctype html><title>crm</title>");
  ExpectText(srv->Request("GET", "/healthz", {{"Authorization", "garbage"}}), 200, "ok", "");
  EXPECT_EQ(srv->Request("POST", "/healthz").status, 405);
  // Only the exact path: a longer one is still the front end's.
  EXPECT_EQ(srv->Request("GET", "/healthz/more").body, "<!doctype html><title>crm</title>");
}

TEST_F(ApiTest, CustomerLifecycle) {
  auto created = Call("POST", "/api/customers",
                      R"({"customerName":"<Acme>","description":"needs a CRM","intendedProduct":"CRM"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.Header("Content-Type").value_or(""), "application/json");
  EXPECT_NE(created.body.find(R"("customerName":"\u003cAcme\u003e")"), std::string::npos);
  auto record = boost::json::parse(created.body).as_object();
  const std::string id(record["id"].as_string());
  // The identifier goes into every later path, so a wrong one ends the test here.
  ASSERT_EQ(id.size(), 32u);

  auto got = Call("GET", "/api/customers/" + id);
  EXPECT_EQ(got.status, 200);
  // Reading the record back must give the same bytes as the create reply, including member order
  // and escapes.
  EXPECT_EQ(got.body, created.body);

  // Sends a single field; the reply has no body but still states a length of 0, and the change is
  // seen only by reading the record again.
  auto updated = Call("PUT", "/api/customers/" + id, R"({"statusProgress":"won"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, "");
  EXPECT_EQ(updated.Header("Content-Length").value_or(""), "0");
  EXPECT_NE(Call("GET", "/api/customers/" + id).body.find(R"("statusProgress":"won")"), std::string::npos);

  auto list = Call("GET", "/api/customers?page=1&pageSize=5");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.substr(0, 14), R"({"customers":[)");
  // Stops before the number after "total", because other tests on the shared server may add
  // customers.
  EXPECT_NE(list.body.find(R"("page":1,"pageSize":5,"total":)"), std::string::npos);

  EXPECT_EQ(Call("DELETE", "/api/customers/" + id).status, 200);
  EXPECT_EQ(Call("GET", "/api/customers/" + id).status, 404);
  // The array is valid JSON but no record, and gets the same answer as a body that does not parse.
  ExpectText(Call("POST", "/api/customers", "[1]"), 400, "Invalid request body", "invalidJSON");
}

TEST_F(ApiTest, FollowUpLifecycleAndNameList) {
  auto created = Call("POST", "/api/followups",
                      R"({"customerName":"甲","followUpTime":"2030-01-02T09:00:00+08:00"})");
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string id(boost::json::parse(created.body).as_object()["id"].as_string());
  // The time must come back with the +08:00 offset it was sent with, not converted to UTC.
  EXPECT_NE(Call("GET", "/api/followups/" + id).body.find(R"("followUpTime":"2030-01-02T09:00:00+08:00")"),
            std::string::npos);
  ExpectText(Call("PUT", "/api/followups/" + id, R"({"followUpTime":"soon"})"), 400,
             "Invalid follow-up time format", "invalidFollowUpTime");
  // A null body is not refused as a bad body; it counts as a record without a time, so the time
  // check is what fails.
  ExpectText(Call("POST", "/api/followups", "null"), 400, "Invalid follow-up time format", "invalidFollowUpTime");
  auto list = Call("GET", "/api/followups");
  // The opening brace after the bracket demands at least one entry, which the record created above
  // provides. It may be deleted only after this.
  EXPECT_NE(list.body.find(R"("followUps":[{)"), std::string::npos);
  Call("POST", "/api/customers", R"({"customerName":"Zeta"})");
  auto names = Call("GET", "/api/customers/list");
  EXPECT_EQ(names.status, 200);
  EXPECT_NE(names.body.find(R"("Zeta")"), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/api/followups/" + id).status, 200);
}

// Each failure names itself in X-Error-Code beside its text, on every path a
// reply takes: the login, the token check (also before a body is read), the
// handlers, the import. Cross-origin scripts may read the code; replies that
// carry none keep their headers as they were.
TEST_F(ApiTest, ErrorRepliesNameTheirCode) {
  const std::string bearer = "Bearer " + token;
  // The boundary must match the "--b" lines in the last row's body. That body is a well-formed
  // form whose one part is named "other", so parsing succeeds and the lookup of the file fails.
  const std::string form = "multipart/form-data; boundary=b";
  struct Case {
    const char* method;
    const char* target;
    HeaderList headers;
    std::string body;
    int status;
    const char* text;
    const char* code;
  } cases[] = {
      {"GET", "/api/login", {}, "", 405, "方法不允许", "methodNotAllowed"},
      {"POST", "/api/login", {}, "not json", 400, "请求参数错误", "invalidLoginRequest"},
      {"POST", "/api/login", {}, R"({"username":"admin","password":"no"})", 401, "用户名或密码错误",
       "wrongCredentials"},
      {"POST", "/api/customers", {}, "{}", 401, "未授权访问", "tokenMissing"},
      {"GET", "/api/customers", {{"Authorization", "Basic abc"}}, "", 401, "无效的校验格式", "invalidAuthHeader"},
      {"GET", "/api/followups", {{"Authorization", "Bearer abc"}}, "", 401, "无效或过期的Token", "invalidToken"},
      {"POST", "/api/followups", {{"Authorization", bearer}},
       R"({"followUpTime":"2030-01-02T09:00:00Z","completedAt":"soon"})", 400, "Invalid completion time format",
       "invalidCompletionTime"},
      {"POST", "/api/customers/import?preview=yes", {{"Authorization", bearer}}, "", 400,
       "Invalid preview \"yes\": use 1", "invalidPreview"},
      {"POST", "/api/customers/import", {{"Authorization", bearer}, {"Content-Type", "text/plain"}}, "x", 400,
       "Unable to parse form", "invalidForm"},
      {"POST", "/api/customers/import", {{"Authorization", bearer}, {"Content-Type", form}},
       "--b\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--b--\r\n", 400, "Unable to get file",
       "fileMissing"},
  };
  for (const auto& c : cases) {
    // Goes past Call, which would add a valid token to the rows that need none or a bad one.
    auto r = srv->Request(c.method, c.target, c.headers, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    ExpectText(r, c.status, c.text, c.code);
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers").value_or(""), "X-Error-Code, X-Request-Id");
  }
  auto listed = Call("GET", "/api/customers");
  EXPECT_EQ(listed.status, 200);
  EXPECT_FALSE(listed.HasHeader("X-Error-Code"));
  // On success only the request identifier is exposed; X-Error-Code joins the list only when the
  // reply carries it.
  EXPECT_EQ(listed.Header("Access-Control-Expose-Headers").value_or(""), "X-Request-Id");
}

TEST(ServerStartUp, RefusesToStartWithoutSecrets) {
  // The third environment sets the key to an empty string, which must be refused like a missing
  // one.
  for (const EnvList& env : {EnvList{{"ADMIN_PASSWORD", "pw"}}, EnvList{{"JWT_SECRET", "k"}},
                             EnvList{{"JWT_SECRET", ""}, {"ADMIN_PASSWORD", "pw"}}}) {
    ServerProcessOptions opts;
    // These processes are meant to exit, so the constructor must not wait for a server that
    // answers.
    opts.waitReady = false;
    ServerProcess srv(env, opts);
    EXPECT_EQ(srv.WaitExit(), 1);
    const std::string err = srv.Stderr();
    // Either name is enough here; the exact wording for each case is checked by StartUpRefusal in
    // auth_test.cpp.
    EXPECT_TRUE(err.find("JWT_SECRET") != std::string::npos ||
                err.find("ADMIN_PASSWORD") != std::string::npos) << err;
    EXPECT_EQ(err.find("Server starting"), std::string::npos);
  }
}

TEST(ServerStartUp, PortInUseLogsOneLineAndExitsWithStatusOne) {
  ServerProcess first(kEnv);
  ServerProcessOptions opts;
  opts.waitReady = false;
  // Adds PORT to the two settings of kEnv, so the second process has valid secrets and fails on
  // the port alone.
  ServerProcess second(EnvList{kEnv[0], kEnv[1], {"PORT", std::to_string(first.Port())}}, opts);
  EXPECT_EQ(second.WaitExit(), 1);
  const std::string err = second.Stderr();
  // The start line is logged although the port is taken, unlike the refusal for missing secrets,
  // which must come before it.
  EXPECT_NE(err.find("Server starting on :" + std::to_string(first.Port())), std::string::npos) << err;
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

// The JSON store's own failure: a data file that cannot be read.
TEST(HealthCheck, AnswersUnavailableWhileADataFileCannotBeRead) {
  ServerProcess srv(kEnv);
  // Cuts the JSON off in the middle of a record while the server is running, so the failure is met
  // by the health check and not at start-up.
  srv.WriteFile("data/followups.json", "[{\"id\":");
  auto r = srv.Request("GET", "/healthz");
  EXPECT_EQ(r.status, 503) << r.raw;
  EXPECT_EQ(r.body, "store unavailable\n");
  srv.WriteFile("data/followups.json", "[]");
  // Putting a readable file back is enough: the check recovers without a restart.
  EXPECT_EQ(srv.Request("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace crm::test
