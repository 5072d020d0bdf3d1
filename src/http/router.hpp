#pragma once
// A path-pattern router whose routes name their method:
//
//   router.Handle("GET", "/api/customers", list);              // exact path
//   router.Handle("PUT", "/api/customers/{id}", update);       // item of a subtree
//   router.HandleAction("POST", "/api/customers/import", run); // fixed path inside it
//   router.Handle("*", "/static/", files);                     // whole subtree, any method
//
// Patterns:
//  - "/a/b" names one path exactly. That path belongs to its routes alone: a
//    method none of them takes gets 405 "Method not allowed" (no Allow header).
//  - "/a/" names a subtree (every path that begins with it); "/a/{id}" names
//    the items of that subtree: the first segment after "/a/", cut before a
//    '?' (which reaches the decoded path only when sent as %3F), is the
//    request's path value "id", and later segments are ignored. A path of the
//    subtree that no route takes (an unknown method, an empty id, the bare
//    prefix) gets 404 "404 page not found".
//  - An action is a fixed path inside an item subtree taken for its own method
//    only; with any other method that path is an ordinary item.
// A request reaches the exact pattern equal to its path, else the longest
// subtree its path begins with; the method "*" takes every method.
//
// Before matching, the decoded request path is cleaned (CleanRequestPath):
//  - when the cleaned path is no pattern but the cleaned path plus "/" is,
//    the reply is 301 to that path plus "/";
//  - otherwise, when cleaning changed the path, the reply is 301 to the
//    cleaned path;
// both keep the query, and no handler runs for them.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/handler.hpp"

namespace crm::http {

class Router {
 public:
  // Registers a handler for `method` ("*": every method) and `pattern` (which
  // must start with "/"). Registering the same method and pattern twice
  // replaces the earlier handler.
  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  // Registers a fixed path inside an item subtree for one method.
  void HandleAction(std::string_view method, std::string_view path, Handler handler);

  // Serves one request: redirects, the matched handler, 405 or 404.
  void Serve(Request& req, Response& res) const;
  void operator()(Request& req, Response& res) const { Serve(req, res); }

  // Whether some route takes this already clean path with this method.
  bool Routes(std::string_view method, std::string_view cleanPath) const;

 private:
  using Methods = std::map<std::string, Handler, std::less<>>;
  struct Subtree {
    std::string prefix;
    Methods whole;                                    // the subtree itself
    Methods items;                                    // "{prefix}{name}"
    std::string itemName;                             // the path value's name
    std::map<std::string, Methods, std::less<>> actions;  // rest -> methods
  };
  // The handler for a clean path and method, with the path value it sets;
  // nullptr and the status to answer when there is none (0: no route at all).
  struct Found {
    const Handler* handler = nullptr;
    std::string_view valueName;
    std::string_view value;
    int status = 0;
  };
  Found Find(std::string_view method, std::string_view cleanPath) const;
  Subtree& SubtreeFor(std::string_view prefix);

  std::unordered_map<std::string, Methods> exact_;
  std::vector<Subtree> subtrees_;  // longest prefix first
};

// Answers 301 with Location `location` + ("?" + query when the request had
// one); GET and HEAD also get a short HTML body pointing there.
void WriteRedirect(const Request& req, Response& res, std::string_view location);

}  // namespace crm::http
