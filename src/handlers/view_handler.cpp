/*
 * Handles saved list views: listing, creating, changing and deleting them. Each method loads the
 * views with All and decides in memory what the caller may see or change; Visible, Changeable and
 * NameTaken work on that loaded copy. The writing methods hold `writes_` from the load until the
 * store has answered, so that what they checked still holds when they write. Errors from All and
 * Changeable are ready to send, while those from other store calls still go through StoreFailed.
 */
#include "handlers/view_handler.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <optional>

#include "handlers/json_reply.hpp"
#include "http/url.hpp"
#include "json/json_reader.hpp"
#include "models/user.hpp"
#include "util/error_codes.hpp"
#include "util/ids.hpp"
#include "util/text_order.hpp"
#include "util/utf8.hpp"

namespace crm::handlers {

using models::View;

namespace {

const Error kNotFound{"View not found", ErrorKind::NotFound, codes::kViewNotFound};
const Error kReadOnly{"Only its owner or an administrator may change a view", ErrorKind::Forbidden,
                      codes::kForbidden};

Error UnknownList(std::string_view list) {
  // The name comes from the request and is quoted back, so invalid UTF-8 is replaced before it
  // goes into the JSON reply.
  return Error{"Unknown list \"" + ReplaceInvalidUtf8(list) + "\": use customers or followUps", ErrorKind::Invalid,
               codes::kInvalidViewList};
}

// Has no exception for administrators: ListViews shows them their own and the shared views, and
// Changeable makes its exception for them itself.
bool Visible(const View& v, const std::string& caller) { return v.shared || models::SameUsername(v.owner, caller); }

// Names are told apart as people read them: "Mine" and "mine" are one name.
bool SameName(const std::string& a, const std::string& b) { return FoldCase(a) == FoldCase(b); }

// The owner already has a view of that name on that list (`except`: the view being renamed).
bool NameTaken(const std::vector<View>& all, const View& candidate, const std::string& except) {
  return std::any_of(all.begin(), all.end(), [&](const View& v) {
    // All four must hold, so two owners may use the same name, and one owner may use it once on
    // each list.
    return v.id != except && v.list == candidate.list && models::SameUsername(v.owner, candidate.owner) &&
           SameName(v.name, candidate.name);
  });
}

Error Taken(const std::string& name) {
  return Error{"You already have a view named \"" + name + "\" on this list", ErrorKind::Conflict,
               codes::kViewNameTaken};
}

void WriteView(http::Response& res, int status, const View& v) {
  json::Writer w;
  models::WriteViewReply(w, v);
  http::WriteJson(res, status, w.Output());
}

// A member of the body: nullptr when absent or null.
const boost::json::value* Member(const boost::json::object& body, std::string_view key) {
  // if_contains gives a null pointer for a missing key, and a JSON null is turned into the same,
  // so callers test just one thing.
  const auto* v = body.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The body's members a create or change sets, checked; `list` says which
// list the query is of. Kinds that do not read are a body that does not read.
struct Body {
  std::optional<std::string> list;
  std::optional<std::string> name;
  std::optional<bool> shared;
  // Points into the parsed JSON value, not to a copy: that value must live as long as this Body is
  // used.
  const boost::json::value* query = nullptr;
};

Result<Body> ReadBody(const boost::json::value& value) {
  if (!value.is_object()) return kInvalidBody;
  const auto& object = value.get_object();
  Body body;
  if (const auto* list = Member(object, "list")) {
    if (!list->is_string()) return kInvalidBody;
    body.list = std::string(list->get_string().data(), list->get_string().size());
  }
  if (const auto* name = Member(object, "name")) {
    if (!name->is_string()) return kInvalidBody;
    body.name = std::string(name->get_string().data(), name->get_string().size());
  }
  if (const auto* shared = Member(object, "shared")) {
    if (!shared->is_bool()) return kInvalidBody;
    body.shared = shared->get_bool();
  }
  // Read without Member, so a JSON null is kept as a value. On a change, "query":null is therefore
  // checked as a query, while a missing one leaves the query alone.
  body.query = object.if_contains("query");
  return body;
}

}  // namespace

std::string ViewHandler::Caller(const http::Request& req) const {
  // A request with no account name acts under the administrator's name, so views it creates belong
  // to that name.
  return req.user.empty() ? adminUsername_ : req.user;
}

// Copies each view out of the store, so the caller's pointers and iterators depend only on the
// vector returned. A failure has already been through StoreFailed.
Result<std::vector<View>> ViewHandler::All() const {
  std::vector<View> all;
  Status s = storage_->Each(storage::ListQuery{}, [&](const View& v) -> Status {
    all.push_back(v);
    return {};
  });
  if (!s) return StoreFailed(s.error());
  return all;
}

Result<View> ViewHandler::Changeable(const http::Request& req, const std::vector<View>& all) const {
  const std::string id(req.PathValue("id"));
  const auto it = std::find_if(all.begin(), all.end(), [&](const View& v) { return v.id == id; });
  const std::string caller = Caller(req);
  const bool admin = req.role == models::kRoleAdmin;
  // A view the caller cannot see is answered like one that does not exist, so the reply does not
  // reveal it. For a member, another user's unshared view gives kNotFound and a shared one
  // kReadOnly.
  if (it == all.end() || (!admin && !Visible(*it, caller))) return kNotFound;
  if (!admin && !models::SameUsername(it->owner, caller)) return kReadOnly;
  return *it;
}

void ViewHandler::ListViews(http::Request& req, http::Response& res) const {
  const auto list = http::FirstQueryValue(req.rawQuery, "list");
  if (list && !list->empty() && !models::KnownViewList(*list)) return http::WriteError(res, UnknownList(*list));
  auto all = All();
  if (!all) return http::WriteError(res, all.error());
  const std::string caller = Caller(req);
  // The collation key is made once per view rather than in each comparison. The pointers lead into
  // `*all`, which must not change until the reply is written.
  std::vector<std::pair<std::string, const View*>> shown;
  for (const View& v : *all) {
    if (list && !list->empty() && v.list != *list) continue;
    if (Visible(v, caller)) shown.emplace_back(CollationKey(v.name), &v);
  }
  // By list, then name; equal names (of different owners) newest first, as the store lists them.
  auto listRank = [](const View& v) {
    // The rank is the position in kViewLists. A list not found there gets the end position and
    // sorts last.
    return std::find(models::kViewLists.begin(), models::kViewLists.end(), v.list) - models::kViewLists.begin();
  };
  std::stable_sort(shown.begin(), shown.end(), [&](const auto& a, const auto& b) {
    if (listRank(*a.second) != listRank(*b.second)) return listRank(*a.second) < listRank(*b.second);
    return a.first < b.first;
  });
  json::Writer w;
  w.BeginObject();
  w.Key("views").BeginArray();
  for (const auto& [key, v] : shown) models::WriteViewReply(w, *v);
  w.EndArray();
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

void ViewHandler::CreateView(http::Request& req, http::Response& res) const {
  auto parsed = json::ParseFirstValue(req.body);
  if (!parsed) return http::WriteError(res, kInvalidBody);
  auto body = ReadBody(*parsed);
  if (!body) return http::WriteError(res, body.error());
  // The list has to be known before the query is checked, because CheckViewQuery judges the query
  // by its list.
  if (!body->list || !models::KnownViewList(*body->list)) return http::WriteError(res, UnknownList(body->list.value_or("")));
  auto name = models::CheckViewName(body->name.value_or(""));
  if (!name) return http::WriteError(res, name.error());
  // A missing query is checked as a JSON null, so CheckViewQuery decides what that means.
  auto query = models::CheckViewQuery(body->query ? *body->query : boost::json::value(), *body->list);
  if (!query) return http::WriteError(res, query.error());

  View view;
  view.id = GenerateRecordId();
  view.createdAt = Timestamp::Now();
  // The owner is taken from the request's caller; the body has no say in it.
  view.owner = Caller(req);
  view.list = *body->list;
  view.name = std::move(*name);
  view.shared = body->shared.value_or(false);
  view.query = std::move(*query);

  // Held over the load, both checks and the Create. Otherwise two requests at once could both find
  // the name free, or both take the last place under the limit.
  std::lock_guard lock(writes_);
  auto all = All();
  if (!all) return http::WriteError(res, all.error());
  if (NameTaken(*all, view, {})) return http::WriteError(res, Taken(view.name));
  const auto mine = std::count_if(all->begin(), all->end(), [&](const View& v) {
    return v.list == view.list && models::SameUsername(v.owner, view.owner);
  });
  // Counts the views before the new one, so an owner who already has the full number is refused.
  if (static_cast<size_t>(mine) >= models::kViewsPerOwnerAndList) {
    return http::WriteError(res, Error{"At most " + std::to_string(models::kViewsPerOwnerAndList) +
                                           " views of one list per user: delete one first",
                                       ErrorKind::Conflict, codes::kTooManyViews});
  }
  auto stored = storage_->Create(view);
  if (!stored) return http::WriteError(res, StoreFailed(stored.error()));
  WriteView(res, 201, (*stored)->record);
}

void ViewHandler::UpdateView(http::Request& req, http::Response& res) const {
  auto parsed = json::ParseFirstValue(req.body);
  if (!parsed) return http::WriteError(res, kInvalidBody);
  auto body = ReadBody(*parsed);
  if (!body) return http::WriteError(res, body.error());

  std::lock_guard lock(writes_);
  auto all = All();
  if (!all) return http::WriteError(res, all.error());
  auto view = Changeable(req, *all);
  if (!view) return http::WriteError(res, view.error());
  // Sending the view's own list is accepted, so a client may send back the whole view it was
  // given.
  if (body->list && *body->list != view->list) {
    return http::WriteError(res, Error{"A view stays on its list: save a new one for another", ErrorKind::Invalid,
                                       codes::kInvalidViewList});
  }
  models::ViewChange change;
  if (body->name) {
    auto name = models::CheckViewName(*body->name);
    if (!name) return http::WriteError(res, name.error());
    change.name = std::move(*name);
  }
  // Stays unset when the body has no `shared`, unlike in CreateView, where a missing one means
  // false.
  change.shared = body->shared;
  if (body->query) {
    auto query = models::CheckViewQuery(*body->query, view->list);
    if (!query) return http::WriteError(res, query.error());
    change.query = std::move(*query);
  }
  // The change is tried on a copy, which serves the name check and the reply. The store gets the
  // change itself.
  View changed = *view;
  models::ApplyViewChange(changed, change);
  // The view's own id is excepted, so renaming "Mine" to "mine" does not clash with itself.
  // Without a new name there is nothing to check.
  if (change.name && NameTaken(*all, changed, changed.id)) return http::WriteError(res, Taken(changed.name));
  if (Status s = storage_->Change(view->id, change); !s) return http::WriteError(res, StoreFailed(s.error()));
  WriteView(res, 200, changed);
}

void ViewHandler::DeleteView(http::Request& req, http::Response& res) const {
  // Taken before the load, so no other write here can come between the permission check and the
  // delete.
  std::lock_guard lock(writes_);
  auto all = All();
  if (!all) return http::WriteError(res, all.error());
  auto view = Changeable(req, *all);
  if (!view) return http::WriteError(res, view.error());
  if (Status s = storage_->Delete(view->id); !s) return http::WriteError(res, StoreFailed(s.error()));
  http::WriteEmpty(res);
}

}  // namespace crm::handlers
