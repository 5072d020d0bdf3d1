#pragma once
// The route table, its policies and the cross-origin wrapper.
#include <memory>
#include <string>
#include <vector>

#include "handlers/auth_handler.hpp"
#include "handlers/bulk_handler.hpp"
#include "handlers/import_history_handler.hpp"
#include "handlers/customer_handler.hpp"
#include "handlers/followup_handler.hpp"
#include "handlers/health_handler.hpp"
#include "handlers/history_handler.hpp"
#include "handlers/metrics_handler.hpp"
#include "handlers/pipeline_handler.hpp"
#include "handlers/reminder_status_handler.hpp"
#include "handlers/user_handler.hpp"
#include "handlers/view_handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "middleware/auth_middleware.hpp"

namespace crm::server {

// A workbook or CSV file of up to 256 MiB plus the multipart framing around it.
inline constexpr uint64_t kImportBodyLimit = (256ull << 20) + (1ull << 20);
// Bodies anyone may send without a token (the login's two fields; pages that
// read no body), and bodies on paths no route takes.
inline constexpr uint64_t kOpenBodyLimit = 64ull << 10;

// What the routes call.
struct Endpoints {
  std::shared_ptr<const handlers::AuthHandler> auth;
  std::shared_ptr<const handlers::CustomerHandler> customers;
  std::shared_ptr<const handlers::BulkHandler> bulk;  // bulk actions on customers
  // The record of imports and their undo.
  std::shared_ptr<const handlers::ImportHistoryHandler> imports;
  std::shared_ptr<const handlers::FollowUpHandler> followUps;
  std::shared_ptr<const handlers::ReminderStatusHandler> reminderStatus;
  std::shared_ptr<const handlers::HealthHandler> health;
  std::shared_ptr<const handlers::HistoryHandler> history;
  std::shared_ptr<const handlers::UserHandler> users;
  std::shared_ptr<const handlers::ViewHandler> views;  // the lists' saved views
  std::shared_ptr<const handlers::PipelineHandler> pipeline;  // the board
  // Who calls: every route that needs a token first resolves its caller
  // here (and refuses disabled accounts); unset, callers are not resolved.
  std::shared_ptr<const handlers::Accounts> accounts;
  std::string staticDir;  // the front end's files
  // Monitoring: GET /metrics, only when set (METRICS_TOKEN).
  std::shared_ptr<const handlers::MetricsHandler> metrics;
};

// One line of the table: "[METHOD ]PATH" as http::Router reads it, whether a
// token (and the admin role) is needed and how the body is taken in, and the handler.
struct Route {
  std::string pattern;
  http::RoutePolicy policy;
  http::Handler handler;
  // Whether /api/openapi.json describes the line: every operation a client
  // calls. The front end's files and the lines that only keep older replies
  // of other methods and paths say false.
  bool described = true;
};

// Every route the server answers.
std::vector<Route> RouteLines(const Endpoints& endpoints);

// The table as a router.
std::shared_ptr<const http::Router> RouteTable(const std::vector<Route>& lines);

// The screen of every request head: the cross-origin wrapper around the
// token check of the route the request reaches.
http::HeadScreen ScreenHeads(std::shared_ptr<const http::Router> routes, std::string key);

// Sets the three cross-origin headers on every reply and answers OPTIONS at
// once; cross-origin scripts may read X-Request-Id (and X-Error-Code).
http::Handler CrossOrigin(http::Handler next);

}  // namespace crm::server
