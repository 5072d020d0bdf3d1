#include "http/router.hpp"

#include <algorithm>

#include "http/html.hpp"
#include "http/url.hpp"

namespace crm::http {

void Router::Handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    auto it = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const Subtree& s) { return s.prefix == pattern; });
    if (it != subtrees_.end()) {
      it->handler = handler;
    } else {
      subtrees_.push_back({pattern, handler});
      std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Subtree& a, const Subtree& b) {
        return a.prefix.size() > b.prefix.size();
      });
    }
  }
  exact_[std::move(pattern)] = std::move(handler);
}

const Handler* Router::Match(std::string_view cleanPath) const {
  if (auto it = exact_.find(std::string(cleanPath)); it != exact_.end()) return &it->second;
  for (const auto& s : subtrees_) {
    if (cleanPath.substr(0, s.prefix.size()) == s.prefix) return &s.handler;
  }
  return nullptr;
}

void Router::Serve(Request& req, Response& res) const {
  std::string cleaned = CleanRequestPath(req.path);

  // "/tree" when only "/tree/" is registered: send the client to the subtree.
  if (cleaned.back() != '/' && !exact_.contains(cleaned) && exact_.contains(cleaned + "/")) {
    WriteRedirect(req, res, EscapePath(cleaned + "/"));
    return;
  }
  // Requests for unclean paths are sent to the clean one; no handler sees
  // them, so each handler can rely on a clean path.
  if (cleaned != req.path) {
    WriteRedirect(req, res, EscapePath(cleaned));
    return;
  }
  if (const Handler* h = Match(cleaned)) {
    (*h)(req, res);
    return;
  }
  WriteError(res, 404, "404 page not found");
}

void WriteRedirect(const Request& req, Response& res, std::string_view location) {
  std::string target(location);
  if (!req.rawQuery.empty()) target += "?" + req.rawQuery;
  res.headers.Set("Location", target);
  res.status = 301;
  res.file.reset();
  res.body.clear();
  if (req.method == "GET" || req.method == "HEAD") {
    res.headers.Set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + HtmlEscape(target) + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace crm::http
