// The accounts in PostgreSQL: one row each in crm_users, whose unique index
// on the lower-cased name makes "taken ignoring letter case" the database's
// own rule, so two servers on one database cannot both create a name.
#include <string>
#include <vector>

#include "storage/pg/pg_stores.hpp"
#include "storage/pg/pool.hpp"
#include "storage/pg/users_table.hpp"
#include "util/time.hpp"

namespace crm::storage::pg {
namespace {

using models::User;

// The order is a contract: ParamsOf fills $1 to $7 in it, and UserOfRow reads the columns back by
// position, 0 to 6. A column added or moved here must be changed in both, and in the statements
// that number their parameters.
constexpr char kColumns[] = "username, display_name, role, disabled, feishu_user_id, created_at, password_hash";

// All values go as text, and the statements convert where needed: "true" through ::boolean, and an
// empty Feishu id to NULL through nullif.
std::vector<Param> ParamsOf(const User& user) {
  return {Param::Text(user.username),
          Param::Text(user.displayName),
          Param::Text(user.role),
          Param::Text(user.disabled ? "true" : "false"),
          Param::Text(user.feishuUserId.value_or("")),
          Param::Text(FormatRFC3339(user.createdAt)),
          Param::Text(user.passwordHash)};
}

// One row of kColumns. An empty Feishu id is kept as NULL.
User UserOfRow(const Rows& rows, int i) {
  User user;
  user.username = std::string(rows.Value(i, 0));
  user.displayName = std::string(rows.Value(i, 1));
  user.role = std::string(rows.Value(i, 2));
  // PostgreSQL writes a boolean in text form as "t" or "f", not as the "true" and "false" that
  // ParamsOf sends.
  user.disabled = rows.Value(i, 3) == "t";
  if (!rows.IsNull(i, 4)) user.feishuUserId = std::string(rows.Value(i, 4));
  // A creation time that can't be parsed becomes the default Timestamp, so one such row doesn't
  // make the whole list fail.
  user.createdAt = ParseRFC3339(rows.Value(i, 5)).value_or(Timestamp{});
  user.passwordHash = std::string(rows.Value(i, 6));
  return user;
}

}  // namespace

// Gives true when the account was added and false when the name is taken; an error means that the
// statement itself failed. It takes a connection rather than the pool, so a caller can run it
// along with other work on the same one.
Result<bool> InsertUser(Connection& conn, const User& user) {
  const std::vector<Param> params = ParamsOf(user);
  // DO NOTHING skips RETURNING on a conflict, so the row count tells the outcome: with "ann"
  // stored, inserting "Ann" gives no row and hence false.
  auto rows = conn.Execute("crm_users_create",
                           std::string("INSERT INTO crm_users (") + kColumns +
                               ") VALUES ($1, $2, $3, $4::boolean, nullif($5, ''), $6, $7) "
                               "ON CONFLICT (lower(username)) DO NOTHING RETURNING 1",
                           params);
  if (!rows) return rows.error();
  return rows->Count() == 1;
}

Result<std::vector<User>> SelectUsers(Connection& conn) {
  auto rows = conn.Execute("crm_users_list", std::string("SELECT ") + kColumns + " FROM crm_users ORDER BY seq");
  if (!rows) return rows.error();
  std::vector<User> users;
  users.reserve(static_cast<size_t>(rows->Count()));
  for (int i = 0; i < rows->Count(); ++i) users.push_back(UserOfRow(*rows, i));
  return users;
}

namespace {

class PostgresUserStorage final : public UserStorage {
 public:
  explicit PostgresUserStorage(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Both sides are lowered, as in the unique index, so at most one row can match and reading row 0
  // is enough. An unknown name gives an empty optional, not an error.
  Result<std::optional<User>> Find(std::string_view username) override {
    return pool_->With([&](Connection& conn) -> Result<std::optional<User>> {
      Param name = Param::Text(std::string(username));
      auto rows = conn.Execute("crm_users_find",
                               std::string("SELECT ") + kColumns + " FROM crm_users WHERE lower(username) = lower($1)",
                               std::span(&name, 1));
      if (!rows) return rows.error();
      if (rows->Count() == 0) return std::optional<User>();
      return std::optional<User>(UserOfRow(*rows, 0));
    });
  }

  Result<std::vector<User>> List() override {
    return pool_->With([&](Connection& conn) { return SelectUsers(conn); });
  }

  // There is no lookup beforehand: the insert itself decides whether the name is free, which
  // leaves no gap for another server to take it in between.
  Status Create(const User& user) override {
    return pool_->With([&](Connection& conn) -> Status {
      Result<bool> inserted = InsertUser(conn, user);
      if (!inserted) return inserted.error();
      if (!*inserted) return Error{"the user name \"" + user.username + "\" is taken", ErrorKind::Conflict};
      return {};
    });
  }

  Status Replace(const User& user) override {
    return pool_->With([&](Connection& conn) -> Status {
      std::vector<Param> params = ParamsOf(user);
      // Removing index 5 moves the password hash from $7 to $6, which is the number the statement
      // below uses. PostgreSQL would reject a call with a parameter the statement doesn't have.
      params.erase(params.begin() + 5);  // the creation time stays
      // The name keeps the letter case it was created with.
      auto rows = conn.Execute("crm_users_replace",
                               "UPDATE crm_users SET display_name = $2, role = $3, disabled = $4::boolean, "
                               "feishu_user_id = nullif($5, ''), password_hash = $6 "
                               "WHERE lower(username) = lower($1) RETURNING 1",
                               params);
      if (!rows) return rows.error();
      // RETURNING 1 gives a row for the account that was updated. None means that the name is
      // unknown, and Replace never creates the account.
      if (rows->Count() == 0) return Error{"no account \"" + user.username + "\"", ErrorKind::NotFound};
      return {};
    });
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<UserStorage> NewPostgresUserStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresUserStorage>(std::move(pool));
}

}  // namespace crm::storage::pg
