// The accounts on their file. A team has a handful of accounts, so the file
// is read whole into memory, and every change writes it whole again; each
// request looks its caller up here, which costs a lock and, unless the file
// changed on disk, no system call beyond one non-blocking read.
#include <boost/json/value.hpp>

#include <mutex>
#include <string_view>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "storage/file_io.hpp"
#include "storage/files/file_stores.hpp"
#include "storage/files/file_watch.hpp"

namespace crm::storage {
namespace {

// Only the owner may read the password hashes.
constexpr uint32_t kUsersFileMode = 0600;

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
    std::string text;
    if (ExamineFile(path_) == Presence::Present) {
      Status read = ReadFileInChunks(path_, [&](std::string_view chunk) -> Status {
        text.append(chunk);
        return {};
      });
      if (!read) return read;
    }
    std::vector<models::User> users;
    if (!text.empty()) {
      Result<boost::json::value> doc = json::ParseDocument(text);
      if (!doc) return Error{path_ + ": " + doc.error().message};
      if (!doc->is_array()) return Error{path_ + ": not a JSON array"};
      for (const boost::json::value& element : doc->get_array()) {
        Result<models::User> user = models::ReadStoredUser(element);
        if (!user) return Error{path_ + ": " + user.error().message};
        users.push_back(std::move(*user));
      }
    }
    users_ = std::move(users);
    loaded_ = true;
    return {};
  }

  // Writes `next` and keeps it once it is on disk; a failed save changes nothing.
  Status Save(std::vector<models::User> next) {
    std::vector<std::string> elements;
    elements.reserve(next.size());
    for (const models::User& user : next) {
      json::Writer w;
      models::WriteStoredUser(w, user);
      elements.push_back(w.Take());
    }
    // The data files' layout: "[]", or one element per line.
    std::vector<std::string_view> pieces;
    if (elements.empty()) {
      pieces.push_back("[]");
    } else {
      pieces.push_back("[\n");
      for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) pieces.push_back(",\n");
        pieces.push_back(elements[i]);
      }
      pieces.push_back("\n]");
    }
    Result<FileIdentity> written = WriteFileAtomically(
        path_, pieces.size(), [&](size_t i) { return pieces[i]; }, std::nullopt, kUsersFileMode);
    if (!written) return written.error();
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
