#pragma once
// A router whose routes are written like Go's ServeMux patterns, each with
// the policy the request must meet before its handler runs:
//
//   router.Handle("GET /api/customers", policy, list);        // one path, one method
//   router.Handle("PUT /api/customers/{id}", policy, update);  // "{id}": one segment
//   router.Handle("/static/", policy, files);                 // a subtree, every method
//
// Patterns, "[METHOD ]PATH":
//  - no method: every method; methods are compared exactly ("get" is no GET,
//    and, unlike Go, HEAD is no GET);
//  - a literal segment matches itself; "{name}" matches one non-empty segment
//    and sets the path value `name`; its value ends before a '?' (which
//    reaches the decoded path only when sent as %3F), and a segment empty
//    before it is no match;
//  - a trailing "/" matches the subtree below it (every longer path);
//    "{name...}" as the last segment does the same and sets `name` to the
//    rest; "{$}" as the last segment matches the path ending in "/" alone.
// A request path reaches the most specific pattern that matches it (the one
// whose paths are a subset of every other's). Only then the method chooses
// among that pattern's routes: the route of the method, else the pattern's
// route without a method, else 405 "Method not allowed" with an Allow header
// naming the pattern's methods. A path no pattern matches gets 404
// "404 page not found". So a method never sends a path to a less specific
// pattern: a fixed path is never an item of another method by accident.
// Two patterns that overlap with neither more specific are refused when the
// second is added, as is a method and pattern added twice.
//
// Before matching, the decoded request path is cleaned (CleanRequestPath):
//  - when the cleaned path has no exact match (a subtree that matches it
//    below its root is none) but the cleaned path plus "/" has, the reply is
//    301 to that path plus "/";
//  - otherwise, when cleaning changed the path, the reply is 301 to the
//    cleaned path;
// both keep the query, and no handler runs for them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"
#include "http/route_policy.hpp"

namespace crm::http {

class Router {
 public:
  // Adds one route. Throws std::invalid_argument for a malformed pattern, a
  // method and pattern added twice, and a pattern that conflicts with one
  // added before.
  void Handle(std::string_view pattern, RoutePolicy policy, Handler handler);
  void Handle(std::string_view pattern, Handler handler) { Handle(pattern, RoutePolicy{}, std::move(handler)); }

  // Serves one request: redirects, the matched handler, 405 or 404.
  void Serve(Request& req, Response& res) const;
  void operator()(Request& req, Response& res) const { Serve(req, res); }

  // The policy of the route that a request reaches with `method` and its
  // decoded path as it arrived (before cleaning; an unclean path is matched
  // segment by segment like any other). For a pattern whose routes take
  // other methods only, a token is needed when any of them needs one, and
  // the body policy is the default. Nothing when no pattern matches.
  std::optional<RoutePolicy> PolicyFor(std::string_view method, std::string_view decodedPath) const;

  // The path pattern of the most specific entry matching `decodedPath`;
  // empty when none does.
  std::string_view PatternFor(std::string_view decodedPath) const;

  // Whether some route takes this already clean path with this method.
  bool Routes(std::string_view method, std::string_view cleanPath) const;

 private:
  enum class SegmentKind { Literal, Wildcard, Rest };  // in order of specificity
  struct Segment {
    SegmentKind kind;
    std::string text;  // the literal, or the path value's name
  };
  struct Route {
    std::string method;  // empty: every method
    RoutePolicy policy;
    Handler handler;
  };
  // One path pattern and the routes written with it.
  struct Entry {
    std::string path;
    std::vector<Segment> segments;
    std::vector<Route> routes;
  };
  enum class Fit { None, Exact, Below };  // Below: a subtree, below its root

  static Fit Matches(const Entry& entry, std::string_view path, Request* values);
  static const Route* RouteFor(const Entry& entry, std::string_view method);
  // The most specific entry matching `path`, and how it matches.
  const Entry* Find(std::string_view path, Fit* fit = nullptr) const;

  std::vector<Entry> entries_;  // the more specific before the less
};

// Answers 301 with Location `location` + ("?" + query when the request had
// one); GET and HEAD also get a short HTML body pointing there.
void WriteRedirect(const Request& req, Response& res, std::string_view location);

}  // namespace crm::http
