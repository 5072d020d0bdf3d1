#pragma once
// A path-pattern router. A pattern ending in "/" names a subtree (every path
// that begins with it); any other pattern names one path exactly. A request
// reaches the exact pattern equal to its path, else the longest subtree
// pattern its path begins with.
//
// Before matching, the decoded request path is cleaned (CleanRequestPath):
//  - when the cleaned path is no pattern but the cleaned path plus "/" is,
//    the reply is 301 to that path plus "/";
//  - otherwise, when cleaning changed the path, the reply is 301 to the
//    cleaned path;
// both keep the query, and no handler runs for them.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler.hpp"

namespace crm::http {

class Router {
 public:
  // Registers a handler. Patterns must start with "/"; registering the same
  // pattern twice replaces the earlier handler.
  void Handle(std::string pattern, Handler handler);

  // Serves one request: redirects, the matched handler, or 404
  // "404 page not found" when nothing matches (no "/" pattern).
  void Serve(Request& req, Response& res) const;
  void operator()(Request& req, Response& res) const { Serve(req, res); }

  // The handler for an already clean path, or nullptr.
  const Handler* Match(std::string_view cleanPath) const;

 private:
  struct Subtree {
    std::string prefix;
    Handler handler;
  };
  std::unordered_map<std::string, Handler> exact_;  // every pattern, subtrees included
  std::vector<Subtree> subtrees_;                   // longest first
};

// Answers 301 with Location `location` + ("?" + query when the request had
// one); GET and HEAD also get a short HTML body pointing there.
void WriteRedirect(const Request& req, Response& res, std::string_view location);

}  // namespace crm::http
