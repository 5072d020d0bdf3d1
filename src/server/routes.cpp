#include "server/routes.hpp"

#include "http/static_files.hpp"
#include "middleware/auth_middleware.hpp"

namespace crm::server {
namespace {

using http::Request;
using http::Response;

void MethodNotAllowed(Response& res) { http::WriteError(res, 405, "Method not allowed"); }
void NotFound(Response& res) { http::WriteError(res, 404, "404 page not found"); }

// The identifier part of an item path: the rest after the prefix, cut before
// a '?' (which reaches the decoded path only when sent as %3F).
std::string_view ItemRest(std::string_view path, std::string_view prefix) {
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return {};
  std::string_view rest = path.substr(prefix.size());
  return rest.substr(0, rest.find('?'));
}

template <class H>
struct ItemOperations {
  void (H::*get)(Request&, Response&) const;
  void (H::*put)(Request&, Response&) const;
  void (H::*del)(Request&, Response&) const;
};

template <class H>
bool DispatchItem(const H& handler, const ItemOperations<H>& ops, std::string_view prefix,
                  Request& req, Response& res) {
  if (ItemRest(req.path, prefix).empty()) return false;
  if (req.method == "GET") return (handler.*ops.get)(req, res), true;
  if (req.method == "PUT") return (handler.*ops.put)(req, res), true;
  if (req.method == "DELETE") return (handler.*ops.del)(req, res), true;
  return false;
}

}  // namespace

void RegisterApiRoutes(http::Router& router, std::shared_ptr<const handlers::AuthHandler> auth,
                       std::shared_ptr<const handlers::CustomerHandler> customers,
                       std::shared_ptr<const handlers::FollowUpHandler> followUps) {
  using handlers::CustomerHandler;
  using handlers::FollowUpHandler;

  router.Handle("/api/login", [auth](Request& req, Response& res) { auth->Login(req, res); });

  router.Handle("/api/customers", [customers](Request& req, Response& res) {
    if (req.method == "GET") return customers->GetCustomers(req, res);
    if (req.method == "POST") return customers->CreateCustomer(req, res);
    MethodNotAllowed(res);
  });

  router.Handle("/api/customers/", [customers](Request& req, Response& res) {
    if (req.path == kImportPath && req.method == "POST") return customers->ImportCustomers(req, res);
    static const ItemOperations<CustomerHandler> ops{&CustomerHandler::GetCustomerByID,
                                                     &CustomerHandler::UpdateCustomer,
                                                     &CustomerHandler::DeleteCustomer};
    if (!DispatchItem(*customers, ops, "/api/customers/", req, res)) NotFound(res);
  });

  router.Handle("/api/followups", [followUps](Request& req, Response& res) {
    if (req.method == "GET") return followUps->GetFollowUps(req, res);
    if (req.method == "POST") return followUps->CreateFollowUp(req, res);
    MethodNotAllowed(res);
  });

  router.Handle("/api/followups/", [followUps](Request& req, Response& res) {
    static const ItemOperations<FollowUpHandler> ops{&FollowUpHandler::GetFollowUpByID,
                                                     &FollowUpHandler::UpdateFollowUp,
                                                     &FollowUpHandler::DeleteFollowUp};
    if (!DispatchItem(*followUps, ops, "/api/followups/", req, res)) NotFound(res);
  });

  router.Handle("/api/customers/list", [followUps](Request& req, Response& res) {
    if (req.method == "GET") return followUps->GetCustomerList(req, res);
    MethodNotAllowed(res);
  });
}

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

void RegisterFrontendRoutes(http::Router& router, const std::string& staticDir) {
  router.Handle("/static/", FrontendPage(http::ServeStaticDir(staticDir, "/static/")));
  router.Handle("/", FrontendPage(http::ServeFile(staticDir + "/index.html")));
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
