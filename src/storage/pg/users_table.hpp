#pragma once
// The crm_users table's statements, for the accounts' store and the data
// move alike.
#include <vector>

#include "models/user.hpp"
#include "storage/pg/connection.hpp"
#include "util/result.hpp"

namespace crm::storage::pg {

// Adds the account; false when its name is taken (ignoring letter case).
Result<bool> InsertUser(Connection& conn, const models::User& user);

// Every account in the order they were created.
Result<std::vector<models::User>> SelectUsers(Connection& conn);

}  // namespace crm::storage::pg
