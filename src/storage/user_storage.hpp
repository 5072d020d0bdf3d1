#pragma once
// The accounts, kept beside the records by the same backend (a data file,
// or a table in PostgreSQL).
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "models/user.hpp"
#include "util/result.hpp"

namespace crm::storage {

class UserStorage {
 public:
  virtual ~UserStorage() = default;

  // The account whose name equals `username` ignoring letter case; nullopt
  // when there is none.
  virtual Result<std::optional<models::User>> Find(std::string_view username) = 0;
  // Every account, in the order they were created.
  virtual Result<std::vector<models::User>> List() = 0;
  // Adds the account; a Conflict error when the name is taken (ignoring case).
  virtual Status Create(const models::User& user) = 0;
  // Replaces the stored account of the same name (ignoring case); its name's
  // letter case and its creation time stay as created. NotFound when there is none.
  virtual Status Replace(const models::User& user) = 0;
};

}  // namespace crm::storage
