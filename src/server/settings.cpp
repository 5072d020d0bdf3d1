#include "server/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace crm::server {
namespace {

std::string Env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string JoinWithAnd(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

// A test-only time in milliseconds: nullopt when unset; a problem noted when not a positive number.
std::optional<std::chrono::milliseconds> Milliseconds(const char* name, std::vector<std::string>& problems) {
  const std::string text = Env(name);
  if (text.empty()) return std::nullopt;
  long long ms = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (err != std::errc() || end != text.data() + text.size() || ms <= 0) {
    problems.push_back(std::string(name) + " is not a positive number of milliseconds");
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

Result<Settings> ReadSettings() {
  Settings s;
  s.port = Env("PORT", "8081");
  s.feishuWebhook = Env("FEISHU_WEBHOOK_URL");
  s.feishuSecret = Env("FEISHU_WEBHOOK_SECRET");
  s.jwtSecret = Env("JWT_SECRET");
  s.adminUsername = Env("ADMIN_USERNAME", "admin");
  s.adminPassword = Env("ADMIN_PASSWORD");
  s.databaseUrl = Env("DATABASE_URL");

  // Every problem goes into one line, so that one start shows them all.
  std::vector<std::string> missing;
  std::vector<std::string> problems;
  if (s.jwtSecret.empty()) missing.push_back("JWT_SECRET");
  if (s.adminPassword.empty()) missing.push_back("ADMIN_PASSWORD");
  if (!missing.empty()) {
    problems.push_back(JoinWithAnd(missing) + (missing.size() == 1 ? " is" : " are") + " not set");
  }
  const bool shortKey = !s.jwtSecret.empty() && s.jwtSecret.size() < kMinJwtSecretBytes;
  if (shortKey) {
    problems.push_back("JWT_SECRET is shorter than " + std::to_string(kMinJwtSecretBytes) + " bytes");
  }
  if (auto period = Milliseconds("CRM_TEST_REMINDER_PERIOD_MS", problems)) s.reminderPeriod = *period;
  s.reminderLease = Milliseconds("CRM_TEST_REMINDER_LEASE_MS", problems);
  if (auto proxies = http::TrustedProxies::Parse(Env("TRUSTED_PROXIES")); proxies) {
    s.trustedProxies = std::move(*proxies);
  } else {
    problems.push_back("TRUSTED_PROXIES: " + proxies.error().message);
  }
  // Monitoring.
  s.metricsToken = Env("METRICS_TOKEN");
  if (const std::string log = Env("ACCESS_LOG"); log == "text") {
    s.accessLog = Settings::AccessLog::Text;
  } else if (log == "json") {
    s.accessLog = Settings::AccessLog::Json;
  } else if (!log.empty()) {
    problems.push_back("ACCESS_LOG must be text or json, not \"" + log + "\"");
  }

  if (!problems.empty()) {
    std::string text = JoinWithAnd(problems) + "; the server does not start";
    if (!missing.empty()) text += " (./run creates crm.env with fresh values)";
    if (shortKey) text += " (make a key with: openssl rand -hex 32)";
    return Error{text};
  }
  return s;
}

}  // namespace crm::server
