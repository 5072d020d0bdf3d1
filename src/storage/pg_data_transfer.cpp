/*
 * Copies customers and follow-ups between a directory's customers.json and followups.json and a
 * PostgreSQL database, in either direction. Both directions open their own connection, bring the
 * schema up to date and do their copying inside one transaction. The import parses the files into
 * records and inserts them, while the export writes the stored encodings out without parsing them.
 * Unless told to replace, each refuses a target that already holds records.
 */
#include "storage/pg_data_transfer.hpp"

#include "json/record_array_reader.hpp"
#include "storage/file_io.hpp"
#include "storage/pg_migrations.hpp"
#include "storage/pg_tables.hpp"

namespace crm::storage {
namespace {

// The records of one data file in file order; a missing file has none.
template <class Table, class Record>
Result<std::vector<Record>> ReadDataFile(const std::string& path) {
  std::vector<Record> records;
  if (ExamineFile(path) == Presence::Missing) return records;
  // BeginRecord appends an empty record and Field fills the last one, so a field may only arrive
  // after its record has begun. The index i counts in the order of Keys(), which the reader is
  // given below.
  struct Sink : json::RecordSink {
    std::vector<Record>& out;
    explicit Sink(std::vector<Record>& o) : out(o) {}
    void BeginRecord() override { out.emplace_back(); }
    Status Field(size_t i, const json::FieldValue& v) override { return Table::RecordTraits::SetField(out.back(), i, v); }
    void EndRecord() override {}
  } sink(records);
  json::RecordArrayReader reader(Table::RecordTraits::Keys(), sink);
  if (Status s = ReadFileInChunks(path, [&](std::string_view chunk) { return reader.Feed(chunk); }); !s) {
    return s.error();
  }
  // Only here does the reader learn that the input has ended, so this status matters even when
  // every chunk was accepted.
  if (Status s = reader.Finish(); !s) return s.error();
  return records;
}

// Runs inside the caller's transaction, so an error here undoes whatever that transaction did
// before.
template <class Table, class Record>
Result<size_t> CopyIn(pg::Connection& conn, const std::string& path) {
  auto records = ReadDataFile<Table, Record>(path);
  if (!records) return records.error();
  // Taken before the records are moved away.
  const size_t count = records->size();
  if (Status s = Table::InsertAll(conn, std::move(*records)); !s) return s.error();
  return count;
}

Result<bool> HoldsRecords(pg::Connection& conn) {
  auto rows = conn.Run("SELECT EXISTS (SELECT FROM crm_customers) OR EXISTS (SELECT FROM crm_followups)");
  if (!rows) return rows.error();
  // PostgreSQL's text form of a true boolean is "t". The query gives exactly one row even when
  // both tables are empty.
  return rows->Value(0, 0) == "t";
}

// The table's stored encodings in storing order, as the data file's text.
Result<size_t> CopyOut(pg::Connection& conn, std::string_view table, const std::string& path) {
  // The name is joined into the statement as it stands, so it must be a fixed table name, as the
  // traits' constants are.
  auto rows = conn.Run("SELECT doc FROM " + std::string(table) + " ORDER BY seq");
  if (!rows) return rows.error();
  // The pieces are views into `rows` and into literals, so `rows` must live until the file is
  // written. Records A and B come out as "[", A followed by ",", B, and "]", each on its own line;
  // an empty table gives "[]".
  std::vector<std::string_view> pieces;
  if (rows->Count() == 0) pieces.push_back("[]");
  for (int i = 0; i < rows->Count(); ++i) {
    pieces.push_back(i == 0 ? "[\n" : ",\n");
    pieces.push_back(rows->Value(i, 0));
  }
  if (rows->Count() > 0) pieces.push_back("\n]");
  if (auto written = WriteFileAtomically(path, pieces); !written) return written.error();
  return static_cast<size_t>(rows->Count());
}

// Whether a data file holds at least one record (a missing file or an empty array does not).
template <class Table, class Record>
Result<bool> FileHoldsRecords(const std::string& path) {
  // The whole file is parsed, so one that cannot be read as records is an error and stops an
  // export that may not replace it.
  auto records = ReadDataFile<Table, Record>(path);
  if (!records) return records.error();
  return !records->empty();
}

// Migrating comes before any transaction of the callers: the export's is READ ONLY and could not
// change the schema.
Status Connected(pg::Connection& conn) {
  if (Status s = conn.Connect(); !s) return s;
  return pg::Migrate(conn);
}

}  // namespace

Result<TransferCounts> ImportDataFiles(const std::string& dataDir, const std::string& url, bool replace) {
  pg::Connection conn(url);
  if (Status s = Connected(conn); !s) return s.error();
  TransferCounts counts;
  Status done = pg::CustomerTable::InTransaction(conn, [&]() -> Status {
    // Other servers' writes wait until the copy is complete.
    if (auto r = conn.Run("LOCK TABLE crm_customers, crm_followups IN EXCLUSIVE MODE"); !r) return r.error();
    // Asked only once the lock is held, so no other connection can add a record between this check
    // and the copy. Plain reads still go through in this lock mode.
    auto holds = HoldsRecords(conn);
    if (!holds) return holds.error();
    if (*holds && !replace) return Error{"the database already holds records: add --replace to delete them first"};
    if (*holds) {
      // The deletion shares the copy's transaction, so if a file turns out unreadable the old
      // records come back with the rollback.
      if (auto r = conn.Run("DELETE FROM crm_customers; DELETE FROM crm_followups"); !r) return r.error();
      if (Status s = pg::CustomerTable::ClearCount(conn); !s) return s;
      if (Status s = pg::FollowUpTable::ClearCount(conn); !s) return s;
    }
    // A missing file counts as zero records, so when replacing, its table ends up empty.
    auto customers = CopyIn<pg::CustomerTable, models::Customer>(conn, dataDir + "/customers.json");
    if (!customers) return customers.error();
    auto followUps = CopyIn<pg::FollowUpTable, models::FollowUp>(conn, dataDir + "/followups.json");
    if (!followUps) return followUps.error();
    counts = {*customers, *followUps};
    return {};
  });
  if (!done) return done.error();
  return counts;
}

Result<TransferCounts> ExportDataFiles(const std::string& url, const std::string& dataDir, bool replace) {
  const std::string customersPath = dataDir + "/customers.json";
  const std::string followUpsPath = dataDir + "/followups.json";
  // The files are checked before connecting, so a refusal needs no database. When both hold
  // records, the message names customers.json.
  if (!replace) {
    auto customers = FileHoldsRecords<pg::CustomerTable, models::Customer>(customersPath);
    if (!customers) return customers.error();
    auto followUps = FileHoldsRecords<pg::FollowUpTable, models::FollowUp>(followUpsPath);
    if (!followUps) return followUps.error();
    if (*customers || *followUps) {
      return Error{(*customers ? customersPath : followUpsPath) + " already holds records: add --replace to overwrite"};
    }
  }
  pg::Connection conn(url);
  if (Status s = Connected(conn); !s) return s.error();
  TransferCounts counts;
  // One snapshot for both files.
  Status done = pg::CustomerTable::InTransaction(conn, [&]() -> Status {
    auto customers = CopyOut(conn, pg::CustomerTraits::kTable, customersPath);
    if (!customers) return customers.error();
    auto followUps = CopyOut(conn, pg::FollowUpTraits::kTable, followUpsPath);
    if (!followUps) return followUps.error();
    counts = {*customers, *followUps};
    return {};
  }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // The counts are handed back only after the transaction has ended without error.
  if (!done) return done.error();
  return counts;
}

}  // namespace crm::storage
