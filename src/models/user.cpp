/*
 * Turns accounts into JSON and back, and holds the rules by which usernames are accepted and
 * compared. The two writers share one routine for the members they have in common, and the stored
 * form adds the password hash. Key and comparison fold letters with the same function, so they
 * agree on which names are one account.
 */
#include "models/user.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

#include "json/json_reader.hpp"

namespace crm::models {
namespace {

// Works byte by byte: the bytes of a non-ASCII character match none of these ranges, so such names
// are refused.
bool UsernameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A member added here reaches API replies as well as the users file; one that must stay on the
// server belongs in WriteStoredUser.
void WriteCommon(json::Writer& w, const User& user) {
  w.Key("username").String(user.username);
  w.Key("displayName").String(user.displayName);
  w.Key("role").String(user.role);
  w.Key("disabled").Bool(user.disabled);
  if (user.feishuUserId) w.Key("feishuUserId").String(*user.feishuUserId);
  w.Key("createdAt").String(FormatRFC3339(user.createdAt));
}

}  // namespace

bool ValidUsername(std::string_view name) {
  return !name.empty() && name.size() <= kMaxUsernameLength && std::all_of(name.begin(), name.end(), UsernameChar);
}

bool ReservedUsername(std::string_view name) { return SameUsername(name, kOwnerMe) || SameUsername(name, kOwnerNone); }

std::string UsernameKey(std::string_view name) {
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), LowerAscii);
  return key;
}

bool SameUsername(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given only the start of b and would read
  // past a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                             [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

void WriteUserJson(json::Writer& w, const User& user) {
  w.BeginObject();
  WriteCommon(w, user);
  w.EndObject();
}

void WriteStoredUser(json::Writer& w, const User& user) {
  w.BeginObject();
  WriteCommon(w, user);
  w.Key("passwordHash").String(user.passwordHash);
  w.EndObject();
}

Result<User> ReadStoredUser(const boost::json::value& v) {
  if (!v.is_object()) return Error{std::string("an account is a JSON ") + json::KindName(v) + ", not an object"};
  const boost::json::object& o = v.get_object();
  User user;
  std::optional<std::string> feishu;
  // An absent member succeeds and leaves its field empty; the check at the end refuses that for
  // the required ones, while a missing displayName passes.
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const boost::json::value* member = o.if_contains(key);
    if (member == nullptr) return {};
    return json::ReadText(*member, key, out);
  };
  if (Status s = text("username", user.username); !s) return s.error();
  if (Status s = text("displayName", user.displayName); !s) return s.error();
  if (Status s = text("role", user.role); !s) return s.error();
  if (Status s = text("passwordHash", user.passwordHash); !s) return s.error();
  if (const boost::json::value* m = o.if_contains("disabled")) {
    if (Status s = json::ReadBool(*m, "disabled", user.disabled); !s) return s.error();
  }
  // A null id reads like an absent one: no id set.
  if (const boost::json::value* m = o.if_contains("feishuUserId"); m != nullptr && !m->is_null()) {
    std::string id;
    if (Status s = json::ReadText(*m, "feishuUserId", id); !s) return s.error();
    user.feishuUserId = std::move(id);
  }
  if (const boost::json::value* m = o.if_contains("createdAt")) {
    if (Status s = json::ReadTimestamp(*m, "createdAt", user.createdAt); !s) return s.error();
  }
  if (user.username.empty() || user.role.empty() || user.passwordHash.empty()) {
    return Error{"an account lacks its username, role or passwordHash"};
  }
  return user;
}

}  // namespace crm::models
