#include "server/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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
                                           "TRUSTED_PROXIES", "SHUTDOWN_GRACE_SECONDS", "DATABASE_URL",
                                           "LOGIN_NAME_FAILURES", "MAX_CONNECTIONS_PER_CLIENT",
                                           "METRICS_TOKEN", "ACCESS_LOG"};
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

// The stop's grace period: a whole number of seconds, 0 (cut off at once) to an hour.
TEST(Settings, ShutdownGrace) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long long> seconds;  // nullopt: refused
  } cases[] = {
      {std::nullopt, 10}, {"", 10}, {"0", 0}, {"25", 25}, {"3600", 3600},
      {"3601", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt}, {"ten", std::nullopt}, {"5s", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values = {{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}};
    if (c.value) values["SHUTDOWN_GRACE_SECONDS"] = *c.value;
    Environment env(values);
    auto s = ReadSettings();
    ASSERT_EQ(s.ok(), c.seconds.has_value()) << c.value.value_or("(unset)");
    if (s.ok()) {
      EXPECT_EQ(s->shutdownGrace.count(), *c.seconds);
    } else {
      EXPECT_NE(s.error().message.find("SHUTDOWN_GRACE_SECONDS is not a whole number of seconds from 0 to 3600"),
                std::string::npos)
          << s.error().message;
    }
  }
}

TEST(Settings, LoginNameFailures) {
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}});
    EXPECT_EQ(ReadSettings()->loginNameFailures, 20);
  }
  {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}, {"LOGIN_NAME_FAILURES", "3"}});
    EXPECT_EQ(ReadSettings()->loginNameFailures, 3);
  }
  for (const char* bad : {"0", "-1", "x", "3 ", "99999999999"}) {
    Environment env({{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}, {"LOGIN_NAME_FAILURES", bad}});
    auto s = ReadSettings();
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message, "LOGIN_NAME_FAILURES is not a positive number; the server does not start") << bad;
  }
}

// Weak values start the server with a line each that names the setting, never its value.
TEST(Settings, WarningsForWeakSecrets) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string key, password;
    std::vector<std::string> starts;  // each warning's start, in order
  } cases[] = {
      {hex, "a-long-password", {}},
      {hex, "十个字符的中文密码呀", {}},  // ten characters, thirty bytes
      {k32, "a-long-password", {"warning: JWT_SECRET is made of only 1 different"}},
      {"aaaabbbbccccddddeeeeffffgggghhhh", "a-long-password", {}},
      {"aaaabbbbccccddddeeeeffffgggg\n\n\n\n", "a-long-password", {"warning: JWT_SECRET holds whitespace"}},
      {"aaaabbbbccccddddeeeeffffgggggggg", "a-long-password", {"warning: JWT_SECRET is made of only 7 different"}},
      {std::string(32, ' '), "tiny-pw", {"warning: JWT_SECRET is made of only 1", "warning: JWT_SECRET holds whitespace",
                                       "warning: ADMIN_PASSWORD is shorter than 10 characters"}},
      {hex + " ", "九个字符的中文密码", {"warning: JWT_SECRET holds whitespace",
                                      "warning: ADMIN_PASSWORD is shorter than 10 characters"}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.jwtSecret = c.key;
    s.adminPassword = c.password;
    const auto warnings = SettingsWarnings(s);
    ASSERT_EQ(warnings.size(), c.starts.size()) << c.key;
    for (size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i].rfind(c.starts[i], 0), 0u) << warnings[i];
      EXPECT_EQ(warnings[i].find(c.key), std::string::npos) << warnings[i];
      EXPECT_EQ(warnings[i].find(c.password), std::string::npos) << warnings[i];
    }
  }
}

TEST(Settings, ConnectionsPerClient) {
  struct Case {
    const char* value;  // nullptr: unset
    bool accepted;
    size_t limit;
  } cases[] = {
      {nullptr, true, 256}, {"", true, 256}, {"0", true, 0}, {"12", true, 12},
      {"-1", false, 0},     {"ten", false, 0}, {"12 ", false, 0}, {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values = {{"JWT_SECRET", k32}, {"ADMIN_PASSWORD", "pw"}};
    if (c.value != nullptr) values["MAX_CONNECTIONS_PER_CLIENT"] = c.value;
    Environment env(values);
    auto s = ReadSettings();
    const std::string what = c.value == nullptr ? "unset" : c.value;
    ASSERT_EQ(s.ok(), c.accepted) << what;
    if (s.ok()) {
      EXPECT_EQ(s->maxConnectionsPerClient, c.limit) << what;
    } else {
      EXPECT_EQ(s.error().message, "MAX_CONNECTIONS_PER_CLIENT is not a whole number; the server does not start");
    }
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

TEST(Settings, MaskUrlPassword) {
  struct Case {
    std::string url;
    std::string masked;
  } cases[] = {
      {"postgresql://crm:s3cret@db.example:5432/crm", "postgresql://crm:****@db.example:5432/crm"},
      {"postgresql://crm@db/crm", "postgresql://crm@db/crm"},
      {"postgresql://db/crm", "postgresql://db/crm"},
      {"postgresql://crm:p@ss:w@rd@db/crm", "postgresql://crm:****@db/crm"},
      {"postgresql://db/crm?sslmode=require&password=s3cret", "postgresql://db/crm?sslmode=require&password=****"},
      {"postgresql:///crm?password=s3cret&user=crm", "postgresql:///crm?password=****&user=crm"},
      {"host=db password=s3cret dbname=crm", "host=db password=**** dbname=crm"},
      {"postgresql://db/crm?oldpassword=x", "postgresql://db/crm?oldpassword=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.masked) << c.url;
}

// What `crm-server check` prints names every setting and never a secret.
TEST(Settings, DescribeSettingsMasksSecrets) {
  const std::string key = "signing-key-0123456789abcdef0123456789";
  Environment env({{"JWT_SECRET", key},
                   {"ADMIN_PASSWORD", "admin-pw-77"},
                   {"FEISHU_WEBHOOK_URL", "https://open.feishu.cn/open-apis/bot/v2/hook/tok-123"},
                   {"FEISHU_WEBHOOK_SECRET", "sign-secret-9"},
                   {"DATABASE_URL", "postgresql://crm:db-pw-5@db/crm"},
                   {"SHUTDOWN_GRACE_SECONDS", "30"}});
  auto s = ReadSettings();
  ASSERT_TRUE(s.ok()) << s.error().message;
  const std::string text = DescribeSettings(*s);
  for (const char* secret : {"signing-key", "admin-pw-77", "tok-123", "sign-secret-9", "db-pw-5"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shows in\n" << text;
  }
  for (const std::string& line : std::vector<std::string>{
           "PORT=8081\n", "JWT_SECRET=**** (" + std::to_string(key.size()) + " bytes)\n", "ADMIN_USERNAME=admin\n",
        "FEISHU_WEBHOOK_URL=https://open.feishu.cn/****\n", "DATABASE_URL=postgresql://crm:****@db/crm\n",
        "TRUSTED_PROXIES=(not set)\n", "SHUTDOWN_GRACE_SECONDS=30\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing from\n" << text;
  }
}

}  // namespace
}  // namespace crm::server
