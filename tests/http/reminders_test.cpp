// The reminder loop inside the real server: started at start-up, run at its
// period, posting cards signed with the configured secret to the configured
// webhook (a loopback peer here) and marking the follow-ups whose card was
// taken. The test shortens the period through CRM_TEST_REMINDER_PERIOD_MS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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

constexpr char kKey[] = "reminder-test-signing-key-0123456789";
constexpr char kPassword[] = "reminder-pw";
constexpr char kBotSecret[] = "bot-signing-secret";

std::string Sign(const std::string& timestamp) {
  const std::string key = timestamp + "\n" + kBotSecret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), nullptr, 0, mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len))));
  return out;
}

// Logs in and creates a follow-up that is due already; gives its id.
std::string CreateDueFollowUp(ServerProcess& srv, HeaderList& auth) {
  auto login = srv.Request("POST", "/api/login", {},
                           std::string(R"({"username":"admin","password":")") + kPassword + "\"}");
  EXPECT_EQ(login.status, 200) << login.raw;
  if (login.status != 200) return {};
  auth = {{"Authorization",
           "Bearer " + std::string(boost::json::parse(login.body).as_object()["token"].as_string())}};
  auto created = srv.Request("POST", "/api/followups", auth,
                             R"({"customerName":"提醒 \"客户\"","followUpTime":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(created.status, 201) << created.raw;
  if (created.status != 201) return {};
  return std::string(boost::json::parse(created.body).as_object()["id"].as_string());
}

TEST(ReminderLoopInServer, PostsSignedCardsAtItsPeriodUntilOneIsTaken) {
  constexpr milliseconds kPeriod{400};
  testing::FakeWebhook hook;
  hook.Answer(500, "");  // refused: the follow-up stays due and comes again at every run
  ServerProcess srv({{"JWT_SECRET", kKey},
                     {"ADMIN_PASSWORD", kPassword},
                     {"FEISHU_WEBHOOK_URL", hook.Url()},
                     {"FEISHU_WEBHOOK_SECRET", kBotSecret},
                     {"CRM_TEST_REMINDER_PERIOD_MS", std::to_string(kPeriod.count())}});
  HeaderList auth;
  const std::string id = CreateDueFollowUp(srv, auth);
  ASSERT_FALSE(id.empty());

  auto refused = hook.WaitForRequests(3, milliseconds(15000));
  ASSERT_GE(refused.size(), 3u) << "the loop did not run three times; stdout:\n" << srv.Stdout();
  for (size_t i = 0; i < refused.size(); ++i) {
    const auto& r = refused[i];
    EXPECT_NE(r.head.find("POST /hook/secret-token HTTP/1.1"), std::string::npos) << r.head;
    const auto card = boost::json::parse(r.body).as_object();
    EXPECT_NE(r.body.find(R"(请及时跟进 \"提醒 \"客户\"\")"), std::string::npos) << r.body;
    const std::string timestamp(card.at("timestamp").as_string());
    EXPECT_EQ(std::string(card.at("sign").as_string()), Sign(timestamp)) << r.body;
    // Runs follow the period: never back to back.
    if (i > 0) {
      EXPECT_GE(r.at - refused[i - 1].at, kPeriod / 2) << i;
    }
  }
  EXPECT_NE(srv.Stdout().find("Error sending notification for follow-up " + id +
                              ": Feishu API returned status code: 500\n"),
            std::string::npos)
      << srv.Stdout();

  // Taken: marked as announced, and not posted again.
  hook.Answer(200, R"({"code":0,"msg":"success"})");
  const size_t before = hook.Requests().size();
  bool marked = false;
  for (int i = 0; i < 150 && !marked; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    auto got = srv.Request("GET", "/api/followups/" + id, auth);
    marked = got.body.find(R"("notificationSent":true)") != std::string::npos;
  }
  ASSERT_TRUE(marked);
  const size_t taken = hook.Requests().size();
  EXPECT_GT(taken, before);
  // A follow-up due from now on is posted by a run that starts after the
  // first was marked: that run, and any before it, leaves the first alone.
  auto later = srv.Request("POST", "/api/followups", auth,
                           R"({"customerName":"later","followUpTime":"2020-01-01T00:00:00Z"})");
  ASSERT_EQ(later.status, 201) << later.raw;
  auto after = hook.WaitForRequests(taken + 1, milliseconds(15000));
  ASSERT_EQ(after.size(), taken + 1);
  EXPECT_NE(after.back().body.find(R"(请及时跟进 \"later\")"), std::string::npos) << after.back().body;
}

TEST(ReminderLoopInServer, NoRunInTheFirstSecondsWithTheDefaultPeriod) {
  testing::FakeWebhook hook;
  ServerProcess srv({{"JWT_SECRET", kKey}, {"ADMIN_PASSWORD", kPassword}, {"FEISHU_WEBHOOK_URL", hook.Url()}});
  HeaderList auth;
  ASSERT_FALSE(CreateDueFollowUp(srv, auth).empty());
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_TRUE(hook.Requests().empty());
}

TEST(ReminderLoopInServer, BadTestPeriodIsRefusedAtStartUp) {
  for (const char* period : {"0", "-5", "fast", "100ms"}) {
    ServerProcessOptions options;
    options.waitReady = false;
    ServerProcess srv({{"JWT_SECRET", kKey}, {"ADMIN_PASSWORD", kPassword}, {"CRM_TEST_REMINDER_PERIOD_MS", period}},
                      options);
    EXPECT_EQ(srv.WaitExit(), 1) << period;
    EXPECT_NE(srv.Stderr().find("CRM_TEST_REMINDER_PERIOD_MS"), std::string::npos) << srv.Stderr();
  }
}

}  // namespace
}  // namespace crm::test
