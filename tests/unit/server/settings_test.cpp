#include "server/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace crm::server {
namespace {

// Sets exactly these of the settings for one case and restores the
// environment afterwards.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name : kNames) {
      if (const char* v = ::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"PORT", "JWT_SECRET", "ADMIN_USERNAME", "ADMIN_PASSWORD",
                                           "FEISHU_WEBHOOK_URL", "FEISHU_WEBHOOK_SECRET",
                                           "CRM_TEST_REMINDER_PERIOD_MS", "CRM_TEST_REMINDER_LEASE_MS",
                                           "TRUSTED_PROXIES", "METRICS_TOKEN", "ACCESS_LOG"};
  std::map<std::string, std::string> saved_;
};

const std::string k32(32, 'k');

TEST(Settings, SigningKeyOfAtLeast32BytesIsRequired) {
  struct Case {
    std::string key;
    bool accepted;
  } cases[] = {
      {k32, true},
      {std::string(31, 'k'), false},
      {"秘密秘密秘密秘密秘密秘", true},  // 33 bytes in UTF-8: bytes count, not characters
      {"秘密秘密秘密秘密秘密", false},    // 30 bytes
  };
  for (const auto& c : cases) {
    Environment env({{"JWT_SECRET", c.key}, {"ADMIN_PASSWORD", "pw"}});
    auto s = ReadSettings();
    EXPECT_EQ(s.ok(), c.accepted) << c.key.size();
    if (s.ok()) {
      EXPECT_EQ(s->jwtSecret, c.key);
    } else {
      EXPECT_NE(s.error().message.find("JWT_SECRET is shorter than 32 bytes"), std::string::npos);
      EXPECT_NE(s.error().message.find("openssl rand -hex 32"), std::string::npos);
      EXPECT_EQ(s.error().message.find(c.key), std::string::npos) << "the key is in the message";
    }
  }
}

TEST(Settings, DefaultsAndTheTestOnlyReminderTimes) {
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}});
    auto s = ReadSettings();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->port, "8081");
    EXPECT_EQ(s->adminUsername, "admin");
    EXPECT_EQ(s->reminderPeriod, std::chrono::seconds(60));
    EXPECT_FALSE(s->reminderLease.has_value());
  }
  {
    Environment env({{"JWT_SECRET", k32},
                     {"ADMIN_PASSWORD", "pw"},
                     {"CRM_TEST_REMINDER_PERIOD_MS", "250"},
                     {"CRM_TEST_REMINDER_LEASE_MS", "1500"}});
    auto s = ReadSettings();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->reminderPeriod, std::chrono::milliseconds(250));
    EXPECT_EQ(s->reminderLease, std::chrono::milliseconds(1500));
  }
  for (const char* name : {"CRM_TEST_REMINDER_PERIOD_MS", "CRM_TEST_REMINDER_LEASE_MS"}) {
    for (const char* bad : {"0", "-1", "1.5", "250ms", " 250", "99999999999999999999999"}) {
      Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}, {name, bad}});
      auto s = ReadSettings();
      ASSERT_FALSE(s.ok()) << name << "=" << bad;
      EXPECT_NE(s.error().message.find(std::string(name) + " is not a positive number"), std::string::npos)
          << s.error().message;
    }
  }
}

TEST(Settings, TrustedProxies) {
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}});
    EXPECT_TRUE(ReadSettings()->trustedProxies.Empty());
  }
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}, {"TRUSTED_PROXIES", "10.0.0.5, 192.168.0.0/16"}});
    auto s = ReadSettings();
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->trustedProxies.ClientAddress("192.168.7.7", {"198.51.100.1"}), "198.51.100.1");
  }
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}, {"TRUSTED_PROXIES", "10.0.0.5, nginx"}});
    auto s = ReadSettings();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "TRUSTED_PROXIES: \"nginx\" is no address or network; the server does not start");
  }
}

// Monitoring: both off unless set; an access log format the server does not
// know stops the start rather than logging nothing.
TEST(Settings, MetricsTokenAndAccessLog) {
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}});
    auto s = ReadSettings();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->metricsToken, "");
    EXPECT_EQ(s->accessLog, Settings::AccessLog::Off);
  }
  struct Case {
    const char* value;
    std::optional<Settings::AccessLog> format;  // nothing: refused
  };
  const Case cases[] = {{"", Settings::AccessLog::Off},
                        {"text", Settings::AccessLog::Text},
                        {"json", Settings::AccessLog::Json},
                        {"JSON", std::nullopt},
                        {"on", std::nullopt}};
  for (const Case& c : cases) {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}, {"ACCESS_LOG", c.value}, {"METRICS_TOKEN", "m"}});
    auto s = ReadSettings();
    if (!c.format) {
      ASSERT_FALSE(s.ok()) << c.value;
      EXPECT_EQ(s.error().message,
                "ACCESS_LOG must be text or json, not \"" + std::string(c.value) + "\"; the server does not start");
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.value;
    EXPECT_EQ(s->accessLog, *c.format) << c.value;
    EXPECT_EQ(s->metricsToken, "m");
  }
}

}  // namespace
}  // namespace crm::server
