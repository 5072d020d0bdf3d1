// GET /api/reminders/status through the real server, its reminder loop
// running at a short test period against a loopback webhook: what it says
// with no webhook, after a delivered card and after refused ones, and that a
// failure never shows the webhook's path or token.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "http/support/fake_webhook.hpp"
#include "http/support/server_process.hpp"
#include "util/time.hpp"

namespace crm::test {
namespace {

using std::chrono::milliseconds;

constexpr char kKey[] = "reminder-status-test-signing-key-01234";
constexpr char kPassword[] = "status-pw";
constexpr char kPeriodMs[] = "200";
// The token part of the webhook address, which must never be shown.
constexpr char kToken[] = "5f3a9c1e-7b2d-4e8f-token";

class StatusSession {
 public:
  explicit StatusSession(ServerProcess& srv) : srv_(srv) {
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
  void CreateDue(const std::string& name) {
    auto r = Call("POST", "/api/followups", R"({"customerName":")" + name + R"(","followUpTime":"2020-01-01T00:00:00Z"})");
    EXPECT_EQ(r.status, 201) << r.raw;
  }
  boost::json::object Status() {
    auto r = Call("GET", "/api/reminders/status");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    return r.status == 200 ? boost::json::parse(r.body).as_object() : boost::json::object{};
  }
  // The status once `ready` holds for it, or the last one after a few seconds.
  boost::json::object StatusWhen(const std::function<bool(const boost::json::object&)>& ready) {
    boost::json::object s;
    for (int i = 0; i < 100; ++i) {
      s = Status();
      if (ready(s)) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return s;
  }

 private:
  ServerProcess& srv_;
  HeaderList auth_;
};

bool IsTime(const boost::json::value& v) {
  return v.is_string() && ParseRFC3339(std::string(v.get_string())).has_value();
}

TEST(ReminderStatus, NoWebhookConfigured) {
  ServerProcess srv({{"JWT_SECRET", kKey}, {"ADMIN_PASSWORD", kPassword}, {"CRM_TEST_REMINDER_PERIOD_MS", kPeriodMs}});
  StatusSession s(srv);
  // Like every other API route, it needs the token.
  EXPECT_EQ(srv.Request("GET", "/api/reminders/status").status, 401);
  EXPECT_EQ(s.Call("POST", "/api/reminders/status").status, 405);

  s.CreateDue("one");
  s.CreateDue("two");
  auto r = s.Call("POST", "/api/followups",
                  R"({"customerName":"done","followUpTime":"2020-01-01T00:00:00Z","completedAt":"2020-01-02T00:00:00Z"})");
  ASSERT_EQ(r.status, 201);
  auto status = s.StatusWhen([](const auto& st) { return IsTime(st.at("lastCheckAt")); });
  EXPECT_EQ(status.at("webhookConfigured"), false);
  EXPECT_TRUE(IsTime(status.at("lastCheckAt"))) << boost::json::serialize(status);
  EXPECT_TRUE(status.at("lastSuccessAt").is_null());
  // Due and not done: the two open ones.
  EXPECT_EQ(status.at("dueNow"), 2);
  // The keys in the documented order.
  const std::string body = s.Call("GET", "/api/reminders/status").body;
  EXPECT_LT(body.find("webhookConfigured"), body.find("lastCheckAt"));
  EXPECT_LT(body.find("lastCheckAt"), body.find("lastSuccessAt"));
  EXPECT_LT(body.find("lastSuccessAt"), body.find("lastFailure"));
  EXPECT_LT(body.find("lastFailure"), body.find("dueNow"));
}

TEST(ReminderStatus, ADeliveredCardShowsAsTheLastSuccess) {
  testing::FakeWebhook hook;
  hook.Answer(200, R"({"code":0,"msg":"success"})");
  ServerProcess srv({{"JWT_SECRET", kKey},
                     {"ADMIN_PASSWORD", kPassword},
                     {"FEISHU_WEBHOOK_URL", hook.Url(std::string("/open-apis/bot/v2/hook/") + kToken)},
                     {"CRM_TEST_REMINDER_PERIOD_MS", kPeriodMs}});
  StatusSession s(srv);
  auto before = s.Status();
  EXPECT_EQ(before.at("webhookConfigured"), true);
  EXPECT_TRUE(before.at("lastCheckAt").is_null());
  EXPECT_TRUE(before.at("lastFailure").is_null());

  s.CreateDue("delivered");
  auto after = s.StatusWhen([](const auto& st) { return IsTime(st.at("lastSuccessAt")) && st.at("dueNow") == 0; });
  EXPECT_TRUE(IsTime(after.at("lastSuccessAt"))) << boost::json::serialize(after);
  EXPECT_EQ(after.at("dueNow"), 0);
  EXPECT_TRUE(after.at("lastFailure").is_null());
  EXPECT_EQ(hook.Requests().size(), 1u);
}

TEST(ReminderStatus, AFailureNamesTheHostButNeverThePathOrToken) {
  testing::FakeWebhook hook;
  const std::string url = hook.Url(std::string("/open-apis/bot/v2/hook/") + kToken + "?key=" + kToken);
  // A peer that echoes the address and the token in its refusal.
  hook.Answer(200, std::string(R"({"code":19001,"msg":"param invalid: incoming webhook access token invalid: )") +
                       kToken + " at " + url + R"("})");
  ServerProcess srv({{"JWT_SECRET", kKey},
                     {"ADMIN_PASSWORD", kPassword},
                     {"FEISHU_WEBHOOK_URL", url},
                     {"FEISHU_WEBHOOK_SECRET", "bot-signing-secret-value"},
                     {"CRM_TEST_REMINDER_PERIOD_MS", kPeriodMs}});
  StatusSession s(srv);
  s.CreateDue("refused");
  auto status = s.StatusWhen([](const auto& st) { return st.at("lastFailure").is_object(); });
  ASSERT_TRUE(status.at("lastFailure").is_object()) << boost::json::serialize(status);
  const auto& failure = status.at("lastFailure").as_object();
  EXPECT_TRUE(IsTime(failure.at("at")));
  const std::string reason(failure.at("reason").as_string());
  EXPECT_EQ(reason.rfind("127.0.0.1: Feishu API returned error code 19001", 0), 0u) << reason;
  for (const char* hidden : {kToken, "/open-apis", "hook/", "key=", "bot-signing-secret-value"}) {
    EXPECT_EQ(reason.find(hidden), std::string::npos) << hidden << " in " << reason;
  }
  EXPECT_TRUE(status.at("lastSuccessAt").is_null());
  EXPECT_EQ(status.at("dueNow"), 1);

  // A refusal by status, then no answer at all: each reason names the host only.
  hook.Answer(500, kToken);
  auto byStatus = s.StatusWhen([](const auto& st) {
    return std::string(st.at("lastFailure").at("reason").as_string()).find("status code: 500") != std::string::npos;
  });
  EXPECT_EQ(std::string(byStatus.at("lastFailure").at("reason").as_string()),
            "127.0.0.1: Feishu API returned status code: 500");
}

}  // namespace
}  // namespace crm::test
