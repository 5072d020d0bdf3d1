/*
 * Turns environment variables into one Settings value, and that value back into text an operator
 * can read. ReadSettings gathers problems in a vector that Milliseconds and Count also append to,
 * and it returns a Settings just when that vector stays empty. DescribeSettings and
 * SettingsWarnings take a Settings already filled in and check nothing that would stop the server.
 * Secrets pass through the masking helpers on their way into the description.
 */
#include "server/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "models/user.hpp"

namespace crm::server {
namespace {

// Copies the value out at once, since the buffer getenv returns can change when the environment
// does. Unset and empty both give the fallback, so callers need just one test, empty().
std::string Env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// Three parts give "a, b and c", two give "a and b", one stands alone and none gives the empty
// text.
std::string JoinWithAnd(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before a part: with three parts, i = 1 adds ", " and i = 2, the last,
    // adds " and ".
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
  // from_chars stops without an error at the first character that does not fit, so the end check
  // is what refuses "500ms". A number too large for long long comes back as an error.
  if (err != std::errc() || end != text.data() + text.size() || ms <= 0) {
    problems.push_back(std::string(name) + " is not a positive number of milliseconds");
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

// A grace longer than an hour is a typo; the service manager would give up first anyway.
constexpr long long kMaxShutdownGrace = 3600;

// A 32-byte secret reads "**** (32 bytes)". The length counts bytes, the same measure that
// kMinJwtSecretBytes is compared with.
std::string Masked(const std::string& secret) {
  if (secret.empty()) return "(not set)";
  return "**** (" + std::to_string(secret.size()) + " bytes)";
}

std::string OrNone(const std::string& value) { return value.empty() ? "(not set)" : value; }

// The webhook's path is its token: only the scheme and host are shown.
std::string MaskWebhook(const std::string& url) {
  if (url.empty()) return "(not set)";
  const size_t scheme = url.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', host);
  if (path == std::string::npos) return url;
  return url.substr(0, path) + "/****";
}

// A count: `fallback` when unset; a problem noted when not a whole number.
size_t Count(const char* name, size_t fallback, std::vector<std::string>& problems) {
  const std::string text = Env(name);
  if (text.empty()) return fallback;
  size_t n = 0;
  // Parsing into an unsigned type takes no minus sign, so "-1" is refused instead of wrapping to a
  // huge count. Zero passes; what it means is up to the setting.
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size()) {
    problems.push_back(std::string(name) + " is not a whole number");
    return fallback;
  }
  return n;
}

}  // namespace

std::string MaskUrlPassword(const std::string& url) {
  std::string out = url;
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    // The user part can only stand before the first '/', '?' or '#', so an '@' in the path or
    // query is not mistaken for its end.
    const size_t end = out.find_first_of("/?#", start);
    // The last '@' in that range ends the user part, so a password that itself holds an '@' is
    // replaced whole.
    const size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "****");
    }
  }
  // Connection parameters may carry it too: "?password=..." or "password=..." in a key=value string.
  for (size_t at = out.find("password="); at != std::string::npos; at = out.find("password=", at + 1)) {
    // A match counts at the start of the text or right after '?', '&' or a space, where a
    // parameter name begins. The tail of a longer name is passed over.
    if (at > 0 && out[at - 1] != '?' && out[at - 1] != '&' && out[at - 1] != ' ') continue;
    // 9 is the length of "password=".
    const size_t value = at + 9;
    const size_t end = out.find_first_of("& ", value);
    // The value runs to the next '&' or space, or to the end of the text. The replacement may
    // change the length of the text, but only behind `at`, so the search can go on from at + 1.
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, "****");
  }
  return out;
}

std::string DescribeSettings(const Settings& s) {
  std::string out;
  auto line = [&](const char* name, const std::string& value) { out += std::string(name) + "=" + value + "\n"; };
  line("PORT", s.port);
  line("FEISHU_WEBHOOK_URL", MaskWebhook(s.feishuWebhook));
  line("FEISHU_WEBHOOK_SECRET", Masked(s.feishuSecret));
  line("JWT_SECRET", Masked(s.jwtSecret));
  line("ADMIN_USERNAME", s.adminUsername);
  line("ADMIN_PASSWORD", Masked(s.adminPassword));
  line("DATABASE_URL", s.databaseUrl.empty() ? "(not set: the data files in ./data)" : MaskUrlPassword(s.databaseUrl));
  // Settings keeps the proxies in parsed form only, so the text shown is read from the environment
  // again.
  line("TRUSTED_PROXIES", OrNone(Env("TRUSTED_PROXIES")));
  line("SHUTDOWN_GRACE_SECONDS", std::to_string(s.shutdownGrace.count()));
  line("LOGIN_NAME_FAILURES", std::to_string(s.loginNameFailures));
  line("MAX_CONNECTIONS_PER_CLIENT", std::to_string(s.maxConnectionsPerClient));
  line("DATABASE_STATEMENT_TIMEOUT_MS", std::to_string(s.databaseStatementTimeout.count()));
  line("DATABASE_POOL_WAIT_MS", std::to_string(s.databasePoolWait.count()));
  // An explicit 0 and an unset variable are the same value here, and both are shown as automatic.
  line("DATABASE_CONNECTIONS", s.databaseConnections == 0 ? "(not set: automatic)" : std::to_string(s.databaseConnections));
  line("METRICS_TOKEN", Masked(s.metricsToken));
  line("ACCESS_LOG", s.accessLog == Settings::AccessLog::Text   ? "text"
                     : s.accessLog == Settings::AccessLog::Json ? "json"
                                                                : "(not set)");
  return out;
}

// A setting that is unset keeps its default from the struct or the fallback given here. A refused
// value never reaches the caller, because its problem makes the whole read fail.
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
    // Both names missing make one problem: "JWT_SECRET and ADMIN_PASSWORD are not set".
    problems.push_back(JoinWithAnd(missing) + (missing.size() == 1 ? " is" : " are") + " not set");
  }
  // An empty key is already reported as missing, so it must not count as short too.
  const bool shortKey = !s.jwtSecret.empty() && s.jwtSecret.size() < kMinJwtSecretBytes;
  if (shortKey) {
    problems.push_back("JWT_SECRET is shorter than " + std::to_string(kMinJwtSecretBytes) + " bytes");
  }
  if (auto period = Milliseconds("CRM_TEST_REMINDER_PERIOD_MS", problems)) s.reminderPeriod = *period;
  // Unlike the period, the lease has no default to keep, so nullopt is stored as it comes.
  s.reminderLease = Milliseconds("CRM_TEST_REMINDER_LEASE_MS", problems);
  // The text is named in the if statement so that it lives as long as the pointers from_chars
  // takes into it. Parsing into an int makes a number beyond its range an error.
  if (const std::string text = Env("LOGIN_NAME_FAILURES"); !text.empty()) {
    int n = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (err != std::errc() || end != text.data() + text.size() || n <= 0) {
      problems.push_back("LOGIN_NAME_FAILURES is not a positive number");
    } else {
      s.loginNameFailures = n;
    }
  }
  if (auto proxies = http::TrustedProxies::Parse(Env("TRUSTED_PROXIES")); proxies) {
    s.trustedProxies = std::move(*proxies);
  } else {
    problems.push_back("TRUSTED_PROXIES: " + proxies.error().message);
  }
  if (const std::string grace = Env("SHUTDOWN_GRACE_SECONDS"); !grace.empty()) {
    long long seconds = -1;
    const auto [end, err] = std::from_chars(grace.data(), grace.data() + grace.size(), seconds);
    // Zero is allowed here, unlike for LOGIN_NAME_FAILURES. 3600 passes and 3601 is refused.
    if (err != std::errc() || end != grace.data() + grace.size() || seconds < 0 || seconds > kMaxShutdownGrace) {
      problems.push_back("SHUTDOWN_GRACE_SECONDS is not a whole number of seconds from 0 to " +
                         std::to_string(kMaxShutdownGrace));
    } else {
      s.shutdownGrace = std::chrono::seconds(seconds);
    }
  }
  s.maxConnectionsPerClient = Count("MAX_CONNECTIONS_PER_CLIENT", kDefaultConnectionsPerClient, problems);
  // The database's limits.
  s.databaseStatementTimeout = std::chrono::milliseconds(
      Count("DATABASE_STATEMENT_TIMEOUT_MS", static_cast<size_t>(s.databaseStatementTimeout.count()), problems));
  s.databasePoolWait =
      std::chrono::milliseconds(Count("DATABASE_POOL_WAIT_MS", static_cast<size_t>(s.databasePoolWait.count()), problems));
  s.databaseConnections = Count("DATABASE_CONNECTIONS", 0, problems);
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
    // Both hints can appear together, when the password is missing and the key is short.
    if (!missing.empty()) text += " (./run creates crm.env with fresh values)";
    if (shortKey) text += " (make a key with: openssl rand -hex 32)";
    return Error{text};
  }
  return s;
}

// Nothing here stops a start. An empty key would be reported as having 0 different characters, so
// call this after ReadSettings has succeeded.
std::vector<std::string> SettingsWarnings(const Settings& settings) {
  std::vector<std::string> warnings;
  bool seen[256] = {};
  size_t distinct = 0;
  bool whitespace = false;
  for (char c : settings.jwtSecret) {
    // A plain char may be signed, and a byte from 0x80 up would then give a negative index.
    const auto b = static_cast<unsigned char>(c);
    if (!seen[b]) ++distinct;
    seen[b] = true;
    whitespace = whitespace || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  // Catches what the length check lets through: 32 times the same letter is long enough but has 1
  // different character.
  if (distinct < 8) {
    warnings.push_back("warning: JWT_SECRET is made of only " + std::to_string(distinct) +
                       " different characters; a random key is safer (openssl rand -hex 32)");
  }
  if (whitespace) {
    warnings.push_back("warning: JWT_SECRET holds whitespace (a line break pasted with it?); a random key is safer "
                       "(openssl rand -hex 32)");
  }
  size_t characters = 0;
  // Counts UTF-8 characters by leaving out continuation bytes, those of the form 10xxxxxx. "é" is
  // the bytes C3 A9; A9 & C0 is 80, so just the first byte counts.
  for (char c : settings.adminPassword) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (characters < models::kMinPasswordLength) {
    warnings.push_back("warning: ADMIN_PASSWORD is shorter than " + std::to_string(models::kMinPasswordLength) +
                       " characters, the least the team's accounts may have");
  }
  return warnings;
}

}  // namespace crm::server
