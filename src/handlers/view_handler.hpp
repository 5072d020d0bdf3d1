#pragma once
// The lists' saved views (models/view.hpp): each user's own and the ones
// shared with the team. Only a view's owner, or an administrator, changes
// or deletes it; a shared view is read-only to everyone else, and another
// user's private view is not found.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "models/view.hpp"
#include "storage/view_storage.hpp"
#include "util/result.hpp"

namespace crm::handlers {

class ViewHandler {
 public:
  // `adminUsername`: the caller of a token that names nobody.
  ViewHandler(std::shared_ptr<storage::ViewStorage> storage, std::string adminUsername)
      : storage_(std::move(storage)), adminUsername_(std::move(adminUsername)) {}

  // {"views": [...]}: the caller's own and the shared ones, by list, then
  // name; `list=` keeps one list's.
  void ListViews(http::Request& req, http::Response& res) const;
  // {list, name, shared, query}: 201 and the stored view, the caller's.
  void CreateView(http::Request& req, http::Response& res) const;
  // {name, shared, query}, each optional: 200 and the view as changed.
  void UpdateView(http::Request& req, http::Response& res) const;
  void DeleteView(http::Request& req, http::Response& res) const;

 private:
  // The caller's username (the administrator's for a token naming nobody).
  std::string Caller(const http::Request& req) const;
  // Every stored view.
  Result<std::vector<models::View>> All() const;
  // The view a change or delete names, when the caller may change it:
  // 404 when the caller cannot see it, 403 when it is another's shared one.
  Result<models::View> Changeable(const http::Request& req, const std::vector<models::View>& all) const;

  std::shared_ptr<storage::ViewStorage> storage_;
  std::string adminUsername_;
  // Checking a name is free and storing it are one step for this server.
  mutable std::mutex writes_;
};

}  // namespace crm::handlers
