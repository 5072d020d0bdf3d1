#include "http/router.hpp"

#include <algorithm>

#include "http/html.hpp"
#include "http/response.hpp"
#include "http/url.hpp"

namespace crm::http {
namespace {

constexpr std::string_view kAnyMethod = "*";

const Handler* ForMethod(const std::map<std::string, Handler, std::less<>>& methods,
                         std::string_view method) {
  if (auto it = methods.find(method); it != methods.end()) return &it->second;
  if (auto it = methods.find(kAnyMethod); it != methods.end()) return &it->second;
  return nullptr;
}

// "/a/{id}" -> prefix "/a/" and name "id"; anything else is no item pattern.
bool SplitItemPattern(std::string_view pattern, std::string_view& prefix, std::string_view& name) {
  if (pattern.size() < 3 || pattern.back() != '}') return false;
  const size_t open = pattern.rfind("/{");
  if (open == std::string_view::npos) return false;
  prefix = pattern.substr(0, open + 1);
  name = pattern.substr(open + 2, pattern.size() - open - 3);
  return !name.empty() && name.find_first_of("/{}") == std::string_view::npos;
}

}  // namespace

Router::Subtree& Router::SubtreeFor(std::string_view prefix) {
  auto it = std::find_if(subtrees_.begin(), subtrees_.end(),
                         [&](const Subtree& s) { return s.prefix == prefix; });
  if (it != subtrees_.end()) return *it;
  subtrees_.push_back(Subtree{std::string(prefix), {}, {}, {}, {}});
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const Subtree& a, const Subtree& b) { return a.prefix.size() > b.prefix.size(); });
  return *std::find_if(subtrees_.begin(), subtrees_.end(),
                       [&](const Subtree& s) { return s.prefix == prefix; });
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  std::string_view prefix;
  std::string_view name;
  if (SplitItemPattern(pattern, prefix, name)) {
    Subtree& tree = SubtreeFor(prefix);
    tree.itemName = std::string(name);
    tree.items.insert_or_assign(std::string(method), std::move(handler));
  } else if (!pattern.empty() && pattern.back() == '/') {
    SubtreeFor(pattern).whole.insert_or_assign(std::string(method), std::move(handler));
  } else {
    exact_[std::string(pattern)].insert_or_assign(std::string(method), std::move(handler));
  }
}

void Router::HandleAction(std::string_view method, std::string_view path, Handler handler) {
  const size_t slash = path.rfind('/');
  Subtree& tree = SubtreeFor(path.substr(0, slash + 1));
  tree.actions[std::string(path.substr(slash + 1))].insert_or_assign(std::string(method),
                                                                     std::move(handler));
}

Router::Found Router::Find(std::string_view method, std::string_view cleanPath) const {
  Found found;
  if (auto it = exact_.find(std::string(cleanPath)); it != exact_.end()) {
    found.handler = ForMethod(it->second, method);
    if (found.handler == nullptr) found.status = 405;
    return found;
  }
  for (const auto& tree : subtrees_) {
    if (!cleanPath.starts_with(tree.prefix)) continue;
    const std::string_view rest = cleanPath.substr(tree.prefix.size());
    if (auto action = tree.actions.find(rest); action != tree.actions.end()) {
      if (auto it = action->second.find(method); it != action->second.end()) {
        found.handler = &it->second;
        return found;
      }
    }
    if ((found.handler = ForMethod(tree.whole, method)) != nullptr) return found;
    std::string_view value = rest.substr(0, rest.find('/'));
    value = value.substr(0, value.find('?'));
    if (!value.empty() && (found.handler = ForMethod(tree.items, method)) != nullptr) {
      found.valueName = tree.itemName;
      found.value = value;
      return found;
    }
    found.status = 404;
    return found;
  }
  return found;
}

bool Router::Routes(std::string_view method, std::string_view cleanPath) const {
  return Find(method, cleanPath).handler != nullptr;
}

void Router::Serve(Request& req, Response& res) const {
  std::string cleaned = CleanRequestPath(req.path);
  auto isPattern = [this](const std::string& path) {
    return exact_.contains(path) ||
           std::any_of(subtrees_.begin(), subtrees_.end(), [&](const Subtree& s) { return s.prefix == path; });
  };

  // "/tree" when only "/tree/" is registered: send the client to the subtree.
  if (cleaned.back() != '/' && !isPattern(cleaned) && isPattern(cleaned + "/")) {
    WriteRedirect(req, res, EscapePath(cleaned + "/"));
    return;
  }
  // Requests for unclean paths are sent to the clean one; no handler sees
  // them, so each handler can rely on a clean path.
  if (cleaned != req.path) {
    WriteRedirect(req, res, EscapePath(cleaned));
    return;
  }
  const Found found = Find(req.method, cleaned);
  if (found.handler != nullptr) {
    if (!found.valueName.empty()) req.SetPathValue(found.valueName, found.value);
    (*found.handler)(req, res);
    return;
  }
  if (found.status == 405) return WriteError(res, 405, "Method not allowed");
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
