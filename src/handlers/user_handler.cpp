/*
 * Handles the accounts' requests: listing, creating and changing users, and the caller's own
 * account and password. The administrator named by the settings is kept apart from the stored
 * accounts, so the methods ask IsSettingsAdmin before they look up or write a name. Writing
 * methods check the body first, hash a new password through the Gate, and hand the store call to
 * SaveChange together with an AccountChange that describes it. ChangeMyPassword also goes through
 * the login throttle, in the order Begin, Verify, Refund.
 */
#include "handlers/user_handler.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/json_reply.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "util/error_codes.hpp"
#include "util/time.hpp"

namespace crm::handlers {
namespace {

using models::User;

// The members a client may send; absent or null ones stay unset.
struct UserBody {
  // Unset and empty are different things here: UpdateUser leaves an unset feishuUserId alone but
  // removes the stored one on "".
  std::optional<std::string> username;
  std::optional<std::string> displayName;
  std::optional<std::string> role;
  std::optional<std::string> feishuUserId;
  std::optional<std::string> password;
  std::optional<bool> disabled;
};

// The positions are the case numbers in DecodeUser, so a new or moved key needs its case changed
// with it.
constexpr std::array<std::string_view, 6> kUserKeys = {"username",     "displayName", "role",
                                                       "feishuUserId", "password",    "disabled"};

// False for text that does not parse, a value that is no object, or a member of the wrong kind.
// The callers answer all of these with kInvalidBody.
bool DecodeUser(std::string_view body, UserBody& out) {
  Result<boost::json::value> value = json::ParseFirstValue(body);
  if (!value || !value->is_object()) return false;
  Status s = json::BindMembers(value->get_object(), kUserKeys, [&](size_t field, const boost::json::value& v) {
    switch (field) {
      case 0: return json::ReadOptionalText(v, kUserKeys[0], out.username);
      case 1: return json::ReadOptionalText(v, kUserKeys[1], out.displayName);
      case 2: return json::ReadOptionalText(v, kUserKeys[2], out.role);
      case 3: return json::ReadOptionalText(v, kUserKeys[3], out.feishuUserId);
      case 4: return json::ReadOptionalText(v, kUserKeys[4], out.password);
      default: return json::ReadOptionalBool(v, kUserKeys[5], out.disabled);
    }
  });
  return s.ok();
}

constexpr std::array<std::string_view, 2> kPasswordKeys = {"currentPassword", "newPassword"};

bool DecodePasswordChange(std::string_view body, std::string& current, std::string& next) {
  Result<boost::json::value> value = json::ParseFirstValue(body);
  if (!value || !value->is_object()) return false;
  Status s = json::BindMembers(value->get_object(), kPasswordKeys, [&](size_t field, const boost::json::value& v) {
    // `field` is the position in kPasswordKeys, so 0 must stay the current password; swapping the
    // keys would swap the two texts.
    return json::ReadText(v, kPasswordKeys[field], field == 0 ? current : next);
  });
  return s.ok();
}

// Characters, not bytes: a password of ten Chinese characters is long enough.
size_t CharacterCount(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "é" is the bytes C3 A9:
    // C3 counts, A9 masked with C0 gives 80 and does not, so the text is one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

const Error kReservedUsername{"\"me\" and \"none\" stand for the caller and for no owner in the lists: choose another "
                              "user name",
                              ErrorKind::Invalid, codes::kReservedUsername};
const Error kBadUsername{"A user name is 1 to 64 letters, digits, \".\", \"_\" or \"-\"", ErrorKind::Invalid,
                         codes::kInvalidUsername};
const Error kShortPassword{"A password has at least 10 characters", ErrorKind::Invalid, codes::kPasswordTooShort};
const Error kBadRole{"A role is \"admin\" or \"member\"", ErrorKind::Invalid, codes::kInvalidRole};
const Error kSettingsAdminFixed{"The administrator named by the settings cannot be created or changed here",
                                ErrorKind::Invalid, codes::kSettingsAdmin};

bool ValidRole(std::string_view role) { return role == models::kRoleAdmin || role == models::kRoleMember; }

void WriteUser(http::Response& res, int status, const User& user) {
  json::Writer w;
  models::WriteUserJson(w, user);
  http::WriteJson(res, status, w.Output());
}

// Change entries hold their values as text, so flags are spelled out.
std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

void UserHandler::ListUsers(http::Request&, http::Response& res) const {
  Result<std::vector<User>> users = accounts_->Users().List();
  if (!users) {
    http::WriteError(res, StoreFailed(users.error()));
    return;
  }
  json::Writer w;
  w.BeginObject().Key("users").BeginArray();
  // The settings' administrator is added by hand because it is not among the accounts List
  // returns.
  models::WriteUserJson(w, accounts_->SettingsAdmin());
  for (const User& user : *users) models::WriteUserJson(w, user);
  w.EndArray().EndObject();
  http::WriteJson(res, 200, w.Output());
}

void UserHandler::CreateUser(http::Request& req, http::Response& res) const {
  UserBody body;
  if (!DecodeUser(req.body, body)) {
    http::WriteError(res, kInvalidBody);
    return;
  }
  User user;
  // A missing name is checked as the empty one, and so gets the answer for a badly formed name.
  user.username = body.username.value_or("");
  if (!models::ValidUsername(user.username)) {
    http::WriteError(res, kBadUsername);
    return;
  }
  if (models::ReservedUsername(user.username)) {
    http::WriteError(res, kReservedUsername);
    return;
  }
  // The settings' administrator is no stored account, so the store's own conflict on Create cannot
  // be relied on to refuse this name.
  if (accounts_->IsSettingsAdmin(user.username)) {
    http::WriteError(res, kSettingsAdminFixed);
    return;
  }
  // A missing password counts as zero characters and is refused as too short.
  const std::string password = body.password.value_or("");
  if (CharacterCount(password) < models::kMinPasswordLength) {
    http::WriteError(res, kShortPassword);
    return;
  }
  user.role = body.role.value_or(std::string(models::kRoleMember));
  if (!ValidRole(user.role)) {
    http::WriteError(res, kBadRole);
    return;
  }
  user.displayName = body.displayName.value_or(user.username);
  // An empty identifier is kept as unset, the same state UpdateUser leaves after removing one.
  if (body.feishuUserId && !body.feishuUserId->empty()) user.feishuUserId = body.feishuUserId;
  user.disabled = body.disabled.value_or(false);
  user.createdAt = Timestamp::Now();
  // Hashing comes after the checks, so a refused body never reaches it.
  Result<std::string> hash = accounts_->Gate().Hash(password);
  if (!hash) {
    http::WriteError(res, Error{hash.error().message, ErrorKind::Internal, codes::kInternal});
    return;
  }
  user.passwordHash = std::move(*hash);
  // The entry records the role and the disabled state as going from nothing to their first values.
  // Neither the password nor its hash is put in it.
  AccountChange change{req.user, user.username, "created", {}};
  change.fields.push_back({"role", "", user.role});
  change.fields.push_back({"disabled", "", BoolText(user.disabled)});
  if (Status s = accounts_->SaveChange(change, [&] { return accounts_->Users().Create(user); }); !s) {
    // No lookup comes before the write: a name already in use shows only as the Conflict that
    // comes back from it. Other failures are the store's and go through StoreFailed.
    if (s.error().kind == ErrorKind::Conflict) {
      http::WriteError(res, Error{"The user name \"" + user.username + "\" is taken", ErrorKind::Conflict,
                                  codes::kUsernameTaken});
    } else {
      http::WriteError(res, StoreFailed(s.error()));
    }
    return;
  }
  WriteUser(res, 201, user);
}

// The body is checked before the account is looked up, so a bad role sent for an unknown user is
// answered with the role error, not with "not found".
void UserHandler::UpdateUser(http::Request& req, http::Response& res) const {
  const std::string_view name = req.PathValue("username");
  if (accounts_->IsSettingsAdmin(name)) {
    http::WriteError(res, kSettingsAdminFixed);
    return;
  }
  UserBody body;
  if (!DecodeUser(req.body, body)) {
    http::WriteError(res, kInvalidBody);
    return;
  }
  if (body.role && !ValidRole(*body.role)) {
    http::WriteError(res, kBadRole);
    return;
  }
  if (body.password && CharacterCount(*body.password) < models::kMinPasswordLength) {
    http::WriteError(res, kShortPassword);
    return;
  }
  Result<std::optional<User>> found = accounts_->Users().Find(name);
  if (!found) {
    http::WriteError(res, StoreFailed(found.error()));
    return;
  }
  if (!found->has_value()) {
    http::WriteError(res, Error{"No user named \"" + std::string(name) + "\"", ErrorKind::NotFound,
                                codes::kUserNotFound});
    return;
  }
  // Kept unchanged to compare with at the end, while `user` takes the changes.
  const User before = **found;
  User user = before;
  AccountChange change{req.user, user.username, "updated", {}};
  // A member equal to the stored value adds no entry, so the record shows only what really
  // changed.
  if (body.displayName && *body.displayName != user.displayName) {
    change.fields.push_back({"displayName", user.displayName, *body.displayName});
    user.displayName = *body.displayName;
  }
  if (body.role && *body.role != user.role) {
    change.fields.push_back({"role", user.role, *body.role});
    user.role = *body.role;
  }
  if (body.feishuUserId) {
    // Maps "" to unset before comparing. With "a" stored, a body of "" gives the entry "a" to ""
    // and removes it; with none stored, "" changes nothing.
    std::optional<std::string> next;
    if (!body.feishuUserId->empty()) next = body.feishuUserId;
    if (next != user.feishuUserId) {
      change.fields.push_back({"feishuUserId", user.feishuUserId.value_or(""), next.value_or("")});
      user.feishuUserId = std::move(next);
    }
  }
  if (body.disabled && *body.disabled != user.disabled) {
    change.fields.push_back({"disabled", BoolText(user.disabled), BoolText(*body.disabled)});
    user.disabled = *body.disabled;
  }
  if (body.password) {
    Result<std::string> hash = accounts_->Gate().Hash(*body.password);
    if (!hash) {
      http::WriteError(res, Error{hash.error().message, ErrorKind::Internal, codes::kInternal});
      return;
    }
    user.passwordHash = std::move(*hash);
    // The entry says that the password was set but leaves both values empty, so no password or
    // hash gets into the record.
    change.fields.push_back({"password", "", ""});
  }
  // When nothing differs there is neither a write nor a change entry, and the unchanged account is
  // still answered with 200.
  if (user != before) {
    if (Status s = accounts_->SaveChange(change, [&] { return accounts_->Users().Replace(user); }); !s) {
      http::WriteError(res, StoreFailed(s.error()));
      return;
    }
  }
  WriteUser(res, 200, user);
}

void UserHandler::GetMe(http::Request& req, http::Response& res) const {
  // The caller was identified on this request: a stored account, or the
  // administrator's rights (the settings' administrator, or a token naming
  // no account), shown as the settings' administrator.
  if (!req.user.empty() && !accounts_->IsSettingsAdmin(req.user)) {
    Result<std::optional<User>> found = accounts_->Users().Find(req.user);
    if (!found) {
      http::WriteError(res, StoreFailed(found.error()));
      return;
    }
    if (found->has_value()) {
      WriteUser(res, 200, **found);
      return;
    }
  }
  WriteUser(res, 200, accounts_->SettingsAdmin());
}

void UserHandler::ChangeMyPassword(http::Request& req, http::Response& res) const {
  std::string current;
  std::string next;
  if (!DecodePasswordChange(req.body, current, next)) {
    http::WriteError(res, kInvalidBody);
    return;
  }
  std::optional<User> user;
  // `user` stays unset for a caller without a name, for the settings' administrator and for a name
  // the store does not have. All three meet the same refusal below, since there is no stored hash
  // to check or replace.
  if (!req.user.empty() && !accounts_->IsSettingsAdmin(req.user)) {
    Result<std::optional<User>> found = accounts_->Users().Find(req.user);
    if (!found) {
      http::WriteError(res, StoreFailed(found.error()));
      return;
    }
    user = std::move(*found);
  }
  if (!user) {
    http::WriteError(res, Error{"Only a stored account changes its password here; the administrator named by "
                                "the settings changes ADMIN_PASSWORD",
                                ErrorKind::Invalid, codes::kNoStoredAccount});
    return;
  }
  // A stolen token must not become a way to guess the password: wrong
  // current passwords count against the address like failed logins.
  if (const int64_t wait = throttle_->Begin(req.remoteAddress, user->username); wait > 0) {
    // Retry-After takes whole seconds, so the wait from Begin has to be in seconds.
    res.headers.Set("Retry-After", std::to_string(wait));
    http::WriteError(res, 429, "Too many wrong passwords, try again later", codes::kTooManyLogins);
    return;
  }
  // Begin has already counted this try. Returning here without a Refund is what makes a wrong
  // password keep its count.
  if (!accounts_->Gate().Verify(current, user->passwordHash)) {
    http::WriteError(res, Error{"The current password is wrong", ErrorKind::Invalid, codes::kWrongCurrentPassword});
    return;
  }
  // The right password was no guess.
  throttle_->Refund(req.remoteAddress, user->username);
  // Checked only after the current password has been proved and the try given back, so a new
  // password that is too short does not use up the caller's tries.
  if (CharacterCount(next) < models::kMinPasswordLength) {
    http::WriteError(res, kShortPassword);
    return;
  }
  Result<std::string> hash = accounts_->Gate().Hash(next);
  if (!hash) {
    http::WriteError(res, Error{hash.error().message, ErrorKind::Internal, codes::kInternal});
    return;
  }
  // Replace is given the whole account as read above, with only the hash changed.
  user->passwordHash = std::move(*hash);
  const AccountChange change{req.user, user->username, "updated", {{"password", "", ""}}};
  if (Status s = accounts_->SaveChange(change, [&] { return accounts_->Users().Replace(*user); }); !s) {
    http::WriteError(res, StoreFailed(s.error()));
    return;
  }
  WriteUser(res, 200, *user);
}

}  // namespace crm::handlers
