#include "server/routes.hpp"

#include "http/static_files.hpp"
#include "models/user.hpp"
#include "server/api_description.hpp"
#include "util/error_codes.hpp"

namespace crm::server {

using http::Request;
using http::Response;

namespace {

// The policies a route can have.
const http::RoutePolicy kToken{true, {}};
const http::RoutePolicy kAdmin{true, {}, true};
const http::RoutePolicy kOpen{false, {kOpenBodyLimit, false}};
const http::RoutePolicy kUpload{true, {kImportBodyLimit, true}};

// A line that /api/openapi.json leaves out: the front end's files and page.
constexpr bool kOutsideApi = false;

// Binds a handler object's operation as a route handler.
template <class Object>
http::Handler Op(std::shared_ptr<const Object> object, void (Object::*operation)(Request&, Response&) const) {
  return [object = std::move(object), operation](Request& req, Response& res) { ((*object).*operation)(req, res); };
}

// An operation on one item, for a fixed path that also names an item.
http::Handler AsItem(std::string id, http::Handler operation) {
  return [id = std::move(id), operation = std::move(operation)](Request& req, Response& res) {
    req.SetPathValue("id", id);
    operation(req, res);
  };
}

// Resolves the caller before the handler runs, on the handler's worker
// (a store lookup has no place on an I/O thread), and holds admin routes to
// admins.
http::Handler Identified(std::shared_ptr<const handlers::Accounts> accounts, bool needsAdmin, http::Handler next) {
  return [accounts = std::move(accounts), needsAdmin, next = std::move(next)](Request& req, Response& res) {
    if (!accounts->Identify(req, res)) return;
    if (needsAdmin && req.role != models::kRoleAdmin) {
      http::WriteError(res, Error{"Forbidden", ErrorKind::Forbidden, codes::kForbidden});
      return;
    }
    next(req, res);
  };
}

void NotFound(Request&, Response& res) { http::WriteError(res, 404, "404 page not found"); }
void OtherMethod(Request&, Response& res) { http::WriteError(res, 405, "Method not allowed"); }

// The front end's pages run only the front end's own scripts and styles and
// are never framed by another site.
http::Handler FrontendPage(http::Handler serve) {
  return [serve = std::move(serve)](Request& req, Response& res) {
    res.headers.Set("Content-Security-Policy",
                    "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
                    "frame-ancestors 'none'");
    res.headers.Set("X-Frame-Options", "DENY");
    serve(req, res);
  };
}

// Sets the cross-origin headers; true when that answers the request (OPTIONS).
bool AnswerCrossOrigin(const Request& req, Response& res) {
  res.headers.Set("Access-Control-Allow-Origin", "*");
  res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (req.method != "OPTIONS") return false;
  http::WriteEmpty(res);
  return true;
}

// Cross-origin scripts may read an error reply's code, and every reply's
// request identifier (set by the HTTP server on every reply).
void ExposeErrorCode(Response& res) {
  res.headers.Set("Access-Control-Expose-Headers",
                  res.headers.Has("X-Error-Code") ? "X-Error-Code, X-Request-Id" : "X-Request-Id");
}

}  // namespace

std::vector<Route> RouteLines(const Endpoints& e) {
  using handlers::CustomerHandler;
  using handlers::FollowUpHandler;
  using handlers::HistoryHandler;
  const http::Handler login = Op(e.auth, &handlers::AuthHandler::Login);
  const http::Handler getCustomer = Op(e.customers, &CustomerHandler::GetCustomerByID);
  const http::Handler updateCustomer = Op(e.customers, &CustomerHandler::UpdateCustomer);
  const http::Handler deleteCustomer = Op(e.customers, &CustomerHandler::DeleteCustomer);
  const http::Handler getFollowUp = Op(e.followUps, &FollowUpHandler::GetFollowUpByID);
  const http::Handler updateFollowUp = Op(e.followUps, &FollowUpHandler::UpdateFollowUp);
  const http::Handler deleteFollowUp = Op(e.followUps, &FollowUpHandler::DeleteFollowUp);
  const http::Handler index = FrontendPage(http::ServeFile(e.staticDir + "/index.html"));
  using handlers::UserHandler;

  std::vector<Route> lines = {
      // The login answers every method itself (405 for all but POST).
      {"/api/login", kOpen, login},

      {"GET /api/customers", kToken, Op(e.customers, &CustomerHandler::GetCustomers)},
      {"POST /api/customers", kToken, Op(e.customers, &CustomerHandler::CreateCustomer)},
      {"GET /api/customers/{id}", kToken, getCustomer},
      {"PUT /api/customers/{id}", kToken, updateCustomer},
      {"DELETE /api/customers/{id}", kToken, deleteCustomer},
      {"POST /api/customers/import", kUpload, Op(e.customers, &CustomerHandler::ImportCustomers)},
      {"GET /api/customers/export", kToken, Op(e.customers, &CustomerHandler::ExportCustomers)},
      {"GET /api/customers/choices", kToken, Op(e.customers, &CustomerHandler::GetCustomerChoices)},
      {"GET /api/customers/list", kToken, Op(e.customers, &CustomerHandler::GetCustomerList)},

      // Bulk actions on customers and their undo.
      {"POST /api/customers/bulk", kToken, Op(e.bulk, &handlers::BulkHandler::Bulk)},
      {"POST /api/customers/bulk/{batch}/undo", kToken, Op(e.bulk, &handlers::BulkHandler::Undo)},

      // The record of imports and their undo.
      {"GET /api/imports", kToken, Op(e.imports, &handlers::ImportHistoryHandler::List)},
      {"POST /api/imports/{id}/undo", kToken, Op(e.imports, &handlers::ImportHistoryHandler::Undo)},

      {"GET /api/followups", kToken, Op(e.followUps, &FollowUpHandler::GetFollowUps)},
      {"POST /api/followups", kToken, Op(e.followUps, &FollowUpHandler::CreateFollowUp)},
      {"GET /api/followups/{id}", kToken, getFollowUp},
      {"PUT /api/followups/{id}", kToken, updateFollowUp},
      {"DELETE /api/followups/{id}", kToken, deleteFollowUp},
      {"GET /api/followups/export", kToken, Op(e.followUps, &FollowUpHandler::ExportFollowUps)},
      {"GET /api/followups/choices", kToken, Op(e.followUps, &FollowUpHandler::GetFollowUpChoices)},

      {"GET /api/customers/{id}/history", kToken, Op(e.history, &HistoryHandler::GetCustomerHistory)},
      // A customer's follow-ups, by identifier and by name.
      {"GET /api/customers/{id}/followups", kToken, Op(e.customers, &CustomerHandler::GetCustomerFollowUps)},
      {"GET /api/followups/{id}/history", kToken, Op(e.history, &HistoryHandler::GetFollowUpHistory)},
      {"GET /api/history", kAdmin, Op(e.history, &HistoryHandler::GetHistory)},
      {"POST /api/history/{id}/restore", kAdmin, Op(e.history, &HistoryHandler::RestoreFromHistory)},
      {"GET /api/users", kToken, Op(e.users, &UserHandler::ListUsers)},
      {"POST /api/users", kAdmin, Op(e.users, &UserHandler::CreateUser)},
      {"PUT /api/users/{username}", kAdmin, Op(e.users, &UserHandler::UpdateUser)},
      {"GET /api/me", kToken, Op(e.users, &UserHandler::GetMe)},
      {"PUT /api/me/password", kToken, Op(e.users, &UserHandler::ChangeMyPassword)},

      // The lists' saved views.
      {"GET /api/views", kToken, Op(e.views, &handlers::ViewHandler::ListViews)},
      {"POST /api/views", kToken, Op(e.views, &handlers::ViewHandler::CreateView)},
      {"PUT /api/views/{id}", kToken, Op(e.views, &handlers::ViewHandler::UpdateView)},
      {"DELETE /api/views/{id}", kToken, Op(e.views, &handlers::ViewHandler::DeleteView)},
      // The pipeline board: its stage list and its columns.
      {"GET /api/pipeline/stages", kToken, Op(e.pipeline, &handlers::PipelineHandler::GetStages)},
      {"PUT /api/pipeline/stages", kAdmin, Op(e.pipeline, &handlers::PipelineHandler::PutStages)},
      {"GET /api/pipeline", kToken, Op(e.pipeline, &handlers::PipelineHandler::GetPipeline)},

      {"GET /api/reminders/status", kToken, Op(e.reminderStatus, &handlers::ReminderStatusHandler::GetReminderStatus)},
      // Outside the API and the front end, for whatever watches the service.
      {"GET /healthz", kOpen, Op(e.health, &handlers::HealthHandler::Check)},

      // The front end: its files, and its one page for every path no other
      // line takes.
      {"/static/", kOpen, FrontendPage(http::ServeStaticDir(e.staticDir, "/static/")), kOutsideApi},
      {"/", kOpen, index, kOutsideApi},

      // The API's description (kept beside this table in openapi.json).
      {"GET /api/openapi.json", kOpen, ServeApiDescription()},
  };

  std::vector<Route> kept = {
      // --- Replies that clients rely on and that the lines above would not
      // give. Each is written out so that no reply falls out of the pattern
      // language by accident.

      // A path under "/api/" that no line above takes still needs a token,
      // and then gets the front end's page like any unknown path.
      {"/api/", kToken, index},
      // "/api" itself lies outside the API: the page, without a token and
      // without a redirect to "/api/".
      {"/api", kOpen, index},
      // The first routes answer their other methods 405 without an Allow
      // header.
      {"/api/customers", kToken, OtherMethod},
      {"/api/customers/list", kToken, OtherMethod},
      {"/api/followups", kToken, OtherMethod},
      {"/api/reminders/status", kToken, OtherMethod},
      {"/healthz", kOpen, OtherMethod},
      // "import" is an ordinary identifier for the by-identifier methods.
      {"GET /api/customers/import", kToken, AsItem("import", getCustomer)},
      {"PUT /api/customers/import", kToken, AsItem("import", updateCustomer)},
      {"DELETE /api/customers/import", kToken, AsItem("import", deleteCustomer)},
      {"/api/customers/import", kToken, NotFound},
      // So is "bulk", and a bulk undo's path answers its other methods as the
      // item of its first segment, as any longer path does.
      {"GET /api/customers/bulk", kToken, AsItem("bulk", getCustomer)},
      {"PUT /api/customers/bulk", kToken, AsItem("bulk", updateCustomer)},
      {"DELETE /api/customers/bulk", kToken, AsItem("bulk", deleteCustomer)},
      {"/api/customers/bulk", kToken, NotFound},
      {"GET /api/customers/bulk/{batch}/undo", kToken, AsItem("bulk", getCustomer)},
      {"PUT /api/customers/bulk/{batch}/undo", kToken, AsItem("bulk", updateCustomer)},
      {"DELETE /api/customers/bulk/{batch}/undo", kToken, AsItem("bulk", deleteCustomer)},
      {"/api/customers/bulk/{batch}/undo", kToken, NotFound},
      // An item's other methods, the bare collection path with "/" and an
      // empty identifier are not found rather than another method's.
      {"/api/customers/{id}", kToken, NotFound},
      {"/api/customers/", kToken, NotFound},
      {"/api/followups/{id}", kToken, NotFound},
      {"/api/followups/", kToken, NotFound},
      // A longer path names the item of its first segment:
      // "/api/customers/abc/def" and "/api/customers/abc/" are "abc".
      {"GET /api/customers/{id}/", kToken, getCustomer},
      {"PUT /api/customers/{id}/", kToken, updateCustomer},
      {"DELETE /api/customers/{id}/", kToken, deleteCustomer},
      {"/api/customers/{id}/", kToken, NotFound},
      {"GET /api/followups/{id}/", kToken, getFollowUp},
      {"PUT /api/followups/{id}/", kToken, updateFollowUp},
      {"DELETE /api/followups/{id}/", kToken, deleteFollowUp},
      {"/api/followups/{id}/", kToken, NotFound},
      // The history's paths answered their other methods as the lines above
      // do: a record's as its first segment's item, the rest as unknown
      // paths under "/api/".
      {"PUT /api/customers/{id}/history", kToken, updateCustomer},
      {"DELETE /api/customers/{id}/history", kToken, deleteCustomer},
      {"/api/customers/{id}/history", kToken, NotFound},
      {"PUT /api/followups/{id}/history", kToken, updateFollowUp},
      {"DELETE /api/followups/{id}/history", kToken, deleteFollowUp},
      {"/api/followups/{id}/history", kToken, NotFound},
      {"/api/history", kToken, index},
      {"/api/history/{id}/restore", kToken, index},
  };
  // Monitoring: the metrics, for whoever holds the metrics token (the handler
  // checks it; no login token). Without the token set there is no such route
  // and /metrics is an unknown path like any other. Prometheus's text, not
  // the API: the description leaves it out.
  if (e.metrics) {
    lines.push_back({"GET /metrics", kOpen, Op(e.metrics, &handlers::MetricsHandler::Scrape), kOutsideApi});
  }
  // They repeat the described operations' replies, or the front end's page:
  // the description leaves them out.
  for (Route& line : kept) {
    line.described = false;
    lines.push_back(std::move(line));
  }
  if (e.accounts) {
    for (Route& line : lines) {
      if (line.policy.needsToken) line.handler = Identified(e.accounts, line.policy.needsAdmin, std::move(line.handler));
    }
  }
  return lines;
}

std::shared_ptr<const http::Router> RouteTable(const std::vector<Route>& lines) {
  auto router = std::make_shared<http::Router>();
  for (const Route& line : lines) router->Handle(line.pattern, line.policy, line.handler);
  return router;
}

http::HeadScreen ScreenHeads(std::shared_ptr<const http::Router> routes, std::string key) {
  return [routes, check = middleware::TokenScreen(std::move(key), routes, kOpen.body)](
             Request& head, Response& res) -> std::optional<http::BodyPolicy> {
    std::optional<http::BodyPolicy> policy;
    if (!AnswerCrossOrigin(head, res)) policy = check(head, res);
    ExposeErrorCode(res);
    // A head answered here names its route for the metrics and the log, as
    // the router does for the rest.
    if (!policy) head.route = routes->PatternFor(head.path);
    return policy;
  };
}

http::Handler CrossOrigin(http::Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    if (!AnswerCrossOrigin(req, res)) next(req, res);
    ExposeErrorCode(res);
  };
}

}  // namespace crm::server
