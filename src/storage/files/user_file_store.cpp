// The accounts on their file. A team has a handful of accounts, so the file
// is read whole into memory, and every change writes it whole again; each
// request looks its caller up here, which costs a lock and, unless the file
// changed on disk, no system call beyond one non-blocking read.
#include <mutex>
#include <string_view>
#include <vector>

#include "storage/files/file_stores.hpp"
#include "storage/files/file_watch.hpp"
#include "storage/users_file.hpp"

namespace crm::storage {
namespace {

class UserFileStore final : public UserStorage {
 public:
  explicit UserFileStore(std::string path) : path_(std::move(path)), watch_(path_) {}

  Result<std::optional<models::User>> Find(std::string_view username) override {
    std::lock_guard lock(mu_);
    if (Status s = Load(); !s) return s.error();
    for (const models::User& user : users_) {
      if (models::SameUsername(user.username, username)) return std::optional<models::User>(user);
    }
    return std::optional<models::User>();
  }

  Result<std::vector<models::User>> List() override {
    std::lock_guard lock(mu_);
    if (Status s = Load(); !s) return s.error();
    return users_;
  }

  Status Create(const models::User& user) override {
    std::lock_guard lock(mu_);
    if (Status s = Load(); !s) return s;
    for (const models::User& other : users_) {
      if (models::SameUsername(other.username, user.username)) {
        return Error{"the user name \"" + user.username + "\" is taken", ErrorKind::Conflict};
      }
    }
    std::vector<models::User> next = users_;
    next.push_back(user);
    return Save(std::move(next));
  }

  Status Replace(const models::User& user) override {
    std::lock_guard lock(mu_);
    if (Status s = Load(); !s) return s;
    std::vector<models::User> next = users_;
    for (models::User& other : next) {
      if (models::SameUsername(other.username, user.username)) {
        // The name keeps the letter case it was created with, and the
        // account its creation time.
        std::string name = std::move(other.username);
        const Timestamp createdAt = other.createdAt;
        other = user;
        other.username = std::move(name);
        other.createdAt = createdAt;
        return Save(std::move(next));
      }
    }
    return Error{"no account \"" + user.username + "\"", ErrorKind::NotFound};
  }

 private:
  // Reads the file again when it may have changed since it was last read.
  Status Load() {
    if (loaded_ && !watch_.Changed()) return {};
    Result<std::vector<models::User>> users = ReadUsersFile(path_);
    if (!users) return users.error();
    users_ = std::move(*users);
    loaded_ = true;
    return {};
  }

  // Writes `next` and keeps it once it is on disk; a failed save changes nothing.
  Status Save(std::vector<models::User> next) {
    if (Status s = WriteUsersFile(path_, next); !s) return s;
    users_ = std::move(next);
    return {};
  }

  std::mutex mu_;
  std::string path_;
  FileWatch watch_;
  bool loaded_ = false;
  std::vector<models::User> users_;
};

}  // namespace

std::shared_ptr<UserStorage> NewUserStorage(const std::string& filePath) {
  return std::make_shared<UserFileStore>(filePath);
}

}  // namespace crm::storage
