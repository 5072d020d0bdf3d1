#include "handlers/accounts.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "handlers/json_reply.hpp"
#include "util/error_codes.hpp"
#include "util/password.hpp"
#include "util/process_log.hpp"

namespace crm::handlers {

PasswordGate::Slot::Slot(PasswordGate& gate) : gate_(gate) {
  std::unique_lock lock(gate_.mu_);
  gate_.freed_.wait(lock, [&] { return gate_.free_ > 0; });
  --gate_.free_;
}

PasswordGate::Slot::~Slot() {
  {
    std::lock_guard lock(gate_.mu_);
    ++gate_.free_;
  }
  gate_.freed_.notify_one();
}

PasswordGate::PasswordGate(size_t slots) : free_(std::max<size_t>(1, slots)) {}

size_t PasswordGate::DefaultSlots() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

Result<std::string> PasswordGate::Hash(std::string_view password) {
  return Run([&] { return password::Hash(password); });
}

bool PasswordGate::Verify(std::string_view password, const std::string& encoded) {
  return Run([&] { return password::Verify(password, encoded); });
}

Accounts::Accounts(std::shared_ptr<storage::UserStorage> users, std::string adminUsername,
                   std::shared_ptr<PasswordGate> gate, std::shared_ptr<storage::HistoryStorage> history)
    : users_(std::move(users)),
      adminUsername_(std::move(adminUsername)),
      gate_(std::move(gate)),
      history_(std::move(history)) {}

const std::string& Accounts::StandInHash() const {
  // Made at the first login of an unknown name, not at start: a hash costs
  // its memory (tens of MiB) for a moment, which a server whose team has no
  // accounts need never spend.
  std::call_once(standInOnce_, [this] {
    Result<std::string> standIn = password::Hash("stand-in for names that have no account");
    if (standIn) standInHash_ = std::move(*standIn);
  });
  return standInHash_;
}

bool Accounts::Identify(http::Request& req, http::Response& res) const {
  req.role = std::string(models::kRoleAdmin);
  // The settings' administrator, and tokens that name nobody: as always.
  if (req.user.empty() || req.user == adminUsername_) return true;
  Result<std::optional<models::User>> found = users_->Find(req.user);
  if (!found) {
    http::WriteError(res, StoreFailed(found.error()));
    return false;
  }
  // A signed token for a name without an account: only the key's holder can
  // make one, and it has always meant the administrator.
  if (!found->has_value()) return true;
  const models::User& user = **found;
  if (user.disabled) {
    http::WriteError(res, Error{"账号已停用", ErrorKind::Unauthorized, codes::kAccountDisabled});
    return false;
  }
  req.user = user.username;
  req.role = user.role;
  return true;
}

Result<LoginVerdict> Accounts::CheckLogin(std::string_view username, std::string_view password,
                                          std::string* storedName) const {
  Result<std::optional<models::User>> found =
      models::ValidUsername(username) ? users_->Find(username) : std::optional<models::User>();
  if (!found) return found.error();
  if (!found->has_value()) {
    (void)gate_->Verify(password, StandInHash());
    return LoginVerdict::Refused;
  }
  const models::User& user = **found;
  if (!gate_->Verify(password, user.passwordHash)) return LoginVerdict::Refused;
  if (user.disabled) return LoginVerdict::Disabled;
  if (storedName != nullptr) *storedName = user.username;
  return LoginVerdict::Accepted;
}

models::User Accounts::SettingsAdmin() const {
  models::User admin;
  admin.username = adminUsername_;
  admin.displayName = adminUsername_;
  admin.role = std::string(models::kRoleAdmin);
  return admin;
}

namespace {

// The history's view of a change: one entry for each thing it records.
std::vector<storage::AccountChange> HistoryChanges(const AccountChange& change) {
  using What = storage::AccountChange::What;
  std::vector<storage::AccountChange> out;
  if (change.action == "created") {
    std::string role;
    for (const AccountChange::Field& f : change.fields) {
      if (f.name == "role") role = f.after;
    }
    out.push_back({What::Created, change.username, "", role});
    return out;
  }
  for (const AccountChange::Field& f : change.fields) {
    if (f.name == "role") {
      out.push_back({What::Role, change.username, f.before, f.after});
    } else if (f.name == "disabled") {
      out.push_back({f.after == "true" ? What::Disabled : What::Enabled, change.username, "", ""});
    } else if (f.name == "password") {
      out.push_back({What::PasswordChanged, change.username, "", ""});
    }
  }
  return out;
}

}  // namespace

Status Accounts::SaveChange(const AccountChange& change, const std::function<Status()>& save) const {
  const std::vector<storage::AccountChange> entries = history_ ? HistoryChanges(change) : std::vector<storage::AccountChange>();
  Status saved = entries.empty() ? save() : history_->RecordAccountChanges(entries, save);
  if (!saved) return saved;
  std::string line = "account \"" + change.username + "\" " + change.action + " by \"" + change.by + "\"";
  for (size_t i = 0; i < change.fields.size(); ++i) {
    const AccountChange::Field& f = change.fields[i];
    line += i == 0 ? ": " : ", ";
    line += f.name;
    // Only the values of a fixed form: a display name may hold anything,
    // line breaks included.
    if (f.name == "role" || f.name == "disabled") line += " " + f.before + " -> " + f.after;
  }
  LogLine(line);
  return {};
}

}  // namespace crm::handlers
