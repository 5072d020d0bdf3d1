#pragma once
// The service's settings, read from the environment once at start-up. An
// empty variable counts as unset.
#include <string>

#include "util/result.hpp"

namespace crm::server {

struct Settings {
  std::string port;           // PORT, "8081" when unset
  std::string feishuWebhook;  // FEISHU_WEBHOOK_URL, empty when unset
  std::string feishuSecret;   // FEISHU_WEBHOOK_SECRET, empty when unset
  std::string jwtSecret;      // JWT_SECRET, required
  std::string adminUsername;  // ADMIN_USERNAME, "admin" when unset
  std::string adminPassword;  // ADMIN_PASSWORD, required
};

// Fails when JWT_SECRET or ADMIN_PASSWORD is unset or empty: there is no
// built-in key or password. The error text names the missing settings and
// never carries a secret's value.
Result<Settings> ReadSettings();

}  // namespace crm::server
