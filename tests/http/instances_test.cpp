// Several servers on one database, as a load balancer would run them: what
// one acknowledges the others read at once, a due follow-up reaches the chat
// once whichever server's reminder run finds it, and a server killed in the
// middle of its work loses nothing it acknowledged and keeps no follow-up
// from the others for longer than its claim. Run only with the tests'
// database cluster (CRM_TEST_PG_URL_FILE).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "http/support/fake_webhook.hpp"
#include "http/support/server_process.hpp"
#include "support/pg_test_schema.hpp"

namespace crm::test {
namespace {

using std::chrono::milliseconds;

constexpr char kSecret[] = "instances-test-signing-key-7f3a9c1e05";
constexpr char kAccepted[] = R"({"code":0,"msg":"success"})";

EnvList ServerEnv(const PgTestSchema& schema, EnvList more = {}) {
  EnvList env = {{"JWT_SECRET", kSecret}, {"ADMIN_PASSWORD", "pw"}, {"DATABASE_URL", schema.Url()}};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// A token from one server: every server shares JWT_SECRET, so it is good on all of them.
HeaderList LogIn(ServerProcess& srv) {
  auto r = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
  EXPECT_EQ(r.status, 200) << r.raw;
  if (r.status != 200) return {};
  return {{"Authorization", "Bearer " + std::string(boost::json::parse(r.body).as_object()["token"].as_string())}};
}

std::string IdOf(const HttpResponse& r) {
  if (r.status != 201) return {};
  return std::string(boost::json::parse(r.body).as_object()["id"].as_string());
}

// An RFC 3339 time `ahead` from now, in UTC with milliseconds.
std::string TimeFromNow(milliseconds ahead) {
  const auto at = std::chrono::system_clock::now() + ahead;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  const auto ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const std::string fraction = std::to_string(1000 + ms).substr(1);
  return std::string(text, n) + "." + fraction + "Z";
}

// The customer each card names (the cards are compact JSON with a fixed text).
std::map<std::string, int> PostsPerCustomer(const std::vector<testing::FakeWebhook::Received>& posts) {
  std::map<std::string, int> count;
  const std::string before = R"(请及时跟进 \")";
  for (const auto& p : posts) {
    const size_t at = p.body.find(before);
    if (at == std::string::npos) {
      ++count["<no name>"];
      continue;
    }
    const size_t from = at + before.size();
    ++count[p.body.substr(from, p.body.find("\\\"", from) - from)];
  }
  return count;
}

// Waits (bounded) until every follow-up the server lists is marked announced; false when time ran out.
bool AllAnnounced(ServerProcess& srv, const HeaderList& auth, size_t expected, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = srv.Request("GET", "/api/followups?pageSize=100", auth);
    size_t marked = 0;
    for (size_t at = list.body.find(R"("notificationSent":true)"); at != std::string::npos;
         at = list.body.find(R"("notificationSent":true)", at + 1)) {
      ++marked;
    }
    if (marked == expected) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

TEST(TwoServers, AWriteAcknowledgedByOneIsReadOnTheOtherRightAfter) {
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  ServerProcess a(ServerEnv(schema));
  ServerProcess b(ServerEnv(schema));
  const HeaderList auth = LogIn(a);
  ASSERT_FALSE(auth.empty());

  struct Case {
    std::string path, create, update, updated;
  } cases[] = {
      {"/api/customers", R"({"customerName":"张三","description":"first"})", R"({"statusProgress":"签约"})",
       R"("statusProgress":"签约")"},
      {"/api/followups", R"({"customerName":"李四","followUpTime":"2030-01-01T09:00:00.25+08:00"})",
       R"({"dealStatus":"won"})", R"("dealStatus":"won")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Written on one, read on the other with no pause between.
    auto created = a.Request("POST", c.path, auth, c.create);
    ASSERT_EQ(created.status, 201) << created.raw;
    const std::string item = c.path + "/" + IdOf(created);
    auto read = b.Request("GET", item, auth);
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, created.body);
    EXPECT_NE(b.Request("GET", c.path, auth).body.find(IdOf(created)), std::string::npos);

    // Changed on the second, read back on the first.
    auto changed = b.Request("PUT", item, auth, c.update);
    ASSERT_EQ(changed.status, 200) << changed.raw;
    auto after = a.Request("GET", item, auth);
    EXPECT_NE(after.body.find(c.updated), std::string::npos) << after.body;
    EXPECT_EQ(after.body, b.Request("GET", item, auth).body);

    // Deleted on the first, gone from the second.
    ASSERT_EQ(a.Request("DELETE", item, auth).status, 200);
    EXPECT_EQ(b.Request("GET", item, auth).status, 404);
    EXPECT_EQ(b.Request("GET", c.path, auth).body.find(IdOf(created)), std::string::npos);
  }
}

TEST(TwoServers, EachDueFollowUpIsPostedOnceWhicheverServerFindsIt) {
  testing::FakeWebhook hook;
  hook.Answer(200, kAccepted);
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  const EnvList reminders = {{"FEISHU_WEBHOOK_URL", hook.Url()}, {"CRM_TEST_REMINDER_PERIOD_MS", "150"}};
  ServerProcess a(ServerEnv(schema, reminders));
  ServerProcess b(ServerEnv(schema, reminders));
  const HeaderList auth = LogIn(a);
  ASSERT_FALSE(auth.empty());

  // All fall due at one moment a little ahead, so both servers' runs find them at about the same time.
  constexpr int kDue = 8;
  const std::string at = TimeFromNow(milliseconds(800));
  for (int i = 0; i < kDue; ++i) {
    ServerProcess& via = i % 2 == 0 ? a : b;
    auto r = via.Request("POST", "/api/followups", auth,
                         R"({"customerName":"c)" + std::to_string(i) + R"(","followUpTime":")" + at + "\"}");
    ASSERT_EQ(r.status, 201) << r.raw;
  }
  ASSERT_TRUE(AllAnnounced(b, auth, kDue, milliseconds(15000))) << a.Stdout() << b.Stdout();
  std::this_thread::sleep_for(milliseconds(450));  // three more runs of each server

  const auto perCustomer = PostsPerCustomer(hook.Requests());
  ASSERT_EQ(perCustomer.size(), static_cast<size_t>(kDue));
  for (const auto& [name, posts] : perCustomer) EXPECT_EQ(posts, 1) << name;
}

TEST(TwoServers, ServerKilledUnderWriteLoadLosesNoAcknowledgedWrite) {
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  ServerProcess a(ServerEnv(schema));
  ServerProcess b(ServerEnv(schema));
  const HeaderList auth = LogIn(a);
  ASSERT_FALSE(auth.empty());

  constexpr int kWriters = 4;
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::string> unexpected;  // any answer but 201 while the server lives
  std::atomic<size_t> count{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 5000; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = a.Request("POST", "/api/customers", auth, R"({"customerName":")" + name + "\"}");
        if (r.status == 0) return;  // the server is gone
        std::lock_guard lock(mutex);
        if (r.status == 201) {
          acknowledged.push_back(IdOf(r));
          ++count;
        } else {
          unexpected.push_back(r.raw);
        }
      }
    });
  }
  for (int i = 0; i < 400 && count < 100; ++i) std::this_thread::sleep_for(milliseconds(25));
  a.Stop();  // SIGKILL, with writes in flight
  for (auto& t : writers) t.join();

  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  ASSERT_GE(acknowledged.size(), 100u);
  size_t missing = 0;
  for (const auto& id : acknowledged) {
    if (b.Request("GET", "/api/customers/" + id, auth).status != 200) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged";
}

TEST(TwoServers, AFollowUpHeldByAKilledServerIsPostedByTheOtherAfterTheLease) {
  testing::FakeWebhook hook;
  hook.Answer(200, kAccepted);
  hook.NeverAnswerFirst(1);  // the first post hangs, as on a stalled network
  PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  constexpr milliseconds kLease{1500};
  const EnvList reminders = {{"FEISHU_WEBHOOK_URL", hook.Url()},
                             {"CRM_TEST_REMINDER_PERIOD_MS", "100"},
                             {"CRM_TEST_REMINDER_LEASE_MS", std::to_string(kLease.count())}};
  ServerProcess a(ServerEnv(schema, reminders));
  const HeaderList auth = LogIn(a);
  ASSERT_FALSE(auth.empty());
  ASSERT_EQ(a.Request("POST", "/api/followups", auth, R"({"customerName":"held","followUpTime":"2020-01-01T00:00:00Z"})")
                .status,
            201);
  ASSERT_EQ(hook.WaitForRequests(1, milliseconds(10000)).size(), 1u) << a.Stdout();

  // The second server runs every 100 ms while the first holds the follow-up; then the first dies mid-post.
  ServerProcess b(ServerEnv(schema, reminders));
  a.Stop();
  const auto posts = hook.WaitForRequests(2, milliseconds(10000));
  ASSERT_EQ(posts.size(), 2u) << b.Stdout();
  EXPECT_GE(posts[1].at - posts[0].at, kLease - milliseconds(200)) << "taken before the claim ended";
  EXPECT_EQ(PostsPerCustomer(posts), (std::map<std::string, int>{{"held", 2}}));
  ASSERT_TRUE(AllAnnounced(b, auth, 1, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(hook.Requests().size(), 2u);
}

}  // namespace
}  // namespace crm::test
