#pragma once
// The service's settings, read from the environment once at start-up. An
// empty variable counts as unset.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "http/client_address.hpp"
#include "util/result.hpp"

namespace crm::server {

// A signing key shorter than this can be found by guessing offline from any
// one token (HS256 keys should carry at least the hash's 256 bits).
inline constexpr size_t kMinJwtSecretBytes = 32;

struct Settings {
  std::string port;           // PORT, "8081" when unset
  std::string feishuWebhook;  // FEISHU_WEBHOOK_URL, empty when unset
  std::string feishuSecret;   // FEISHU_WEBHOOK_SECRET, empty when unset
  std::string jwtSecret;      // JWT_SECRET, required, at least kMinJwtSecretBytes
  std::string adminUsername;  // ADMIN_USERNAME, "admin" when unset
  std::string adminPassword;  // ADMIN_PASSWORD, required
  // DATABASE_URL: a libpq connection URI; set, both record stores live in
  // that PostgreSQL database instead of ./data.
  std::string databaseUrl;
  // CRM_TEST_REMINDER_PERIOD_MS: for the integration tests only, which cannot
  // wait a minute for a reminder run; 60 s when unset.
  std::chrono::milliseconds reminderPeriod{60000};
  // CRM_TEST_REMINDER_LEASE_MS: for the integration tests only, which watch
  // another server take over the follow-up a killed one had claimed; unset,
  // a claim lasts as long as the longest post (reminders::ClaimLease).
  std::optional<std::chrono::milliseconds> reminderLease;
  // TRUSTED_PROXIES: addresses and networks of the proxies in front (comma
  // or space separated); a request through one of them is counted, for the
  // login throttle, under the client address its X-Forwarded-For gives.
  // Unset: nobody's X-Forwarded-For is believed.
  http::TrustedProxies trustedProxies;

  // Monitoring.
  // METRICS_TOKEN: the bearer token GET /metrics asks for; unset, there is
  // no /metrics route and no metrics are kept.
  std::string metricsToken;
  // ACCESS_LOG: "text" or "json" writes one line per request on standard
  // output; unset, requests are not logged.
  enum class AccessLog { Off, Text, Json };
  AccessLog accessLog = AccessLog::Off;
};

// Fails when JWT_SECRET or ADMIN_PASSWORD is unset or empty (there is no
// built-in key or password), when JWT_SECRET is shorter than
// kMinJwtSecretBytes, when a test-only reminder time is not a positive
// number, when ACCESS_LOG is neither "text" nor "json", or when
// TRUSTED_PROXIES holds something that is no address or network. The error
// text names the settings and never carries a secret's value.
Result<Settings> ReadSettings();

}  // namespace crm::server
