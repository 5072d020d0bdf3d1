#pragma once
// The service's settings, read from the environment once at start-up. An
// empty variable counts as unset.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/client_address.hpp"
#include "util/result.hpp"

namespace crm::server {

// A signing key shorter than this can be found by guessing offline from any
// one token (HS256 keys should carry at least the hash's 256 bits).
inline constexpr size_t kMinJwtSecretBytes = 32;

// Enough for an office of browsers behind one address (at the limit their
// idle connections make room for new ones), far below the descriptors a
// server has.
inline constexpr size_t kDefaultConnectionsPerClient = 256;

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
  // SHUTDOWN_GRACE_SECONDS: on SIGTERM or SIGINT, how long requests already
  // being served may take to finish before the process exits; 10 when unset.
  std::chrono::seconds shutdownGrace{10};
  // LOGIN_NAME_FAILURES: failed logins a user name has, from any addresses,
  // before each further try of that name waits (LoginLimits); 20 when unset.
  int loginNameFailures = 20;
  // MAX_CONNECTIONS_PER_CLIENT: connections at once from one peer address,
  // 0 for no limit; loopback peers and trusted proxies are never limited.
  size_t maxConnectionsPerClient = kDefaultConnectionsPerClient;

  // The database's limits (with DATABASE_URL).
  // DATABASE_STATEMENT_TIMEOUT_MS: the longest one statement may run before
  // the database cancels it (the request fails with 500); 30000 when unset,
  // 0 for no limit.
  std::chrono::milliseconds databaseStatementTimeout{30000};
  // DATABASE_POOL_WAIT_MS: the longest a request waits for a free database
  // connection before it is answered 503 with Retry-After; 10000 when unset,
  // 0 for no limit.
  std::chrono::milliseconds databasePoolWait{10000};
  // DATABASE_CONNECTIONS: the pool's size; 0 or unset, one per request
  // thread the server starts with and one for the reminders.
  size_t databaseConnections = 0;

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
// kMinJwtSecretBytes, when a test-only reminder time or LOGIN_NAME_FAILURES is
// not a positive number, when SHUTDOWN_GRACE_SECONDS is no whole number of
// seconds from 0 to 3600, when MAX_CONNECTIONS_PER_CLIENT is not a whole
// number, when ACCESS_LOG is neither "text" nor "json", or when
// TRUSTED_PROXIES holds something that is no address or network. The error
// text names the settings and never carries a secret's value.
Result<Settings> ReadSettings();

// What `crm-server check` prints: one "NAME=value" line per setting, in the
// order of the settings table, each secret masked (its length alone shown),
// the webhook's token and a database password hidden.
std::string DescribeSettings(const Settings& settings);

// The URL with the password of its user part and any "password=" parameter
// replaced by "****".
std::string MaskUrlPassword(const std::string& url);

// Settings that start the server but are weak, one line each, naming the
// setting and never its value: a JWT_SECRET of fewer than 8 different
// characters or holding whitespace (a key typed by hand, or pasted with its
// line break), an ADMIN_PASSWORD shorter than the accounts' minimum.
std::vector<std::string> SettingsWarnings(const Settings& settings);

}  // namespace crm::server
