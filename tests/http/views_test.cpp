// The lists' saved views through the real server (on the data files, and
// again on PostgreSQL: tests/support/suite.cmake): who sees and who may
// change which view, what a view may hold, and that views outlive a restart
// without touching the history.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"
#include "http/support/suite_set_up.hpp"

namespace crm::test {
namespace {

// Drives /api/views over HTTP with bearer tokens and compares status, X-Error-Code and body with
// what is expected. The ViewsApi tests share one server process and its three accounts, so a view
// that one test leaves behind is still there for the next. The first of them compares whole lists
// and so needs a server without views; GoogleTest's default order, that of definition, gives it
// one. The restart test runs a server of its own.
constexpr char kKey[] = "views-integration-signing-key-0c1d2e3f4a";
constexpr char kAdminPassword[] = "Pw-views-admin-1";
constexpr char kMemberPassword[] = "member-password-1";
// Both the shared server and the one in the restart test start from this environment, so "boss"
// can log in to either with the same password.
const EnvList kEnv = {{"JWT_SECRET", kKey}, {"ADMIN_USERNAME", "boss"}, {"ADMIN_PASSWORD", kAdminPassword}};

// A reply without the header reads as "", which is what the table of refused bodies expects beside
// a 201.
std::string Code(const HttpResponse& r) { return r.Header("X-Error-Code").value_or(""); }

// Parsing with an error code does not throw: a body that is not JSON becomes a null value, which
// Names() recognises with is_object().
boost::json::value Json(const HttpResponse& r) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

// User and password are pasted into the JSON unescaped, so they must hold no quote or backslash.
// GoogleTest's ASSERT macros need a void function; this one returns a value, so it records a
// failure with EXPECT and gives back an empty token.
std::string LogIn(ServerProcess& srv, const std::string& user, const std::string& password) {
  auto r = srv.Request("POST", "/api/login", {},
                       R"({"username":")" + user + R"(","password":")" + password + "\"}");
  EXPECT_EQ(r.status, 200) << user << " " << r.raw;
  return r.status == 200 ? std::string(Json(r).at("token").as_string()) : std::string();
}

HttpResponse Call(ServerProcess& srv, std::string_view method, std::string_view target, const std::string& token,
                  std::string_view body = {}) {
  return srv.Request(method, target, {{"Authorization", "Bearer " + token}}, body);
}

// "owner/list/name" of each view of a GET /api/views reply, in its order.
std::vector<std::string> Names(const HttpResponse& r) {
  std::vector<std::string> out;
  const auto v = Json(r);
  // A body that is no JSON object counts as no views. An object without "views" makes at() throw
  // instead, and GoogleTest reports that as a failure.
  if (!v.is_object()) return out;
  for (const auto& view : v.at("views").as_array()) {
    const auto& o = view.as_object();
    out.push_back(std::string(o.at("owner").as_string()) + "/" + std::string(o.at("list").as_string()) + "/" +
                  std::string(o.at("name").as_string()));
  }
  return out;
}

// One server for the suite, with the administrator "boss" and two members.
class ViewsApi : public ::testing::Test {
 protected:
  // The body must run once per suite: a second pass would start another server and overwrite the
  // pointers without freeing what they hold. An ASSERT inside the lambda leaves only the lambda,
  // so the outer ASSERT_TRUE is what keeps the test body from running after a failed set-up.
  void SetUp() override {
    ASSERT_TRUE(suite.Run([] {
      srv = new ServerProcess(kEnv);
      boss = new std::string(LogIn(*srv, "boss", kAdminPassword));
      for (const char* name : {"ana", "ben"}) {
        // Accounts are created with the administrator's token and must exist before the two
        // members can log in below.
        auto made = Call(*srv, "POST", "/api/users", *boss,
                         std::string(R"({"username":")") + name + R"(","password":")" + kMemberPassword + "\"}");
        ASSERT_EQ(made.status, 201) << made.raw;
      }
      ana = new std::string(LogIn(*srv, "ana", kMemberPassword));
      ben = new std::string(LogIn(*srv, "ben", kMemberPassword));
    })) << kSuiteSetUpFailed;
  }
  // Deleting a null pointer does nothing, so this also cleans up after a set-up that stopped
  // before every pointer was filled.
  static void TearDownTestSuite() {
    delete srv;
    delete boss;
    delete ana;
    delete ben;
    srv = nullptr;
  }

  static HttpResponse As(const std::string& token, std::string_view method, std::string_view target,
                         std::string_view body = {}) {
    return Call(*srv, method, target, token, body);
  }
  // Creates a view and returns its identifier.
  static std::string Create(const std::string& token, const std::string& body) {
    // As in LogIn(), a failure is recorded and an empty string returned, so the caller goes on
    // with an empty identifier.
    auto r = As(token, "POST", "/api/views", body);
    EXPECT_EQ(r.status, 201) << body << " " << r.raw;
    return r.status == 201 ? std::string(Json(r).at("id").as_string()) : std::string();
  }

  // GoogleTest builds a new fixture object for each test, so whatever has to last for the whole
  // suite is static.
  static SuiteSetUp suite;
  static ServerProcess* srv;
  static std::string* boss;
  static std::string* ana;
  static std::string* ben;
};
SuiteSetUp ViewsApi::suite;
ServerProcess* ViewsApi::srv = nullptr;
std::string* ViewsApi::boss = nullptr;
std::string* ViewsApi::ana = nullptr;
std::string* ViewsApi::ben = nullptr;

// The steps build on one another: ana's private view on customers, her shared one on followUps and
// ben's later view are renamed, shared and deleted in turn, and each list comparison depends on
// all the steps before it.
TEST_F(ViewsApi, OwnersChangeTheirViewsOthersOnlyReadSharedOnes) {
  // The reply holds the query in its stored form: members in a fixed order,
  // empty texts and filters left out.
  auto made = As(*ana, "POST", "/api/views",
                 R"({"list":"customers","name":"  Hot leads ","query":{"pageSize":20,"columns":["phone","nextFollowUp"],)"
                 R"("order":"desc","sort":"customerName","filters":{"tags":"vip","type":"A","module":""},"q":"acme"}})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto created = Json(made).as_object();
  const std::string privateId(created.at("id").as_string());
  EXPECT_EQ(created.at("owner").as_string(), "ana");
  // The outer spaces of "  Hot leads " are gone, the inner one stays.
  EXPECT_EQ(created.at("name").as_string(), "Hot leads");
  // The request did not mention "shared", so a view is private unless it says otherwise.
  EXPECT_FALSE(created.at("shared").as_bool());
  const std::string body(made.body);
  // Searched as text because parsed objects compare equal whatever the order of their members.
  // Here "tags" was sent before "type" but is stored after it, and the empty "module" is dropped,
  // while the columns keep the order they were sent in.
  EXPECT_NE(body.find(R"("query":{"q":"acme","filters":{"type":"A","tags":"vip"},"sort":"customerName",)"
                      R"("order":"desc","columns":["phone","nextFollowUp"],"pageSize":20}})"),
            std::string::npos)
      << body;
  const std::string sharedId =
      Create(*ana, R"({"list":"followUps","name":"Team calls","shared":true,"query":{"filters":{"done":"false"}}})");

  // A private view is its owner's alone, the administrator's list included.
  EXPECT_EQ(Names(As(*ana, "GET", "/api/views")),
            (std::vector<std::string>{"ana/customers/Hot leads", "ana/followUps/Team calls"}));
  EXPECT_EQ(Names(As(*ben, "GET", "/api/views")), (std::vector<std::string>{"ana/followUps/Team calls"}));
  // Limited to customers, since ana's shared followUps view would otherwise be in the
  // administrator's list too.
  EXPECT_EQ(Names(As(*boss, "GET", "/api/views?list=customers")), (std::vector<std::string>{}));
  EXPECT_EQ(Names(As(*ana, "GET", "/api/views?list=followUps")), (std::vector<std::string>{"ana/followUps/Team calls"}));

  // Someone else's shared view is read-only; a private one is not found.
  struct Refusal {
    std::string method;
    std::string id;
    int status;
    std::string code;
  } refusals[] = {
      {"PUT", sharedId, 403, "forbidden"},
      {"DELETE", sharedId, 403, "forbidden"},
      {"PUT", privateId, 404, "viewNotFound"},
      {"DELETE", privateId, 404, "viewNotFound"},
      {"PUT", "no-such-view", 404, "viewNotFound"},
  };
  // An identifier that does not exist gets the same answer as ana's private view, so ben cannot
  // learn from a reply that the private one is there. The shared view is already in his list, so
  // 403 tells him nothing new.
  for (const auto& r : refusals) {
    auto reply = As(*ben, r.method, "/api/views/" + r.id, R"({"name":"mine now"})");
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.id << " " << reply.raw;
    EXPECT_EQ(Code(reply), r.code) << r.method << " " << r.id;
  }
  EXPECT_EQ(Names(As(*ana, "GET", "/api/views")),
            (std::vector<std::string>{"ana/customers/Hot leads", "ana/followUps/Team calls"}))
      << "a refused request changes nothing";

  // Names are unique per owner and list, letter case ignored; another
  // owner or another list may use the name.
  auto again = As(*ana, "POST", "/api/views", R"({"list":"customers","name":"hot LEADS"})");
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(Code(again), "viewNameTaken");
  // Create() itself expects the 201, which shows that the name is free on ana's other list.
  Create(*ana, R"({"list":"followUps","name":"Hot leads"})");
  const std::string bensId = Create(*ben, R"({"list":"customers","name":"Hot leads"})");
  // The clash is with the followUps view "Hot leads" created just above, not with the one on
  // customers: sharedId is on followUps, and names are compared within one list.
  auto clash = As(*ana, "PUT", "/api/views/" + sharedId, R"({"name":"HOT leads"})");
  EXPECT_EQ(clash.status, 409) << clash.raw;

  // The owner renames, shares and changes the query; the reply is the view as changed.
  auto changed = As(*ana, "PUT", "/api/views/" + privateId, R"({"name":"Warm leads","shared":true,"query":{"q":"x"}})");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  // The new query replaces the old one whole: the earlier filters, sort, columns and page size are
  // gone and only "q" is left.
  EXPECT_NE(changed.body.find(R"("name":"Warm leads","shared":true,"query":{"q":"x"}})"), std::string::npos)
      << changed.body;
  // The vectors compare in order, and ben's view comes before ana's, so the reply is not sorted by
  // owner name.
  EXPECT_EQ(Names(As(*ben, "GET", "/api/views?list=customers")),
            (std::vector<std::string>{"ben/customers/Hot leads", "ana/customers/Warm leads"}));
  // Only "shared" is sent; the name and query set by the previous change must stay as they are.
  auto unshared = As(*ana, "PUT", "/api/views/" + privateId, R"({"shared":false})");
  ASSERT_EQ(unshared.status, 200) << unshared.raw;
  EXPECT_NE(unshared.body.find(R"("name":"Warm leads","shared":false,"query":{"q":"x"}})"), std::string::npos);
  EXPECT_EQ(Names(As(*ben, "GET", "/api/views?list=customers")), (std::vector<std::string>{"ben/customers/Hot leads"}));

  // An administrator may change and delete anyone's view.
  EXPECT_EQ(As(*boss, "PUT", "/api/views/" + bensId, R"({"name":"Renamed by boss"})").status, 200);
  EXPECT_EQ(As(*boss, "DELETE", "/api/views/" + sharedId).status, 200);
  EXPECT_EQ(As(*ana, "DELETE", "/api/views/" + privateId).status, 200);
  // Deleting is not silently repeatable: the second request finds no view.
  EXPECT_EQ(Code(As(*ana, "DELETE", "/api/views/" + privateId)), "viewNotFound");
  EXPECT_EQ(Names(As(*ana, "GET", "/api/views")), (std::vector<std::string>{"ana/followUps/Hot leads"}));
  EXPECT_EQ(Names(As(*ben, "GET", "/api/views")), (std::vector<std::string>{"ben/customers/Renamed by boss"}));
}

TEST_F(ViewsApi, RefusesWhatTheListWouldNotAccept) {
  // The table separates kinds of refusal. A wrong type at the top level, such as the name 7, is
  // invalidJSON, while one inside the query is invalidViewQuery. Filters, columns and sort keys
  // depend on the list: "done" is refused on customers but accepted on followUps, "tags" is
  // refused on followUps. In the raw string "\t" is a JSON escape, so the server reads a real tab.
  // The limits are tried from both sides: names of 80 and 81 characters, "q" of 200 and 201, page
  // sizes of 1000 and 1001.
  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {R"({"name":"n"})", 400, "invalidViewList"},
      {R"({"list":"orders","name":"n"})", 400, "invalidViewList"},
      {R"({"list":"customers"})", 400, "invalidViewName"},
      {R"({"list":"customers","name":"   "})", 400, "invalidViewName"},
      {R"({"list":"customers","name":"tab\tname"})", 400, "invalidViewName"},
      {R"({"list":"customers","name":")" + std::string(81, 'x') + "\"}", 400, "invalidViewName"},
      {R"({"list":"customers","name":7})", 400, "invalidJSON"},
      {R"({"list":"customers","name":"n","shared":"yes"})", 400, "invalidJSON"},
      {R"(["list"])", 400, "invalidJSON"},
      {R"({"list":"customers","name":"n","query":[]})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"limit":5}})", 400, "unknownViewKey"},
      {R"({"list":"customers","name":"n","query":{"filters":{"customerName":"Acme"}}})", 400, "unknownViewFilter"},
      {R"({"list":"customers","name":"n","query":{"filters":{"done":"true"}}})", 400, "unknownViewFilter"},
      {R"({"list":"followUps","name":"n","query":{"filters":{"tags":"vip"}}})", 400, "unknownViewFilter"},
      {R"({"list":"followUps","name":"n","query":{"filters":{"done":"maybe"}}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"filters":{"type":3}}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"filters":"type=A"}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"q":")" + std::string(201, 'q') + "\"}}", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"sort":"followUpTime"}})", 400, "invalidSortKey"},
      {R"({"list":"customers","name":"n","query":{"order":"up"}})", 400, "invalidOrder"},
      {R"({"list":"customers","name":"n","query":{"columns":["phone","secret"]}})", 400, "unknownViewColumn"},
      {R"({"list":"followUps","name":"n","query":{"columns":["nextFollowUp"]}})", 400, "unknownViewColumn"},
      {R"({"list":"customers","name":"n","query":{"columns":["phone","phone"]}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"columns":"phone"}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"pageSize":0}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"pageSize":1001}})", 400, "invalidViewQuery"},
      {R"({"list":"customers","name":"n","query":{"pageSize":2.5}})", 400, "invalidViewQuery"},
      // At the bounds: accepted.
      {R"({"list":"customers","name":")" + std::string(80, 'x') + R"(","query":{"pageSize":1000}})", 201, ""},
      {R"({"list":"followUps","name":"bounds","query":{"q":")" + std::string(200, 'q') +
           R"(","filters":{"done":"true","owner":"me"},"sort":"notificationSent"}})",
       201, ""},
  };
  for (const auto& c : cases) {
    auto r = As(*ben, "POST", "/api/views", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.raw;
    EXPECT_EQ(Code(r), c.code) << c.body;
  }

  // A change is held to the same rules, and a view stays on its list.
  const std::string id = Create(*ben, R"({"list":"customers","name":"checked"})");
  // An empty name is refused though leaving the name out is allowed, and followUps is refused
  // though it is a valid list. The temporary vector lives until the loop ends, so the references
  // into it stay valid.
  for (const auto& [body, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"query":{"filters":{"industry":"x"}}})", "unknownViewFilter"},
           {R"({"name":""})", "invalidViewName"},
           {R"({"list":"followUps"})", "invalidViewList"},
       }) {
    auto r = As(*ben, "PUT", "/api/views/" + id, body);
    EXPECT_EQ(r.status, 400) << body << " " << r.raw;
    EXPECT_EQ(Code(r), code) << body;
  }
  // An unknown list in the address is an error, not an empty result.
  auto unknownList = As(*ben, "GET", "/api/views?list=orders");
  EXPECT_EQ(unknownList.status, 400);
  EXPECT_EQ(Code(unknownList), "invalidViewList");
}

// Totals before and after are compared instead of a fixed number, because the history may already
// hold entries from the set-up or earlier tests. The ASSERTs in between matter: if the rename or
// the delete had failed, equal totals would prove little.
TEST_F(ViewsApi, ViewsAreKeptOutOfTheHistory) {
  auto before = As(*boss, "GET", "/api/history");
  ASSERT_EQ(before.status, 200) << before.raw;
  const std::string id = Create(*boss, R"({"list":"customers","name":"quiet"})");
  ASSERT_EQ(As(*boss, "PUT", "/api/views/" + id, R"({"name":"still quiet"})").status, 200);
  ASSERT_EQ(As(*boss, "DELETE", "/api/views/" + id).status, 200);
  auto after = As(*boss, "GET", "/api/history");
  EXPECT_EQ(Json(after).at("total"), Json(before).at("total")) << after.body;
}

// A fresh server writes no views file until a view is saved, and views
// outlive a restart (on PostgreSQL the same, in its table).
TEST(ViewsStore, RestartKeepsViews) {
  // Its own server, because the test needs one without any views and restarts it.
  ServerProcess srv(kEnv);
  const std::string token = LogIn(srv, "boss", kAdminPassword);
  // Only whether the variable is set counts, not its value. On PostgreSQL the two checks of the
  // data file are skipped.
  const bool onFiles = std::getenv("CRM_TEST_SERVERS_ON_PG") == nullptr;
  // Listing comes before the file check on purpose, so that the check also covers a read.
  ASSERT_EQ(Names(Call(srv, "GET", "/api/views", token)), (std::vector<std::string>{}));
  if (onFiles) {
    EXPECT_FALSE(srv.ReadFile("data/views.json").has_value()) << "reading writes nothing";
  }
  // The escaped quotes and the non-ASCII text in "q" have to pass through storage and back
  // unchanged.
  auto made = Call(srv, "POST", "/api/views", token,
                   R"({"list":"customers","name":"Kept","shared":true,"query":{"q":"acme \"东方\"","columns":["phone"]}})");
  ASSERT_EQ(made.status, 201) << made.raw;
  if (onFiles) {
    EXPECT_TRUE(srv.ReadFile("data/views.json").has_value());
  }
  // The token from before the restart is used again afterwards, so the login has to outlive it as
  // well.
  ASSERT_TRUE(srv.Restart());
  auto listed = Call(srv, "GET", "/api/views", token);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // The creation reply ends in a newline, which substr() cuts off: "{...}\n" becomes
  // "{\"views\":[{...}]}\n". Comparing the whole text shows that every field, the identifier
  // included, came back as first sent.
  EXPECT_EQ(listed.body, "{\"views\":[" + made.body.substr(0, made.body.size() - 1) + "]}\n");
}

}  // namespace
}  // namespace crm::test
