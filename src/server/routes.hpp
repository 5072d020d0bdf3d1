#pragma once
// The route table, its method dispatchers and the cross-origin wrapper.
#include <memory>
#include <string>

#include "handlers/auth_handler.hpp"
#include "handlers/customer_handler.hpp"
#include "handlers/followup_handler.hpp"
#include "handlers/health_handler.hpp"
#include "handlers/reminder_status_handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace crm::server {

inline constexpr char kImportPath[] = "/api/customers/import";
// A workbook or CSV file of up to 256 MiB plus the multipart framing around it.
inline constexpr uint64_t kImportBodyLimit = (256ull << 20) + (1ull << 20);

// The API: login, customers, the customer-name list and follow-ups.
void RegisterApiRoutes(http::Router& router, std::shared_ptr<const handlers::AuthHandler> auth,
                       std::shared_ptr<const handlers::CustomerHandler> customers,
                       std::shared_ptr<const handlers::FollowUpHandler> followUps);

// The reminders' health.
void RegisterReminderRoutes(http::Router& router, std::shared_ptr<const handlers::ReminderStatusHandler> status);

// GET /healthz, outside the API and the front end.
void RegisterHealthRoute(http::Router& router, std::shared_ptr<const handlers::HealthHandler> health);

// The front end's files under /static/ and its index page for
// every other path.
void RegisterFrontendRoutes(http::Router& router, const std::string& staticDir);

// Sets the three cross-origin headers on every reply and answers OPTIONS at once.
http::Handler CrossOrigin(http::Handler next);

// Bodies on the paths that need no token (the login, the front end).
inline constexpr uint64_t kOpenBodyLimit = 64ull << 10;

// Uploads to the import are spooled to disk with a large limit; bodies on the
// paths that need no token are held in memory up to kOpenBodyLimit, every
// other body with the default limit.
http::BodyPolicy BodyPolicyFor(std::string_view method, std::string_view decodedPath);

}  // namespace crm::server
