// The data move between the data files and PostgreSQL (data_transfer.hpp):
// the one place that reads and writes both, through the data files' layout
// (data_file.hpp) and the database's tables (pg/record_table.hpp).
#include "storage/transfer/data_transfer.hpp"

#include "storage/data_file.hpp"
#include "storage/pg/migrations.hpp"
#include "storage/pg/record_table.hpp"
#include "storage/pg/users_table.hpp"
#include "storage/users_file.hpp"

namespace crm::storage {
namespace {

using models::Customer;
using models::FollowUp;

// The records of one data file in file order; a missing file has none.
template <class Record>
Result<std::vector<Record>> ReadRecords(const std::string& path) {
  std::vector<Record> records;
  // Records gathered before a failure are dropped with the vector, so a caller gets the whole file
  // or an error.
  if (Status s = ReadDataFile<Record>(path, [&](Record&& r) { records.push_back(std::move(r)); }); !s) {
    return s.error();
  }
  return records;
}

template <class Record>
Result<size_t> CopyIn(pg::Connection& conn, const std::string& dataDir) {
  auto records = ReadRecords<Record>(DataFilePath<Record>(dataDir));
  if (!records) return records.error();
  // Counted now because the next step moves the records away.
  const size_t count = records->size();
  if (Status s = pg::RecordTable<Record>::InsertAll(conn, std::move(*records)); !s) return s.error();
  return count;
}

std::string UsersPath(const std::string& dataDir) { return dataDir + "/" + kUsersFileName; }

Result<size_t> CopyUsersIn(pg::Connection& conn, const std::string& dataDir) {
  auto users = ReadUsersFile(UsersPath(dataDir));
  if (!users) return users.error();
  for (const models::User& user : *users) {
    Result<bool> inserted = pg::InsertUser(conn, user);
    if (!inserted) return inserted.error();
    // The import has found or made the accounts table empty under its lock, so a name that is
    // refused here can only clash with an earlier account of the same file.
    if (!*inserted) return Error{UsersPath(dataDir) + ": the user name \"" + user.username + "\" appears twice"};
  }
  return users->size();
}

Result<size_t> CopyUsersOut(pg::Connection& conn, const std::string& dataDir) {
  auto users = pg::SelectUsers(conn);
  if (!users) return users.error();
  if (Status s = WriteUsersFile(UsersPath(dataDir), *users); !s) return s.error();
  return users->size();
}

Result<bool> HoldsRecords(pg::Connection& conn) {
  // EXISTS needs only one row of a table, so nothing is counted. Accounts alone are enough to make
  // the database count as holding records.
  auto rows = conn.Run(
      "SELECT EXISTS (SELECT FROM crm_customers) OR EXISTS (SELECT FROM crm_followups) "
      "OR EXISTS (SELECT FROM crm_users)");
  if (!rows) return rows.error();
  // PostgreSQL sends a boolean in text form as "t" or "f".
  return rows->Value(0, 0) == "t";
}

// The table's stored encodings in storing order, as the data file's text.
template <class Record>
Result<size_t> CopyOut(pg::Connection& conn, const std::string& dataDir) {
  // Rows have no order of their own in SQL, so the sort by seq is what keeps the file in storing
  // order. The stored text is passed on as it is, without decoding the records.
  auto rows = conn.Run("SELECT doc FROM " + pg::RecordTable<Record>::kTable + " ORDER BY seq");
  if (!rows) return rows.error();
  auto written = WriteDataFile(DataFilePath<Record>(dataDir), static_cast<size_t>(rows->Count()),
                               [&](size_t k) { return rows->Value(static_cast<int>(k), 0); });
  if (!written) return written.error();
  return static_cast<size_t>(rows->Count());
}

// Whether a data file holds at least one record (a missing file or an empty array does not).
template <class Record>
Result<bool> FileHoldsRecords(const std::string& path) {
  // Reads the whole file rather than looking at its size, so a file that cannot be read yields an
  // error instead of passing for an empty one.
  auto records = ReadRecords<Record>(path);
  if (!records) return records.error();
  return !records->empty();
}

// Used by both directions, so an export migrates its source database too. That has to happen
// before the export's transaction begins, because PostgreSQL refuses schema changes in a read-only
// one. The columns are checked last, against the migrated tables.
Status Connected(pg::Connection& conn) {
  if (Status s = conn.Connect(); !s) return s;
  if (Status s = pg::Migrate(conn); !s) return s;
  return pg::CheckColumns(conn);
}

}  // namespace

Result<TransferCounts> ImportDataFiles(const std::string& dataDir, const std::string& url, bool replace) {
  pg::Connection conn(url);
  if (Status s = Connected(conn); !s) return s.error();
  TransferCounts counts;
  // A transaction belongs to the connection and not to a table, so the customers' InTransaction
  // also covers the follow-ups and the accounts.
  Status done = pg::RecordTable<Customer>::InTransaction(conn, [&]() -> Status {
    // Other servers' writes wait until the copy is complete.
    if (auto r = conn.Run("LOCK TABLE crm_customers, crm_followups, crm_users IN EXCLUSIVE MODE"); !r) {
      return r.error();
    }
    // Asked only once the lock is held: asked earlier, another server could store a record between
    // the answer and the copy.
    auto holds = HoldsRecords(conn);
    if (!holds) return holds.error();
    if (*holds && !replace) return Error{"the database already holds records: add --replace to delete them first"};
    if (*holds) {
      // Runs in the same transaction as the copy, so other connections go on reading the old rows
      // until the new ones are committed.
      if (auto r = conn.Run("DELETE FROM crm_customers; DELETE FROM crm_followups; DELETE FROM crm_users"); !r) {
        return r.error();
      }
      // The rows went by plain SQL and not through RecordTable, so its count is cleared
      // separately, for each of the two record tables.
      if (Status s = pg::RecordTable<Customer>::ClearCount(conn); !s) return s;
      if (Status s = pg::RecordTable<FollowUp>::ClearCount(conn); !s) return s;
    }
    auto customers = CopyIn<Customer>(conn, dataDir);
    if (!customers) return customers.error();
    auto followUps = CopyIn<FollowUp>(conn, dataDir);
    if (!followUps) return followUps.error();
    auto users = CopyUsersIn(conn, dataDir);
    if (!users) return users.error();
    // Filled by position, so the order must match the fields of TransferCounts; a swapped pair of
    // sizes would still compile.
    counts = {*customers, *followUps, *users};
    return {};
  });
  if (!done) return done.error();
  return counts;
}

Result<TransferCounts> ExportDataFiles(const std::string& url, const std::string& dataDir, bool replace) {
  const std::string customersPath = DataFilePath<Customer>(dataDir);
  const std::string followUpsPath = DataFilePath<FollowUp>(dataDir);
  // Checked before connecting, so a refusal never touches the database. With `replace` the old
  // files are not read at all, and a damaged one does not stop the export.
  if (!replace) {
    auto customers = FileHoldsRecords<Customer>(customersPath);
    if (!customers) return customers.error();
    auto followUps = FileHoldsRecords<FollowUp>(followUpsPath);
    if (!followUps) return followUps.error();
    if (*customers || *followUps) {
      // When both files hold records, the message names the customers file.
      return Error{(*customers ? customersPath : followUpsPath) + " already holds records: add --replace to overwrite"};
    }
    auto users = ReadUsersFile(UsersPath(dataDir));
    if (!users) return users.error();
    if (!users->empty()) return Error{UsersPath(dataDir) + " already holds accounts: add --replace to overwrite"};
  }
  pg::Connection conn(url);
  if (Status s = Connected(conn); !s) return s.error();
  TransferCounts counts;
  // One snapshot for every file.
  Status done = pg::RecordTable<Customer>::InTransaction(conn, [&]() -> Status {
    // Under REPEATABLE READ the first query fixes what all three copies see. Otherwise a customer
    // and its follow-up stored between two of the reads could leave the follow-up in its file
    // without the customer.
    auto customers = CopyOut<Customer>(conn, dataDir);
    if (!customers) return customers.error();
    auto followUps = CopyOut<FollowUp>(conn, dataDir);
    if (!followUps) return followUps.error();
    auto users = CopyUsersOut(conn, dataDir);
    if (!users) return users.error();
    counts = {*customers, *followUps, *users};
    return {};
  }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  if (!done) return done.error();
  return counts;
}

}  // namespace crm::storage
