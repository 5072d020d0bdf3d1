/*
 * Keeps the accounts in a vector behind one mutex, so a test can change them while other threads
 * look them up. Names match without regard to ASCII letter case: "Ana" and "ana" are one account.
 * Find and List hand out copies, which later changes do not touch.
 */
#pragma once
// The accounts as a test holds them: a list in memory behind the
// UserStorage interface, with a switch that makes every call fail.
#include <mutex>
#include <string>
#include <vector>

#include "storage/user_storage.hpp"
#include "util/text.hpp"

namespace crm::testing {

class MemoryUsers final : public storage::UserStorage {
 public:
  // An enabled member with an optional Feishu user id.
  static models::User Member(std::string username, std::optional<std::string> feishuUserId = std::nullopt,
                             bool disabled = false) {
    // The remaining fields keep their defaults, and the account is not stored until it is passed
    // to Create.
    models::User u;
    u.username = std::move(username);
    u.role = std::string(models::kRoleMember);
    u.feishuUserId = std::move(feishuUserId);
    u.disabled = disabled;
    return u;
  }

  Result<std::optional<models::User>> Find(std::string_view username) override {
    std::lock_guard lock(mutex_);
    // Checked before the search, so that a failing store differs from an unknown name, which is a
    // success holding nullopt.
    if (failing_) return Error{"users unreadable"};
    for (const auto& u : users_) {
      if (EqualsIgnoreAsciiCase(u.username, username)) return std::optional<models::User>(u);
    }
    return std::optional<models::User>();
  }
  Result<std::vector<models::User>> List() override {
    std::lock_guard lock(mutex_);
    if (failing_) return Error{"users unreadable"};
    return users_;
  }
  Status Create(const models::User& user) override {
    std::lock_guard lock(mutex_);
    for (const auto& u : users_) {
      if (EqualsIgnoreAsciiCase(u.username, user.username)) return Error{"taken", ErrorKind::Conflict};
    }
    users_.push_back(user);
    return {};
  }
  Status Replace(const models::User& user) override {
    std::lock_guard lock(mutex_);
    for (auto& u : users_) {
      if (EqualsIgnoreAsciiCase(u.username, user.username)) {
        // Overwrites the whole record, the spelling of the name included.
        u = user;
        return {};
      }
    }
    return Error{"no such user", ErrorKind::NotFound};
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }

 private:
  // Not recursive: a method holding it must not call another that locks.
  std::mutex mutex_;
  std::vector<models::User> users_;
  bool failing_ = false;
};

}  // namespace crm::testing
