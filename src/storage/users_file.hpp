#pragma once
// The users file's layout, for the file store and the data move alike: a
// JSON array of accounts (models::WriteStoredUser), "[]" when empty, else
// one account per line like the data files; saved whole and atomically
// (WriteFileAtomically), readable by its owner alone since it holds the
// password hashes.
#include <cstdint>
#include <string>
#include <vector>

#include "models/user.hpp"
#include "util/result.hpp"

namespace crm::storage {

inline constexpr char kUsersFileName[] = "users.json";
inline constexpr uint32_t kUsersFileMode = 0600;

// The accounts in file order; a missing file holds none. Anything that is
// not such an array fails, naming the file.
Result<std::vector<models::User>> ReadUsersFile(const std::string& path);

Status WriteUsersFile(const std::string& path, const std::vector<models::User>& users);

}  // namespace crm::storage
