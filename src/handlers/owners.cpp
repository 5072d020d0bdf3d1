/*
 * Checks owner names against the administrator's name and the user store, and shapes the choices
 * reply. Lookup is the shared step: Resolve turns its outcome into an error for an unknown or
 * disabled name, and the create and update checks go through Resolve. The list filter calls Lookup
 * directly, because it accepts names that a write would refuse.
 */
#include "handlers/owners.hpp"

#include "handlers/json_reply.hpp"
#include "http/url.hpp"
#include "models/user.hpp"
#include "util/error_codes.hpp"
#include "util/text.hpp"

namespace crm::handlers {
namespace {

// The keywords of `owner=`; no account is named so (models::ReservedUsername).
constexpr std::string_view kMe = models::kOwnerMe;
constexpr std::string_view kNone = models::kOwnerNone;

}  // namespace

Result<std::optional<OwnerCheck::Known>> OwnerCheck::Lookup(std::string_view name) const {
  // Tested before the store, so the administrator's name resolves even when the store cannot be
  // read, and a stored account of the same name is not consulted.
  if (!adminUsername_.empty() && EqualsIgnoreAsciiCase(name, adminUsername_)) return std::optional<Known>(Known{adminUsername_, false});
  auto user = users_->Find(name);
  if (!user) return StoreFailed(user.error());
  if (!*user) return std::optional<Known>();
  return std::optional<Known>(Known{(*user)->username, (*user)->disabled});
}

Result<std::string> OwnerCheck::Resolve(std::string_view name) const {
  auto known = Lookup(name);
  if (!known) return known.error();
  if (!*known) {
    return Error{"Unknown owner \"" + std::string(name) + "\": no account has that username", ErrorKind::Invalid,
                 codes::kUnknownOwner};
  }
  if ((*known)->disabled) {
    return Error{"Owner \"" + std::string(name) + "\" is disabled: choose an enabled account", ErrorKind::Invalid,
                 codes::kDisabledOwner};
  }
  return std::move((*known)->username);
}

Status OwnerCheck::CheckCreate(std::string& owner) const {
  if (owner.empty()) return {};
  auto stored = Resolve(owner);
  if (!stored) return stored.error();
  owner = std::move(*stored);
  return {};
}

Status OwnerCheck::CheckUpdate(models::ClearableText& owner) const {
  // Three layers are tested in order: field absent, field null, text empty. The later dereferences
  // rely on this.
  if (!owner || !*owner || (*owner)->empty()) return {};
  auto stored = Resolve(**owner);
  if (!stored) return stored.error();
  **owner = std::move(*stored);
  return {};
}

Status OwnerCheck::ReadOwnerFilter(std::string_view rawQuery, std::string_view caller, size_t field,
                                   storage::ListQuery& query) const {
  auto value = http::FirstQueryValue(rawQuery, "owner");
  if (!value || value->empty()) return {};
  if (*value == kNone) {
    // An owner is never the empty text: the empty match finds the records without one.
    query.equals.push_back({field, std::string()});
    return {};
  }
  const std::string name = *value == kMe ? std::string(caller.empty() ? adminUsername_ : caller) : std::move(*value);
  auto known = Lookup(name);
  if (!known) return known.error();
  // The disabled flag is ignored here, so records still owned by a disabled account can be listed.
  query.equals.push_back({field, *known ? (*known)->username : name});
  return {};
}

}  // namespace crm::handlers

namespace crm::handlers {

ChoiceReply WithOwnerChoices(std::span<const std::string_view> choiceKeys, storage::ChoiceLists lists) {
  ChoiceReply reply{{choiceKeys.begin(), choiceKeys.end()}, std::move(lists)};
  if (reply.lists.size() > choiceKeys.size() && !reply.lists[choiceKeys.size()].empty()) {
    reply.keys.push_back(models::kOwnerKey);
  }
  // Keeps keys and lists paired by index: with two choice keys and an empty third list, no owner
  // key was added, so the lists are cut to two.
  reply.lists.resize(reply.keys.size());
  return reply;
}

}  // namespace crm::handlers
