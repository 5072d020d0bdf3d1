#include "server/routes.hpp"

#include "http/static_files.hpp"
#include "middleware/auth_middleware.hpp"

namespace crm::server {

using http::Request;
using http::Response;

void RegisterApiRoutes(http::Router& router, std::shared_ptr<const handlers::AuthHandler> auth,
                       std::shared_ptr<const handlers::CustomerHandler> customers,
                       std::shared_ptr<const handlers::FollowUpHandler> followUps) {
  // Binds a handler object's operation as a route handler.
  auto op = [](auto object, auto operation) {
    return [object, operation](Request& req, Response& res) { ((*object).*operation)(req, res); };
  };
  using handlers::AuthHandler;
  using handlers::CustomerHandler;
  using handlers::FollowUpHandler;

  // The login answers every method itself (405 for all but POST).
  router.Handle("*", "/api/login", op(auth, &AuthHandler::Login));

  router.Handle("GET", "/api/customers", op(customers, &CustomerHandler::GetCustomers));
  router.Handle("POST", "/api/customers", op(customers, &CustomerHandler::CreateCustomer));
  router.HandleAction("POST", kImportPath, op(customers, &CustomerHandler::ImportCustomers));
  router.HandleAction("GET", "/api/customers/export", op(customers, &CustomerHandler::ExportCustomers));
  router.Handle("GET", "/api/customers/{id}", op(customers, &CustomerHandler::GetCustomerByID));
  router.Handle("PUT", "/api/customers/{id}", op(customers, &CustomerHandler::UpdateCustomer));
  router.Handle("DELETE", "/api/customers/{id}", op(customers, &CustomerHandler::DeleteCustomer));
  // An exact path of its own, so it is no customer identifier for any method.
  router.Handle("GET", "/api/customers/list", op(customers, &CustomerHandler::GetCustomerList));
  router.HandleAction("GET", "/api/customers/choices", op(customers, &CustomerHandler::GetCustomerChoices));

  router.Handle("GET", "/api/followups", op(followUps, &FollowUpHandler::GetFollowUps));
  router.Handle("POST", "/api/followups", op(followUps, &FollowUpHandler::CreateFollowUp));
  router.HandleAction("GET", "/api/followups/export", op(followUps, &FollowUpHandler::ExportFollowUps));
  router.HandleAction("GET", "/api/followups/choices", op(followUps, &FollowUpHandler::GetFollowUpChoices));
  router.Handle("GET", "/api/followups/{id}", op(followUps, &FollowUpHandler::GetFollowUpByID));
  router.Handle("PUT", "/api/followups/{id}", op(followUps, &FollowUpHandler::UpdateFollowUp));
  router.Handle("DELETE", "/api/followups/{id}", op(followUps, &FollowUpHandler::DeleteFollowUp));
}

void RegisterReminderRoutes(http::Router& router, std::shared_ptr<const reminders::ReminderStatusHandler> status) {
  router.Handle("GET", "/api/reminders/status",
                [status](Request& req, Response& res) { status->GetReminderStatus(req, res); });
}

void RegisterHealthRoute(http::Router& router, std::shared_ptr<const handlers::HealthHandler> health) {
  router.Handle("GET", "/healthz", [health](Request& req, Response& res) { health->Check(req, res); });
}

namespace {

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

}  // namespace

void RegisterFrontendRoutes(http::Router& router, const std::string& staticDir) {
  router.Handle("*", "/static/", FrontendPage(http::ServeStaticDir(staticDir, "/static/")));
  router.Handle("*", "/", FrontendPage(http::ServeFile(staticDir + "/index.html")));
}

http::Handler CrossOrigin(http::Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    res.headers.Set("Access-Control-Allow-Origin", "*");
    res.headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.headers.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (req.method == "OPTIONS") {
      http::WriteEmpty(res);
      return;
    }
    next(req, res);
    if (res.headers.Has("X-Error-Code")) res.headers.Set("Access-Control-Expose-Headers", "X-Error-Code");
  };
}

http::BodyPolicy BodyPolicyFor(std::string_view method, std::string_view decodedPath) {
  http::BodyPolicy policy;
  if (method == "POST" && decodedPath == kImportPath) {
    policy.limit = kImportBodyLimit;
    policy.spool = true;
  } else if (middleware::PassesWithoutToken(decodedPath)) {
    // Anyone may send these: the login's two fields, and pages that read no body.
    policy.limit = kOpenBodyLimit;
  }
  return policy;
}

}  // namespace crm::server
