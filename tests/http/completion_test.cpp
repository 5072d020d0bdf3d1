// Follow-ups that get done, through the real server: the two optional
// members are written only when set, so a file that never had them keeps
// its bytes; done follow-ups are selected by the `done` filter and are never
// posted by the reminder loop.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "http/support/fake_webhook.hpp"
#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

using std::chrono::milliseconds;

constexpr char kKey[] = "completion-test-signing-key-0123456789";
constexpr char kPassword[] = "completion-pw";
const EnvList kEnv = {{"JWT_SECRET", kKey}, {"ADMIN_PASSWORD", kPassword}};

// Two follow-ups in the server's own file layout, neither done: one with an
// offset and a fraction in its times, so a rewrite that lost their form shows.
constexpr char kOldFile[] = R"([
  {
    "id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "createdAt": "2026-01-02T03:04:05.5+08:00",
    "customerName": "老客户",
    "dealStatus": "洽谈中",
    "customerLevel": "A",
    "industry": "制造",
    "followUpTime": "2099-01-01T09:00:00+08:00",
    "notificationSent": false
  },
  {
    "id": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "createdAt": "2026-01-02T03:04:05Z",
    "customerName": "Second",
    "dealStatus": "",
    "customerLevel": "",
    "industry": "",
    "followUpTime": "2020-05-06T07:08:09Z",
    "notificationSent": true
  }
])";

class Session {
 public:
  explicit Session(ServerProcess& srv) : srv_(srv) {
    auto login = srv.Request("POST", "/api/login", {},
                             std::string(R"({"username":"admin","password":")") + kPassword + "\"}");
    EXPECT_EQ(login.status, 200) << login.raw;
    if (login.status == 200) {
      auth_ = {{"Authorization",
                "Bearer " + std::string(boost::json::parse(login.body).as_object()["token"].as_string())}};
    }
  }
  HttpResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return srv_.Request(method, target, auth_, body);
  }
  // The identifier of a new follow-up.
  std::string Create(const std::string& body) {
    auto r = Call("POST", "/api/followups", body);
    EXPECT_EQ(r.status, 201) << r.raw;
    if (r.status != 201) return {};
    return std::string(boost::json::parse(r.body).as_object()["id"].as_string());
  }
  boost::json::object Get(const std::string& id) {
    auto r = Call("GET", "/api/followups/" + id);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? boost::json::parse(r.body).as_object() : boost::json::object{};
  }
  // The customer names of a list reply, in its order.
  std::vector<std::string> Names(std::string_view target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> names;
    if (r.status != 200) return names;
    const boost::json::value reply = boost::json::parse(r.body);
    for (const auto& f : reply.at("followUps").as_array()) {
      names.emplace_back(f.as_object().at("customerName").as_string());
    }
    return names;
  }

 private:
  ServerProcess& srv_;
  HeaderList auth_;
};


TEST(Completion, FileWithoutTheMembersKeepsItsBytesThroughReadsUpdatesAndAReopen) {
  ServerProcessOptions options;
  options.start = false;
  ServerProcess srv(kEnv, options);
  srv.WriteFile("data/followups.json", kOldFile);
  ASSERT_TRUE(srv.Start());
  Session s(srv);
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  // Replies of records without them have no such members.
  auto list = s.Call("GET", "/api/followups");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body.find("completedAt"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("outcome"), std::string::npos) << list.body;

  // An update that changes a field and one that changes it back: the file
  // is rewritten twice and comes out as it went in.
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + a, R"({"dealStatus":"x"})").status, 200);
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + a, R"({"dealStatus":"洽谈中"})").status, 200);
  EXPECT_EQ(srv.ReadFile("data/followups.json").value_or(""), kOldFile);

  // Done and reopened, note removed: the same bytes again.
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + a, R"({"completedAt":"2026-03-04T05:06:07+08:00","outcome":"签约"})").status, 200);
  const std::string done = srv.ReadFile("data/followups.json").value_or("");
  EXPECT_NE(done.find("\"notificationSent\": false,\n    \"completedAt\": \"2026-03-04T05:06:07+08:00\",\n"
                      "    \"outcome\": \"签约\"\n  },"),
            std::string::npos)
      << done;
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + a, R"({"completedAt":null,"outcome":null})").status, 200);
  EXPECT_EQ(srv.ReadFile("data/followups.json").value_or(""), kOldFile);

  // A restart reads the file as it is and changes nothing.
  ASSERT_TRUE(srv.Restart());
  Session again(srv);
  EXPECT_EQ(again.Names("/api/followups"), (std::vector<std::string>{"老客户", "Second"}));
  EXPECT_EQ(srv.ReadFile("data/followups.json").value_or(""), kOldFile);
}

TEST(Completion, CompleteReopenAndTheDoneFilter) {
  ServerProcess srv(kEnv);
  Session s(srv);
  const std::string open = s.Create(R"({"customerName":"Open","followUpTime":"2030-01-01T00:00:00Z"})");
  // Done at creation: the time kept exactly as written (fraction and offset).
  const std::string doneAtOnce = s.Create(
      R"({"customerName":"Done","followUpTime":"2030-01-02T00:00:00Z","completedAt":"2026-12-01T10:02:00.000+08:00","outcome":"signed"})");
  auto created = s.Get(doneAtOnce);
  EXPECT_EQ(created["completedAt"].as_string(), "2026-12-01T10:02:00.000+08:00");
  EXPECT_EQ(created["outcome"].as_string(), "signed");
  EXPECT_FALSE(s.Get(open).contains("completedAt"));

  EXPECT_EQ(s.Names("/api/followups?done=true"), (std::vector<std::string>{"Done"}));
  EXPECT_EQ(s.Names("/api/followups?done=false"), (std::vector<std::string>{"Open"}));
  EXPECT_EQ(s.Names("/api/followups"), (std::vector<std::string>{"Done", "Open"}));
  // The filter goes with search and sort, and the totals describe what it selects.
  auto page = s.Call("GET", "/api/followups?done=false&q=open&sort=customerName&pageSize=1");
  EXPECT_NE(page.body.find(R"("total":1,"totalPages":1)"), std::string::npos) << page.body;

  // The export takes the filter too, and carries the completion time and
  // note as stored.
  auto exported = s.Call("GET", "/api/followups/export?format=csv&done=true");
  ASSERT_EQ(exported.status, 200) << exported.raw;
  EXPECT_NE(exported.body.find("\r\nDone,"), std::string::npos) << exported.body;
  EXPECT_EQ(exported.body.find("Open"), std::string::npos) << exported.body;
  // (The owner, the customer's identifier, the kind and the notes follow, empty.)
  EXPECT_NE(exported.body.find(",2026-12-01T10:02:00.000+08:00,signed,,,,\r\n"), std::string::npos) << exported.body;

  // Completing the open one, with a note; the outcome is searchable.
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + open, R"({"completedAt":"2026-12-16T09:30:00Z","outcome":"回访完成"})").status, 200);
  EXPECT_EQ(s.Names("/api/followups?done=false"), std::vector<std::string>{});
  EXPECT_EQ(s.Names("/api/followups?q=回访"), (std::vector<std::string>{"Open"}));

  // Reopening removes the time and keeps the note, unless that is removed too.
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + open, R"({"completedAt":null})").status, 200);
  auto reopened = s.Get(open);
  EXPECT_FALSE(reopened.contains("completedAt"));
  EXPECT_EQ(reopened["outcome"].as_string(), "回访完成");
  EXPECT_EQ(s.Names("/api/followups?done=false"), (std::vector<std::string>{"Open"}));
  // A key that is missing keeps both; the empty note removes the note.
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + doneAtOnce, R"({"dealStatus":"won","outcome":""})").status, 200);
  auto kept = s.Get(doneAtOnce);
  EXPECT_EQ(kept["completedAt"].as_string(), "2026-12-01T10:02:00.000+08:00");
  EXPECT_FALSE(kept.contains("outcome"));
}

TEST(Completion, RefusedValuesChangeNothing) {
  ServerProcess srv(kEnv);
  Session s(srv);
  const std::string id = s.Create(R"({"customerName":"X","followUpTime":"2030-01-01T00:00:00Z"})");
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"POST", "/api/followups", R"({"customerName":"Y","followUpTime":"2030-01-01T00:00:00Z","completedAt":"yesterday"})", 400, "Invalid completion time format"},
      {"POST", "/api/followups", R"({"customerName":"Y","followUpTime":"2030-01-01T00:00:00Z","completedAt":"2026-12-16 09:00:00Z"})", 400, "Invalid completion time format"},
      {"PUT", "/api/followups/" + id, R"({"completedAt":"2026-12-16T09:00:00"})", 400, "Invalid completion time format"},
      {"PUT", "/api/followups/" + id, R"({"completedAt":""})", 400, "Invalid completion time format"},
      {"PUT", "/api/followups/" + id, R"({"completedAt":true})", 400, "Invalid request body"},
      {"PUT", "/api/followups/" + id, R"({"outcome":3})", 400, "Invalid request body"},
      {"GET", "/api/followups?done=yes", "", 400, "Invalid done \"yes\": use true or false"},
      {"GET", "/api/followups/export?format=csv&done=1", "", 400, "Invalid done \"1\": use true or false"},
  };
  for (const auto& c : cases) {
    auto r = s.Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.target << " " << c.body;
  }
  EXPECT_EQ(s.Names("/api/followups"), (std::vector<std::string>{"X"}));
  EXPECT_FALSE(s.Get(id).contains("completedAt"));
  // An empty value is no filter, as for the other list parameters.
  EXPECT_EQ(s.Names("/api/followups?done="), (std::vector<std::string>{"X"}));
}

TEST(Completion, ADoneFollowUpIsNeverPostedEvenWhenDueAndUnannounced) {
  constexpr milliseconds kPeriod{200};
  testing::FakeWebhook hook;
  hook.Answer(200, R"({"code":0,"msg":"success"})");
  ServerProcess srv({{"JWT_SECRET", kKey},
                     {"ADMIN_PASSWORD", kPassword},
                     {"FEISHU_WEBHOOK_URL", hook.Url()},
                     {"CRM_TEST_REMINDER_PERIOD_MS", std::to_string(kPeriod.count())}});
  Session s(srv);
  // Created done; and done first, then moved into the past (both due and
  // unannounced from the loop's first look at them on).
  const std::string doneAtOnce = s.Create(
      R"({"customerName":"done-at-once","followUpTime":"2020-01-01T00:00:00Z","completedAt":"2020-01-01T01:00:00Z"})");
  const std::string doneLater = s.Create(R"({"customerName":"done-later","followUpTime":"2099-01-01T00:00:00Z"})");
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + doneLater, R"({"completedAt":"2026-01-01T02:00:00Z"})").status, 200);
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + doneLater, R"({"followUpTime":"2020-01-01T00:00:00Z"})").status, 200);
  const std::string open = s.Create(R"({"customerName":"still-open","followUpTime":"2020-01-01T00:00:00Z"})");

  // The open one is posted and marked; then several more runs post nothing.
  bool marked = false;
  for (int i = 0; i < 100 && !marked; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    marked = s.Get(open)["notificationSent"].as_bool();
  }
  ASSERT_TRUE(marked) << srv.Stdout();
  std::this_thread::sleep_for(kPeriod * 5);
  auto posted = hook.Requests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].body.find("still-open"), std::string::npos) << posted[0].body;
  // Neither done one was marked either: their flag still says what happened.
  EXPECT_FALSE(s.Get(doneAtOnce)["notificationSent"].as_bool());
  EXPECT_FALSE(s.Get(doneLater)["notificationSent"].as_bool());

  // Reopened while due: posted at the next run.
  ASSERT_EQ(s.Call("PUT", "/api/followups/" + doneLater, R"({"completedAt":null})").status, 200);
  auto again = hook.WaitForRequests(2, milliseconds(10000));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].body.find("done-later"), std::string::npos) << again[1].body;
}

}  // namespace
}  // namespace crm::test
