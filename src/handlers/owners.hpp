#pragma once
// Owners of customers and follow-ups: which usernames a create or update may
// store as a record's owner, and the lists' `owner=` parameter. The known
// users are the accounts of the user store and the administrator named by
// the settings, who has no stored account and is always enabled.
#include <memory>
#include <string>
#include <string_view>

#include "models/field_table.hpp"
#include "storage/choices.hpp"
#include "storage/list_query.hpp"
#include "storage/user_storage.hpp"
#include "util/result.hpp"

namespace crm::handlers {

class OwnerCheck {
 public:
  OwnerCheck(std::shared_ptr<storage::UserStorage> users, std::string adminUsername)
      : users_(std::move(users)), adminUsername_(std::move(adminUsername)) {}

  // The owner to store for a name a client sent: the account's own spelling
  // (names are unique ignoring letter case). An unknown or disabled name
  // fails with the text of a 400 reply; an unreadable user store with a
  // store failure.
  Result<std::string> Resolve(std::string_view name) const;

  // The owner of a create body: the empty text (none) stays; a name is
  // resolved as above and replaced by its stored spelling.
  Status CheckCreate(std::string& owner) const;
  // The owner of an update body: absent, null and the empty text (keep or
  // remove) stay; a name is resolved and replaced by its stored spelling.
  Status CheckUpdate(models::ClearableText& owner) const;

  // Reads `owner=` into the list query as an exact match on the owner field
  // at position `field`: `me` is the caller (`caller`, the token's username;
  // empty: the administrator), `none` the records without an owner, any
  // other value a username (in the account's spelling when there is such an
  // account; a name nobody has finds nothing). Absent or empty: no filter.
  Status ReadOwnerFilter(std::string_view rawQuery, std::string_view caller, size_t field,
                         storage::ListQuery& query) const;

 private:
  // The stored spelling of a known name, with whether it is disabled;
  // nullopt for a name nobody has.
  struct Known {
    std::string username;
    bool disabled = false;
  };
  Result<std::optional<Known>> Lookup(std::string_view name) const;

  std::shared_ptr<storage::UserStorage> users_;
  std::string adminUsername_;
};

// The keys of a choices reply and their lists: the choice fields' always,
// the owners' (most used first) only when some record has one, so that a
// store without owners answers as it did before records had them.
struct ChoiceReply {
  std::vector<std::string_view> keys;
  storage::ChoiceLists lists;
};
// `fields` are the positions of `choiceKeys` followed by the owner's;
// `lists` the store's lists of those fields in that order.
ChoiceReply WithOwnerChoices(std::span<const std::string_view> choiceKeys, storage::ChoiceLists lists);

}  // namespace crm::handlers
