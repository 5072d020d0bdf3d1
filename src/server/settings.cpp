#include "server/settings.hpp"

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

}  // namespace

Result<Settings> ReadSettings() {
  Settings s;
  s.port = Env("PORT", "8081");
  s.feishuWebhook = Env("FEISHU_WEBHOOK_URL");
  s.feishuSecret = Env("FEISHU_WEBHOOK_SECRET");
  s.jwtSecret = Env("JWT_SECRET");
  s.adminUsername = Env("ADMIN_USERNAME", "admin");
  s.adminPassword = Env("ADMIN_PASSWORD");

  std::vector<std::string_view> missing;
  if (s.jwtSecret.empty()) missing.push_back("JWT_SECRET");
  if (s.adminPassword.empty()) missing.push_back("ADMIN_PASSWORD");
  if (!missing.empty()) {
    std::string names(missing[0]);
    if (missing.size() == 2) names += " and " + std::string(missing[1]);
    const bool one = missing.size() == 1;
    return Error{names + (one ? " is" : " are") + " not set; the server does not start without " +
                 (one ? "it" : "them") + " (./run creates crm.env with fresh values)"};
  }
  return s;
}

}  // namespace crm::server
