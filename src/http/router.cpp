/*
 * Keeps a table of path patterns sorted so that the first match is the most specific, and serves
 * requests from it. Handle parses a pattern into segments, checks it against the entries already
 * there and files the route under its path. Lookups go through Find, which picks the entry by path
 * alone, and then RouteFor, which picks the route by method. Nothing here locks the table, so
 * routes must be added before requests are served on several threads.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "http/html.hpp"
#include "http/response.hpp"
#include "http/url.hpp"

namespace crm::http {
namespace {

[[noreturn]] void Refuse(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("route pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

}  // namespace

void Router::Handle(std::string_view pattern, RoutePolicy policy, Handler handler) {
  const size_t space = pattern.find(' ');
  const std::string_view method = space == std::string_view::npos ? std::string_view() : pattern.substr(0, space);
  const std::string_view path = space == std::string_view::npos ? pattern : pattern.substr(space + 1);
  if (path.empty() || path[0] != '/') Refuse(pattern, "the path must start with \"/\"");

  Entry entry{std::string(path), {}, {}};
  // Starts after the leading slash. "/a/{id}" becomes the literal "a" and the wildcard "id"; "/"
  // alone becomes one unnamed Rest, which matches every path.
  for (size_t pos = 1;;) {
    const size_t slash = path.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string_view text = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (last && text.empty()) {
      entry.segments.push_back({SegmentKind::Rest, ""});  // a trailing "/": the subtree
    } else if (text == "{$}") {
      if (!last) Refuse(pattern, "{$} ends a pattern");
      // An empty literal equals the empty text after a final slash, so "/a/{$}" matches "/a/" but
      // neither "/a" nor "/a/b".
      entry.segments.push_back({SegmentKind::Literal, ""});
    } else if (text.starts_with('{')) {
      std::string_view name = text.substr(1, text.size() - 1);
      if (!name.ends_with('}')) Refuse(pattern, "a wildcard is a whole segment");
      name.remove_suffix(1);
      const bool rest = name.ends_with("...");
      if (rest) name.remove_suffix(3);
      if (rest && !last) Refuse(pattern, "a {name...} wildcard ends a pattern");
      // The three dots of a rest wildcard are gone by now, so a dot still here, as in "{a..}", is
      // an error.
      if (name.empty() || name.find_first_of("{}.") != std::string_view::npos) Refuse(pattern, "bad wildcard name");
      for (const Segment& s : entry.segments) {
        if (s.kind != SegmentKind::Literal && s.text == name) Refuse(pattern, "a wildcard name used twice");
      }
      entry.segments.push_back({rest ? SegmentKind::Rest : SegmentKind::Wildcard, std::string(name)});
    } else {
      // Only the last segment may be empty, so "/a//b" is refused here.
      if (text.empty() || text == "." || text == ".." || text.find_first_of("{}") != std::string_view::npos) {
        Refuse(pattern, "the path must be clean, with wildcards as whole segments");
      }
      entry.segments.push_back({SegmentKind::Literal, std::string(text)});
    }
    if (last) break;
    pos = slash + 1;
  }

  // Whether every path `a` matches is matched by `b` too.
  auto within = [](const std::vector<Segment>& a, const std::vector<Segment>& b) {
    for (size_t i = 0;; ++i) {
      if (i == b.size()) return i == a.size();
      // A subtree needs at least one more segment, if only an empty one: "/a/{$}" lies within
      // "/a/", "/a" does not.
      if (b[i].kind == SegmentKind::Rest) return i < a.size();
      if (i == a.size() || a[i].kind == SegmentKind::Rest) return false;
      if (b[i].kind == SegmentKind::Literal && (a[i].kind != SegmentKind::Literal || a[i].text != b[i].text)) {
        return false;
      }
      // A wildcard never matches an empty segment, so "/a/{$}" is not within "/a/{id}".
      if (b[i].kind == SegmentKind::Wildcard && a[i].kind == SegmentKind::Literal && a[i].text.empty()) return false;
    }
  };
  // Whether some path matches both.
  auto overlap = [](const std::vector<Segment>& a, const std::vector<Segment>& b) {
    for (size_t i = 0;; ++i) {
      if (i == a.size() || i == b.size()) return i == a.size() && i == b.size();
      if (a[i].kind == SegmentKind::Rest || b[i].kind == SegmentKind::Rest) return true;
      const Segment* literal = a[i].kind == SegmentKind::Literal ? &a[i] : &b[i];
      const Segment& other = literal == &a[i] ? b[i] : a[i];
      // Two wildcards: any non-empty segment fits both, so later segments decide.
      if (literal->kind != SegmentKind::Literal) continue;
      if (other.kind == SegmentKind::Literal ? other.text != literal->text : literal->text.empty()) return false;
    }
  };

  Entry* target = nullptr;
  for (Entry& e : entries_) {
    const bool inside = within(entry.segments, e.segments);
    const bool outside = within(e.segments, entry.segments);
    // Each within the other means the same set of paths. "/a/{id}" and "/a/{key}" are such a pair
    // and are refused; the identical path shares one entry, where its methods are gathered.
    if (inside && outside) {
      if (e.path != entry.path) Refuse(pattern, "the same paths as \"" + e.path + "\", written otherwise");
      target = &e;
      break;
    }
    // For example, "/a/{x}" and "/{y}/b" both match "/a/b", and neither set of paths contains the
    // other.
    if (!inside && !outside && overlap(entry.segments, e.segments)) {
      Refuse(pattern, "overlaps \"" + e.path + "\" and neither is more specific");
    }
  }
  if (target == nullptr) {
    // A literal before a wildcard before a subtree, segment by segment: a
    // pattern comes before every pattern that matches more.
    auto moreSpecific = [](const Entry& a, const Entry& b) {
      return std::lexicographical_compare(
          a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
          [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
    };
    // Only the kinds are compared: "/a/{id}" goes before "/a/" because Wildcard sorts before Rest.
    // Entries with equal kinds differ in some literal and share no path, so their order does not
    // matter.
    auto at = std::upper_bound(entries_.begin(), entries_.end(), entry, moreSpecific);
    target = &*entries_.insert(at, std::move(entry));
  }
  // A new entry has no routes yet, so this refuses only on an existing one, and a refused pattern
  // leaves the table unchanged.
  for (const Route& r : target->routes) {
    if (r.method == method) Refuse(pattern, "added twice");
  }
  target->routes.push_back(Route{std::string(method), policy, std::move(handler)});
}

// Walks the path and the segments in step; `pos` is where the next segment's text starts, and one
// past the path's end once the path is used up. "/a/7" against "/a/{id}" ends with pos 5 for a
// size of 4, which is Exact. With `values` set, wildcards are stored along the way, even if a
// later segment fails.
Router::Fit Router::Matches(const Entry& entry, std::string_view path, Request* values) {
  if (path.empty() || path[0] != '/') return Fit::None;
  size_t pos = 1;
  for (const Segment& s : entry.segments) {
    // "/a" stops here against "/a/": pos is 3, the size 2. Serve turns that case into a redirect.
    if (pos > path.size()) return Fit::None;
    if (s.kind == SegmentKind::Rest) {
      if (values != nullptr && !s.text.empty()) values->SetPathValue(s.text, path.substr(pos));
      // For "/static/", the path "/static/" is Exact and "/static/x" is Below.
      return pos == path.size() ? Fit::Exact : Fit::Below;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view text = path.substr(pos, end - pos);
    if (s.kind == SegmentKind::Literal) {
      if (text != s.text) return Fit::None;
    } else {
      text = text.substr(0, text.find('?'));
      if (text.empty()) return Fit::None;
      if (values != nullptr) values->SetPathValue(s.text, text);
    }
    pos = end + 1;
  }
  return pos == path.size() + 1 ? Fit::Exact : Fit::None;
}

const Router::Route* Router::RouteFor(const Entry& entry, std::string_view method) {
  const Route* any = nullptr;
  for (const Route& r : entry.routes) {
    if (r.method == method) return &r;
    // Only remembered, since a route naming the method may still follow and wins whatever the
    // order of adding.
    if (r.method.empty()) any = &r;
  }
  return any;
}

const Router::Entry* Router::Find(std::string_view path, Fit* fit) const {
  for (const Entry& e : entries_) {
    const Fit f = Matches(e, path, nullptr);
    if (f == Fit::None) continue;
    if (fit != nullptr) *fit = f;
    return &e;
  }
  if (fit != nullptr) *fit = Fit::None;
  return nullptr;
}

std::optional<RoutePolicy> Router::PolicyFor(std::string_view method, std::string_view decodedPath) const {
  const Entry* entry = Find(decodedPath);
  if (entry == nullptr) return std::nullopt;
  if (const Route* route = RouteFor(*entry, method)) return route->policy;
  RoutePolicy policy;
  // With GET open and PUT behind a token, a DELETE needs the token too.
  policy.needsToken = std::any_of(entry->routes.begin(), entry->routes.end(),
                                  [](const Route& r) { return r.policy.needsToken; });
  return policy;
}

std::string_view Router::PatternFor(std::string_view decodedPath) const {
  const Entry* entry = Find(decodedPath);
  // The view points into the table, so it must not be kept across a Handle call, which may move
  // the entries.
  return entry == nullptr ? std::string_view() : std::string_view(entry->path);
}

bool Router::Routes(std::string_view method, std::string_view cleanPath) const {
  const Entry* entry = Find(cleanPath);
  return entry != nullptr && RouteFor(*entry, method) != nullptr;
}

void Router::Serve(Request& req, Response& res) const {
  const std::string cleaned = CleanRequestPath(req.path);
  Fit fit = Fit::None;
  const Entry* entry = Find(cleaned, &fit);

  // "/tree" when only "/tree/" is a pattern of its own: send the client to
  // the subtree.
  if (cleaned.back() != '/' && fit != Fit::Exact) {
    Fit withSlash = Fit::None;
    Find(cleaned + "/", &withSlash);
    if (withSlash == Fit::Exact) {
      WriteRedirect(req, res, EscapePath(cleaned + "/"));
      return;
    }
  }
  // Requests for unclean paths are sent to the clean one; no handler sees
  // them, so each handler can rely on a clean path.
  if (cleaned != req.path) {
    WriteRedirect(req, res, EscapePath(cleaned));
    return;
  }
  if (entry == nullptr) return WriteError(res, 404, "404 page not found");
  // Set before the method is looked at, so a 405 is reported under its pattern too.
  req.route = entry->path;
  const Route* route = RouteFor(*entry, req.method);
  if (route == nullptr) {
    std::vector<std::string_view> methods;
    for (const Route& r : entry->routes) methods.push_back(r.method);
    // Sorting keeps the Allow value independent of the order of adding. No name is empty here, as
    // RouteFor would have returned a route without a method.
    std::sort(methods.begin(), methods.end());
    std::string allow;
    for (std::string_view m : methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
    res.headers.Set("Allow", allow);
    return WriteError(res, 405, "Method not allowed");
  }
  // Find matched without storing anything; this second walk over the chosen entry fills in the
  // path values for the handler.
  Matches(*entry, cleaned, &req);
  route->handler(req, res);
}

// `location` must already be escaped, as Serve does with EscapePath; the query is added as it
// arrived.
void WriteRedirect(const Request& req, Response& res, std::string_view location) {
  std::string target(location);
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  res.headers.Set("Location", target);
  res.status = 301;
  res.file.reset();
  res.body.clear();
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    // The target carries the client's path and query; unescaped, a quote in it would end the href.
    res.body = "<a href=\"" + HtmlEscape(target) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace crm::http
