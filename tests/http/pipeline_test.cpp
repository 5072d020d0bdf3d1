// The pipeline through the real server: the stage list (its defaults, its
// rules, who may set it), the board's counts and exact sums per stage and
// for the other statuses, its cards, and a customer's deal amount and
// expected close date (their checks, their absence until set, the export's
// columns importing back). Only the API is spoken, so the suite runs on
// PostgreSQL too.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

// Every server in these tests starts with this environment, the fixture's as well as the extra
// ones of the import test, so one login works on all of them. ADMIN_USERNAME is left out: the
// tests rely on the administrator then being called "admin", both to log in and as an owner. The
// password must stay the same as the one given to Login.
const EnvList kEnv = {{"JWT_SECRET", "pipeline-test-signing-key-0123456789abcdef"}, {"ADMIN_PASSWORD", "pw-pipeline"}};

// Each test gets its own server and an administrator's token from SetUp. Create and the short Call
// always speak to that server as the administrator; the static Login and the long Call take a
// server and token instead, for a second user or a second server. Json fetches a board, and
// Columns and Cards reduce it to plain lists that one EXPECT_EQ can compare.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<ServerProcess>(kEnv);
    token_ = Login(*srv_, "admin", "pw-pipeline");
  }

  // The name and password are pasted into the JSON unescaped, so neither may hold a quote or a
  // backslash. A gtest ASSERT cannot be used in a function that returns a value, so a failed login
  // is recorded by EXPECT and gives an empty token, and the test runs on with it.
  static std::string Login(ServerProcess& srv, const std::string& user, const std::string& password) {
    auto r = srv.Request("POST", "/api/login", {},
                         R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return std::string(boost::json::parse(r.body).as_object()["token"].as_string());
  }

  static HttpResponse Call(ServerProcess& srv, const std::string& token, std::string_view method,
                           const std::string& target, std::string_view body = {}) {
    HeaderList headers{{"Authorization", "Bearer " + token}};
    // A content type is sent only along with a body, so GET requests go out without one.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return srv.Request(method, target, headers, body);
  }
  HttpResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    return Call(*srv_, token_, method, target, body);
  }

  // Returns the new customer's id, or an empty string after recording the failure. The order of
  // calls matters to tests that expect the newest customers first.
  std::string Create(const std::string& body) {
    auto r = Call("POST", "/api/customers", body);
    EXPECT_EQ(r.status, 201) << body << "\n" << r.raw;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).at("id").as_string());
  }

  // On any status but 200 the failure is recorded and a JSON null comes back, which Columns turns
  // into an empty list.
  boost::json::value Json(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
    if (r.status != 200) return {};
    return boost::json::parse(r.body);
  }

  // A column as "name count sum" ("other" for the other statuses).
  static std::vector<std::string> Columns(const boost::json::value& board) {
    std::vector<std::string> out;
    if (!board.is_object()) return out;
    for (const auto& c : board.at("columns").as_array()) {
      // The sum is taken as the text the server wrote, never as a number, so both its exact digits
      // and its two decimals are compared. Two won deals at the limit read "won(won) 2
      // 1999999999999999.98".
      out.push_back(std::string(c.at("name").as_string()) + (c.at("won").as_bool() ? "(won)" : "") +
                    (c.at("lost").as_bool() ? "(lost)" : "") + " " + std::to_string(c.at("count").as_int64()) + " " +
                    std::string(c.at("sum").as_string()));
    }
    // The column for other statuses has no name or flags of its own in the reply and is added
    // last, so the result is one entry longer than the list of stages.
    const auto& other = board.at("other");
    out.push_back("other " + std::to_string(other.at("count").as_int64()) + " " +
                  std::string(other.at("sum").as_string()));
    return out;
  }

  // The customer names of each column's cards, the other statuses' last.
  static std::vector<std::vector<std::string>> Cards(const boost::json::value& board) {
    std::vector<std::vector<std::string>> out;
    // A column without cards still adds an empty list, which keeps each position in the result in
    // step with its stage.
    auto names = [&](const boost::json::value& column) {
      std::vector<std::string> list;
      for (const auto& c : column.at("cards").as_array()) list.emplace_back(c.at("customerName").as_string());
      out.push_back(list);
    };
    for (const auto& c : board.at("columns").as_array()) names(c);
    names(board.at("other"));
    return out;
  }

  // Held by pointer because the server is started in SetUp, not when the fixture is constructed.
  std::unique_ptr<ServerProcess> srv_;
  // The administrator's token for srv_, used by the short Call. It is replaced after a restart.
  std::string token_;
};

TEST_F(PipelineTest, StagesDefaultToTheStatusesInUseUntilSaved) {
  // The newline is a separate literal because a raw string would keep the backslash and the n as
  // two characters. Comparing the whole body also fixes the order of the members and the line end.
  EXPECT_EQ(Call("GET", "/api/pipeline/stages").body, R"({"configured":false,"stages":[]})" "\n");
  // With nothing configured and no customer, the board is the other column alone.
  EXPECT_EQ(Call("GET", "/api/pipeline").body,
            R"({"configured":false,"columns":[],"other":{"count":0,"sum":"0.00"},"total":{"count":0,"sum":"0.00"}})"
            "\n");
  // "lead" is created first but used once, the other status twice, so an order by first use would
  // give a different list than the expected order by count.
  Create(R"({"customerName":"a","statusProgress":"lead"})");
  Create(R"({"customerName":"b","statusProgress":"洽谈中"})");
  Create(R"({"customerName":"c","statusProgress":"洽谈中"})");
  Create(R"({"customerName":"d"})");
  // The statuses in use, most used first; customers without one are "other".
  EXPECT_EQ(Call("GET", "/api/pipeline/stages").body,
            R"({"configured":false,"stages":[{"name":"洽谈中","won":false,"lost":false},)"
            R"({"name":"lead","won":false,"lost":false}]})" "\n");
  EXPECT_EQ(Columns(Json("/api/pipeline")), (std::vector<std::string>{"洽谈中 2 0.00", "lead 1 0.00", "other 1 0.00"}));

  // Saved: names trimmed, flags as given (left out: false), in the given order.
  auto put = Call("PUT", "/api/pipeline/stages",
                  R"({"stages":[{"name":" lead "},{"name":"洽谈中"},{"name":"won","won":true},{"name":"lost","lost":true}]})");
  ASSERT_EQ(put.status, 200) << put.raw;
  const std::string saved = R"({"configured":true,"stages":[{"name":"lead","won":false,"lost":false},)"
                            R"({"name":"洽谈中","won":false,"lost":false},{"name":"won","won":true,"lost":false},)"
                            R"({"name":"lost","won":false,"lost":true}]})" "\n";
  // The reply to the save and the later reads are held against the same text, so saving must
  // answer with the cleaned list and not echo what was sent.
  EXPECT_EQ(put.body, saved);
  EXPECT_EQ(Call("GET", "/api/pipeline/stages").body, saved);
  // Kept across a restart.
  ASSERT_TRUE(srv_->Restart());
  // A new login, so that the checks below do not depend on a token from before the restart.
  token_ = Login(*srv_, "admin", "pw-pipeline");
  EXPECT_EQ(Call("GET", "/api/pipeline/stages").body, saved);
  // The saved order now decides: "lead" with one customer stands before the status with two.
  // Stages nobody is in keep their columns with zero counts.
  EXPECT_EQ(Columns(Json("/api/pipeline")),
            (std::vector<std::string>{"lead 1 0.00", "洽谈中 2 0.00", "won(won) 0 0.00", "lost(lost) 0 0.00",
                                      "other 1 0.00"}));
  // An empty list is a list too: everyone is "other".
  ASSERT_EQ(Call("PUT", "/api/pipeline/stages", R"({"stages":[]})").status, 200);
  // All four customers, a to d, land here. A saved empty list therefore differs from no saved
  // list, where the columns come from the statuses in use.
  EXPECT_EQ(Columns(Json("/api/pipeline")), (std::vector<std::string>{"other 4 0.00"}));
}

TEST_F(PipelineTest, StageListsBreakingTheRulesAreRefusedAndOnlyAdminsSave) {
  // The names s0 to s30 are all different and short, so the number of stages is the only rule this
  // list breaks.
  std::string thirtyOne;
  for (int i = 0; i < 31; ++i) thirtyOne += std::string(i ? "," : "") + R"({"name":"s)" + std::to_string(i) + "\"}";
  // This character takes three bytes in UTF-8, so sixty of them are 180 bytes. Using it shows that
  // the limit on names counts characters, not bytes.
  std::string sixtyOne;
  for (int i = 0; i < 61; ++i) sixtyOne += "阶";
  const struct {
    std::string body;
    std::string_view code;
  } kCases[] = {
      {R"({"stages":[{"name":""}]})", "invalidStages"},
      {R"({"stages":[{"name":"  "}]})", "invalidStages"},
      {R"({"stages":[{"name":"a"},{"name":" a"}]})", "invalidStages"},
      {R"({"stages":[{"name":"a","won":true},{"name":"b","won":true}]})", "invalidStages"},
      {R"({"stages":[{"name":"a","lost":true},{"name":"b","lost":true}]})", "invalidStages"},
      {R"({"stages":[{"name":"a","won":true,"lost":true}]})", "invalidStages"},
      {R"({"stages":[{"name":"a\u0001b"}]})", "invalidStages"},
      {R"({"stages":[{"name":")" + sixtyOne + R"("}]})", "invalidStages"},
      {R"({"stages":[)" + thirtyOne + "]}", "invalidStages"},
      {R"({"stages":[{"won":true}]})", "invalidStages"},
      {R"({"stages":[{"name":1}]})", "invalidStages"},
      {R"({"stages":[{"name":"a","won":"yes"}]})", "invalidStages"},
      {R"({"stages":{"name":"a"}})", "invalidStages"},
      {R"(["a"])", "invalidStages"},
      {"not json", "invalidJSON"},
  };
  for (const auto& c : kCases) {
    auto r = Call("PUT", "/api/pipeline/stages", c.body);
    EXPECT_EQ(r.status, 400) << c.body << "\n" << r.raw;
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << c.body;
  }
  // Still unconfigured after all the refusals, so none of the bad lists was saved, not even in
  // part.
  EXPECT_EQ(Call("GET", "/api/pipeline/stages").body, R"({"configured":false,"stages":[]})" "\n");
  // Sixty characters, thirty stages: the limits themselves pass.
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += std::string(i ? "," : "") + R"({"name":"s)" + std::to_string(i) + "\"}";
  EXPECT_EQ(Call("PUT", "/api/pipeline/stages", R"({"stages":[)" + thirty + "]}").status, 200);
  // Cutting three bytes removes exactly one character and leaves sixty whole ones. Any cut that is
  // not a multiple of three would split a character and send broken UTF-8.
  EXPECT_EQ(Call("PUT", "/api/pipeline/stages", R"({"stages":[{"name":")" + sixtyOne.substr(3) + "\"}]}").status, 200);

  // A member reads the list and the board, and may not change the list.
  ASSERT_EQ(Call("POST", "/api/users", R"({"username":"mia","password":"mia-password-123","role":"member"})").status,
            201);
  const std::string member = Login(*srv_, "mia", "mia-password-123");
  EXPECT_EQ(Call(*srv_, member, "GET", "/api/pipeline/stages").status, 200);
  EXPECT_EQ(Call(*srv_, member, "GET", "/api/pipeline").status, 200);
  // The empty list is one an administrator may save, so the refusal can only come from the
  // member's role.
  auto refused = Call(*srv_, member, "PUT", "/api/pipeline/stages", R"({"stages":[]})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("X-Error-Code").value_or(""), "forbidden");
}

TEST_F(PipelineTest, ColumnsCountAndSumExactlyWithTheOthersLast) {
  ASSERT_EQ(Call("PUT", "/api/pipeline/stages",
                 R"({"stages":[{"name":"lead"},{"name":"won","won":true},{"name":"lost","lost":true}]})")
                .status,
            200);
  // 0.1 + 0.2 is 0.30, not 0.30000000000000004; amounts at the limit add up without loss.
  Create(R"({"customerName":"l1","statusProgress":"lead","dealAmount":"0.1"})");
  Create(R"({"customerName":"l2","statusProgress":"lead","dealAmount":"0.2","owner":"admin"})");
  Create(R"({"customerName":"l3","statusProgress":"lead"})");
  // A double near this size moves in steps of 0.125 and could not hold the .99, so these two
  // amounts expose any sum made in floating point.
  Create(R"({"customerName":"w1","statusProgress":"won","dealAmount":"999999999999999.99"})");
  Create(R"({"customerName":"w2","statusProgress":"won","dealAmount":"999999999999999.99","owner":"admin"})");
  Create(R"({"customerName":"o1","statusProgress":"someday","dealAmount":"5"})");
  Create(R"({"customerName":"o2","dealAmount":"1.5","owner":"admin"})");
  // A status that differs only in letter case or spaces is another status.
  Create(R"({"customerName":"o3","statusProgress":"Lead ","dealAmount":"0.05"})");
  const auto board = Json("/api/pipeline");
  EXPECT_EQ(Columns(board), (std::vector<std::string>{"lead 3 0.30", "won(won) 2 1999999999999999.98",
                                                      "lost(lost) 0 0.00", "other 3 6.55"}));
  // The total takes in the other statuses too: 0.30 + 1999999999999999.98 + 6.55 is
  // 2000000000000006.83, and 3 + 2 + 0 + 3 customers make 8.
  EXPECT_EQ(boost::json::serialize(board.at("total")), R"({"count":8,"sum":"2000000000000006.83"})");
  EXPECT_FALSE(board.at("other").as_object().contains("cards")) << "cards only when asked for";

  // The list's filters narrow it: one owner's, a search.
  EXPECT_EQ(Columns(Json("/api/pipeline?owner=me")),
            (std::vector<std::string>{"lead 1 0.20", "won(won) 1 999999999999999.99", "lost(lost) 0 0.00",
                                      "other 1 1.50"}));
  // Filters change what is counted, not which columns appear: stages without a match stay, at
  // zero.
  EXPECT_EQ(Columns(Json("/api/pipeline?q=l1")),
            (std::vector<std::string>{"lead 1 0.10", "won(won) 0 0.00", "lost(lost) 0 0.00", "other 0 0.00"}));

  // A move is a change of status: the sums follow it.
  const std::string moved = Create(R"({"customerName":"l4","statusProgress":"lead","dealAmount":"100"})");
  // Only the status is sent, so the amount must survive the update and move along. "lead" is back
  // at 3 and 0.30, as before l4 was added, and "lost" gains the 100.00.
  ASSERT_EQ(Call("PUT", "/api/customers/" + moved, R"({"statusProgress":"lost"})").status, 200);
  EXPECT_EQ(Columns(Json("/api/pipeline")), (std::vector<std::string>{"lead 3 0.30", "won(won) 2 1999999999999999.98",
                                                                      "lost(lost) 1 100.00", "other 3 6.55"}));
}

TEST_F(PipelineTest, CardsAreEachColumnsNewestCustomers) {
  ASSERT_EQ(Call("PUT", "/api/pipeline/stages", R"({"stages":[{"name":"lead"},{"name":"deal"},{"name":"idle"}]})")
                .status,
            200);
  // Created in this order, the newest is l3; with two cards per column l1 is the one left out.
  for (const char* name : {"l1", "l2", "l3"}) Create(std::string(R"({"customerName":")") + name + R"(","statusProgress":"lead"})");
  Create(R"({"customerName":"d1","statusProgress":"deal"})");
  // One customer with a status that is no stage and one with no status at all: both belong to the
  // other column.
  Create(R"({"customerName":"x1","statusProgress":"elsewhere"})");
  Create(R"({"customerName":"x2"})");
  const auto two = Json("/api/pipeline?cards=2");
  EXPECT_EQ(Cards(two), (std::vector<std::vector<std::string>>{{"l3", "l2"}, {"d1"}, {}, {"x2", "x1"}}));
  // The cards are the customers as the list writes them.
  const auto listed = Json("/api/customers?pageSize=1");
  // x2 was created last, so it is both the first customer of the list and the first card of the
  // other column. Adding a customer after it would break this comparison.
  EXPECT_EQ(boost::json::serialize(two.at("other").at("cards").at(0)),
            boost::json::serialize(listed.at("customers").at(0)));
  // The search keeps the names with a 1 in them: l1, d1 and x1. No customer here has an owner, so
  // owner=none drops nobody.
  EXPECT_EQ(Cards(Json("/api/pipeline?cards=5&owner=none&q=1")),
            (std::vector<std::vector<std::string>>{{"l1"}, {"d1"}, {}, {"x1"}}));

  // A bad number of cards is an error; it is neither lowered to the limit nor read as no cards.
  for (const char* bad : {"51", "-1", "x", "1.5", "1000"}) {
    auto r = Call("GET", std::string("/api/pipeline?cards=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.Header("X-Error-Code").value_or(""), "invalidCards") << bad;
  }
}

TEST_F(PipelineTest, DealFieldsAreCheckedAndAbsentUntilSet) {
  // Starts with both members set, so that the refused updates below have stored values they could
  // damage.
  const std::string id = Create(R"({"customerName":"Keep","dealAmount":"10","expectedCloseDate":"2026-01-31"})");
  // Each body breaks one rule. 2026 is not a leap year, so its February 29 is refused, while the
  // same day in 2028 passes further down. An amount must be a JSON string: the bare number 12
  // fails as invalidJSON, before its value is judged as an amount.
  const struct {
    std::string body;
    std::string_view code;
  } kCases[] = {
      {R"({"dealAmount":"-3.75"})", "invalidDealAmount"},  // a deal is worth nothing less than nothing
      {R"({"dealAmount":"+3"})", "invalidDealAmount"},
      {R"({"dealAmount":"1,200"})", "invalidDealAmount"},
      {R"({"dealAmount":"1.234"})", "invalidDealAmount"},
      {R"({"dealAmount":".5"})", "invalidDealAmount"},
      {R"({"dealAmount":"5."})", "invalidDealAmount"},
      {R"({"dealAmount":"1e3"})", "invalidDealAmount"},
      {R"({"dealAmount":" 12"})", "invalidDealAmount"},
      {R"({"dealAmount":"1000000000000000"})", "invalidDealAmount"},  // sixteen digits
      {R"({"dealAmount":"NaN"})", "invalidDealAmount"},
      {R"({"expectedCloseDate":"2026-02-29"})", "invalidCloseDate"},
      {R"({"expectedCloseDate":"2026-13-01"})", "invalidCloseDate"},
      {R"({"expectedCloseDate":"2026-1-5"})", "invalidCloseDate"},
      {R"({"expectedCloseDate":"2026/01/05"})", "invalidCloseDate"},
      {R"({"expectedCloseDate":"2026-01-05T00:00:00Z"})", "invalidCloseDate"},
      {R"({"dealAmount":12})", "invalidJSON"},
  };
  for (const auto& c : kCases) {
    // Each body is tried both as a new customer and as an update of the existing one, since both
    // must apply the same checks and give the same codes.
    for (const auto& [method, target] : {std::pair{"POST", std::string("/api/customers")},
                                         std::pair{"PUT", "/api/customers/" + id}}) {
      auto r = Call(method, target, c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.body << "\n" << r.raw;
      EXPECT_EQ(r.Header("X-Error-Code").value_or(""), c.code) << method << " " << c.body;
    }
  }
  // A bulk change checks them as a single change does.
  auto bulk = Call("POST", "/api/customers/bulk", R"({"ids":[")" + id + R"("],"set":{"dealAmount":"x"}})");
  EXPECT_EQ(bulk.status, 400) << bulk.raw;
  EXPECT_EQ(bulk.Header("X-Error-Code").value_or(""), "invalidDealAmount");
  // Still the first value after every refused update and the refused bulk change. It also reads
  // back as it was written, "10" and not "10.00"; two decimals are forced only in the board's
  // sums.
  EXPECT_EQ(Json("/api/customers/" + id).at("dealAmount").as_string(), "10");

  // The limits themselves pass; 2028-02-29 exists.
  ASSERT_EQ(Call("PUT", "/api/customers/" + id, R"({"dealAmount":"999999999999999.99","expectedCloseDate":"2028-02-29"})")
                .status,
            200);
  const auto set = Json("/api/customers/" + id);
  EXPECT_EQ(set.at("dealAmount").as_string(), "999999999999999.99");
  EXPECT_EQ(set.at("expectedCloseDate").as_string(), "2028-02-29");
  // Removed by null and by the empty text: gone from the reply.
  ASSERT_EQ(Call("PUT", "/api/customers/" + id, R"({"dealAmount":null,"expectedCloseDate":""})").status, 200);
  // The raw text is searched, so a member that is present but null would fail as well.
  const auto body = Call("GET", "/api/customers/" + id).body;
  EXPECT_EQ(body.find("dealAmount"), std::string::npos) << body;
  EXPECT_EQ(body.find("expectedCloseDate"), std::string::npos) << body;
  const auto plain = Call("POST", "/api/customers", R"({"customerName":"Plain","dealAmount":""})");
  EXPECT_EQ(plain.body.find("dealAmount"), std::string::npos) << plain.body;
}

TEST_F(PipelineTest, DealColumnsExportAndImportBack) {
  Create(R"({"customerName":"Acme","description":"first","dealAmount":"1200.5","expectedCloseDate":"2026-03-01"})");
  Create(R"({"customerName":"Bare","description":"second"})");
  auto csv = Call("GET", "/api/customers/export?format=csv");
  auto xlsx = Call("GET", "/api/customers/export?format=xlsx");
  ASSERT_EQ(csv.status, 200) << csv.raw;
  ASSERT_EQ(xlsx.status, 200) << xlsx.raw;
  EXPECT_NE(csv.body.find(",标签/Tags,成交金额/Deal amount,预计成交日期/Expected close date\r\n"), std::string::npos)
      << csv.body;
  EXPECT_NE(csv.body.find(",1200.5,2026-03-01\r\n"), std::string::npos) << csv.body;

  // Reduces a server's customers to a form that can be compared between servers. The id and
  // creation time are taken out because they belong to the server that made the record, and the
  // sort makes the result independent of the list's order.
  const auto all = [](ServerProcess& srv, const std::string& token) {
    auto r = Call(srv, token, "GET", "/api/customers?pageSize=100");
    std::vector<std::string> records;
    const boost::json::value doc = boost::json::parse(r.body);
    // Taken by value on purpose: the document is const, and members are erased from the copy.
    for (auto c : doc.at("customers").as_array()) {
      c.as_object().erase("id");
      c.as_object().erase("createdAt");
      records.push_back(boost::json::serialize(c));
    }
    std::sort(records.begin(), records.end());
    return records;
  };
  const auto original = all(*srv_, token_);
  auto import = [](ServerProcess& srv, const std::string& token, const std::string& name, const std::string& bytes) {
    // The form's own content type has to be sent because it names the boundary between the parts.
    // Call would label the body as JSON, so the request is made directly.
    FormBody form = BuildMultipartForm({{"file", bytes, name, "application/octet-stream"}});
    return srv.Request("POST", "/api/customers/import",
                       {{"Authorization", "Bearer " + token}, {"Content-Type", form.contentType}}, form.body);
  };
  for (const auto& [name, bytes] : {std::pair{"customers.csv", csv.body}, std::pair{"customers.xlsx", xlsx.body}}) {
    // Each format is imported into an empty server, so the comparison sees only what came from the
    // file. The customer without deal members must come back without them, not with empty ones.
    ServerProcess fresh(kEnv);
    const std::string token = Login(fresh, "admin", "pw-pipeline");
    auto r = import(fresh, token, name, bytes);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(all(fresh, token), original) << name;
  }

  // Cells as a spreadsheet writes them read as the API's forms; cells that
  // are no amount or no date leave the member unset.
  ServerProcess fresh(kEnv);
  const std::string token = Login(fresh, "admin", "pw-pipeline");
  // Name in A, a description in C (the rows are no duplicates of each other), the deal in R and S.
  const auto row = [](const std::string& name, const std::string& deal) {
    // The text passed as deal fills two cells with the comma it contains, so an amount with a
    // comma of its own needs CSV quotes around it.
    return name + ",," + name + ",,,,,,,,,,,,,,," + deal + "\r\n";
  };
  // The first row is the heading and gives no customer. Import is more lenient than the API, which
  // refuses both "1,200" and slashes in a date: here "1,200.50" becomes 1200.50 and 2026/3/1
  // becomes 2026-03-01. A negative amount or a day that does not exist costs only that cell, and
  // the row is still imported.
  const std::string file = row("name", "amount,date") + row("grouped", "\"1,200.50\",2026/3/1") +
                           row("junk", "lots,soon") + row("negative", "-5,2026-02-30");
  auto r = import(fresh, token, "deals.csv", file);
  ASSERT_EQ(r.status, 200) << r.raw;
  auto listed = boost::json::parse(Call(fresh, token, "GET", "/api/customers?sort=customerName&order=asc").body);
  std::vector<std::string> got;
  // A member that is missing adds nothing to the line, so "junk" standing alone shows that both
  // members are absent rather than empty. The quotes in the expected texts come from serializing
  // JSON strings.
  for (const auto& c : listed.at("customers").as_array()) got.push_back(boost::json::serialize(c.at("customerName")) +
                                                                        (c.as_object().contains("dealAmount") ? " " + boost::json::serialize(c.at("dealAmount")) : "") +
                                                                        (c.as_object().contains("expectedCloseDate") ? " " + boost::json::serialize(c.at("expectedCloseDate")) : ""));
  EXPECT_EQ(got, (std::vector<std::string>{R"("grouped" "1200.50" "2026-03-01")", R"("junk")", R"("negative")"}));
}

}  // namespace
}  // namespace crm::test
