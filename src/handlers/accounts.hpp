#pragma once
// Who is calling, and the password checks of the stored accounts. The
// administrator named by the settings is no stored account; the token check
// has already proved the token, and this resolves whom it names.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "models/user.hpp"
#include "storage/history.hpp"
#include "storage/user_storage.hpp"
#include "util/result.hpp"

namespace crm::handlers {

// Runs password hashes and checks a few at a time. Each takes 64 MiB and a
// good part of a second of one core (util/password.hpp): twenty logins at once
// would otherwise take that memory twenty times and every core, and the
// other requests would wait behind them. The callers run on the server's
// worker threads, which may block; the pool adds threads for other requests
// while these wait their turn.
class PasswordGate {
 public:
  explicit PasswordGate(size_t slots);
  // About half the cores, at least one: hashes never take the whole machine.
  static size_t DefaultSlots();

  Result<std::string> Hash(std::string_view password);
  bool Verify(std::string_view password, const std::string& encoded);

  // Runs `work` once a place is free, and gives its result.
  template <class Work>
  auto Run(Work work) -> decltype(work()) {
    Slot slot(*this);
    return work();
  }

 private:
  // Holds one of the places for as long as it lives.
  class Slot {
   public:
    explicit Slot(PasswordGate& gate);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    PasswordGate& gate_;
  };

  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
};

// What the API tells about one change to an account: which fields changed,
// with their old and new values (none for the password).
struct AccountChange {
  struct Field {
    std::string name;
    std::string before;
    std::string after;
  };
  std::string by;        // who made it
  std::string username;  // whose account
  std::string action;    // "created" or "updated"
  std::vector<Field> fields;
};

// The outcome of a stored account's login.
enum class LoginVerdict { Accepted, Refused, Disabled };

class Accounts {
 public:
  // Account changes are recorded in `history` when one is given.
  Accounts(std::shared_ptr<storage::UserStorage> users, std::string adminUsername,
           std::shared_ptr<PasswordGate> gate = std::make_shared<PasswordGate>(PasswordGate::DefaultSlots()),
           std::shared_ptr<storage::HistoryStorage> history = nullptr);

  // Resolves the caller of a request whose token passed the check: sets
  // `req.role` (and `req.user` to the stored name's own letter case). The
  // settings' administrator and tokens that name no stored account (or no
  // one) act as the administrator. A disabled account is refused: 401
  // written to `res`, false returned; so is a store that cannot answer (500).
  bool Identify(http::Request& req, http::Response& res) const;

  // A stored account's login: Accepted gives the account's name as stored.
  // Unknown names are checked against a stand-in hash, so that the reply
  // time does not tell which names exist.
  Result<LoginVerdict> CheckLogin(std::string_view username, std::string_view password,
                                  std::string* storedName) const;

  const std::string& AdminUsername() const { return adminUsername_; }
  bool IsSettingsAdmin(std::string_view username) const {
    return models::SameUsername(username, adminUsername_);
  }
  // The settings' administrator as the API shows it.
  models::User SettingsAdmin() const;

  storage::UserStorage& Users() const { return *users_; }
  PasswordGate& Gate() const { return *gate_; }

  // Every change to an account is stored through here: `save` writes the
  // account, and the history gets the change's entries (creation, role,
  // disabling or enabling, a new password; never the password itself) in
  // the same durable step. The process log also gets a line, which an
  // operator reads for who changed whose access.
  Status SaveChange(const AccountChange& change, const std::function<Status()>& save) const;

 private:
  std::shared_ptr<storage::UserStorage> users_;
  std::string adminUsername_;
  std::shared_ptr<PasswordGate> gate_;
  std::shared_ptr<storage::HistoryStorage> history_;
  // A hash of a password nobody knows, at the same cost as the real ones.
  const std::string& StandInHash() const;
  mutable std::once_flag standInOnce_;
  mutable std::string standInHash_;
};

}  // namespace crm::handlers
