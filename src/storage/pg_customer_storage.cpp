// The customer records in PostgreSQL (see pg_record_table.hpp).
#include <algorithm>
#include <unordered_set>

#include "storage/duplicate_rule.hpp"
#include "storage/pg_tables.hpp"
#include "storage/pg_storage.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace pg {

using Table = CustomerTable;

// Position of the field keyed "customerName" in kCustomerFields, worked out at compile time. If no
// field had that key, the value would be the array's size, one past the last valid index.
constexpr size_t kNameField = [] {
  for (size_t i = 0; i < models::kCustomerFields.size(); ++i) {
    if (models::kCustomerFields[i].key == "customerName") return i;
  }
  return models::kCustomerFields.size();
}();

// Most calls pass straight on to table_. The import is written out here because it needs a lock of
// its own, a verdict for each row and a second way of saving when the single transaction fails.
class PostgresCustomerStorage final : public CustomerStorage {
 public:
  explicit PostgresCustomerStorage(std::shared_ptr<Pool> pool) : table_(std::move(pool)) {}

  Result<StoredCustomer> CreateCustomer(Customer customer) override {
    return table_.Append(std::move(customer), GenerateRecordId);
  }

  Status DeleteCustomer(const std::string& id) override { return table_.RemoveFirst(id); }

  Result<Page<Customer>> ListCustomers(const ListQuery& query) override { return table_.List(query); }

  Status EachCustomer(const ListQuery& query, const std::function<Status(const Customer&)>& visit) override {
    return table_.Each(query, [&](const Table::Entry& e) { return visit(e->record); });
  }

  Result<StoredCustomer> GetCustomerByID(const std::string& id) override { return table_.Find(id); }

  // The lambda may hold `u` by reference because it runs before ChangeFirst returns. The row stays
  // locked from the read to the write, and an identifier that matches no record ends in success
  // with nothing written.
  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& u) override {
    return table_.ChangeFirst(id, [&u](Customer& c) { models::ApplyCustomerUpdate(c, u); });
  }

  Result<std::vector<std::string>> CustomerNames() override {
    return table_.DistinctInListOrder(kNameField);
  }

  Result<ChoiceLists> CustomerChoices(std::span<const size_t> fields, size_t limit) override {
    return table_.Choices(fields, limit);
  }

  ImportOutcome ImportCustomers(std::vector<Customer> candidates) override {
    // Times and identifiers are settled before the first attempt, so the row-by-row pass below
    // stores the same values the failed transaction tried to store. Values the candidate brings
    // along are kept.
    for (auto& c : candidates) {
      if (c.createdAt.IsZero()) c.createdAt = Timestamp::Now();
      if (c.id.empty()) c.id = GenerateRecordId();
    }
    // All rows in one transaction, which holds the import lock so that two
    // imports (on any server) never both take the same new description.
    ImportOutcome outcome;
    // Tells the two kinds of failure apart: it stays false when no connection, transaction or lock
    // was had, and turns true once the lock is held, even if judging or saving fails afterwards.
    bool decided = false;
    Status saved = table_.Connections().With([&](Connection& conn) {
      return Table::InTransaction(conn, [&]() -> Status {
        // The row lock lasts until the transaction ends, so a second import waits here. Under
        // PostgreSQL's default isolation level its later queries then see the rows the first one
        // committed, which is why the lock must come before Judge.
        auto locked = conn.Execute("import_lock", "SELECT name FROM crm_locks WHERE name = 'import' FOR UPDATE");
        if (!locked) return locked.error();
        decided = true;
        // Counts start from zero whenever this body runs, so nothing is added to the tally of an
        // earlier run.
        outcome = {};
        auto verdicts = Judge(conn, candidates);
        if (!verdicts) return verdicts.error();
        std::vector<Customer> accepted;
        for (size_t i = 0; i < candidates.size(); ++i) {
          if ((*verdicts)[i].duplicate) {
            ++outcome.counts.duplicates;
          } else {
            // Copied, not moved: the row-by-row pass needs the candidates whole if this
            // transaction fails.
            accepted.push_back(candidates[i]);
          }
        }
        outcome.counts.imported = accepted.size();
        return Table::InsertAll(conn, std::move(accepted));
      });
    });
    if (saved) return outcome;
    // Without the lock no row was judged, so the import stops with zero counts instead of trying
    // the rows singly.
    if (!decided) return {{}, ImportFailure::CheckingDuplicate};

    // The transaction failed and saved nothing: go row by row, each row its
    // own commit, so that the rows before a failing one stay saved.
    outcome = {};
    // Each description is looked up just before its own insert, so earlier rows of this upload are
    // found in the table like any other. For descriptions A, A, B, none of them stored, the first
    // A is saved, the second counts as a duplicate and B is saved: 2 imported, 1 duplicate.
    for (const auto& candidate : candidates) {
      auto exists = table_.Connections().With(
          [&](Connection& conn) { return DescriptionStored(conn, candidate.description); });
      if (!exists) {
        outcome.failure = ImportFailure::CheckingDuplicate;
        return outcome;
      }
      if (*exists) {
        ++outcome.counts.duplicates;
        continue;
      }
      // One statement: its own commit.
      Status stored = table_.Connections().With([&](Connection& conn) -> Status {
        auto inserted = Table::Insert(conn, candidate);
        if (!inserted) return inserted.error();
        return {};
      });
      // The counts returned with a failure cover the rows handled before it, and those imported
      // stay committed.
      if (!stored) {
        outcome.failure = ImportFailure::Saving;
        return outcome;
      }
      ++outcome.counts.imported;
    }
    return outcome;
  }

  // Takes no lock and writes nothing, so the verdicts hold for the moment of asking; an import
  // that commits afterwards can change them.
  Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<Customer>& candidates) override {
    return table_.Connections().With([&](Connection& conn) -> Result<std::vector<ImportVerdict>> {
      return Judge(conn, candidates);
    });
  }

  Status Ping() override { return table_.Ping(); }

 private:
  // Which candidates' descriptions are stored already, asked of the database
  // a slice of candidates at a time (the hash index answers each), so that
  // neither the import nor its preview reads the whole table.
  // Each candidate's fate under the import's duplicate rule: against the
  // stored descriptions and the earlier rows of the same upload.
  static Result<std::vector<ImportVerdict>> Judge(Connection& conn, const std::vector<Customer>& candidates) {
    auto stored = StoredAmong(conn, candidates);
    if (!stored) return stored.error();
    DuplicateRule rule;
    rule.Reserve(candidates.size());
    // The stored descriptions all go into the rule before the first verdict is asked for. Verdict
    // i belongs to candidate i, which ImportCustomers relies on when it indexes both by the same
    // number.
    for (size_t i = 0; i < candidates.size(); ++i) {
      if ((*stored)[i]) rule.AddStored(candidates[i].description);
    }
    std::vector<ImportVerdict> verdicts;
    verdicts.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) verdicts.push_back(rule.Judge(candidates[i].description, i));
    return verdicts;
  }

  // Element i of the result tells whether candidates[i] has its description in the table. With
  // 2500 candidates three queries run, for 0-999, 1000-1999 and 2000-2499; with none, no query
  // runs.
  static Result<std::vector<bool>> StoredAmong(Connection& conn, const std::vector<Customer>& candidates) {
    constexpr size_t kSlice = 1000;
    std::vector<bool> stored(candidates.size(), false);
    for (size_t begin = 0; begin < candidates.size(); begin += kSlice) {
      const size_t end = std::min(candidates.size(), begin + kSlice);
      // A bytea[] literal: each description as a quoted hex value.
      std::string array = "{";
      // The array parser strips one level of backslashes, so each value carries two before the x,
      // leaving the single one that bytea's hex form needs. "Hi" and "a" become
      // {"\\x4869","\\x61"}. Hex digits need no further quoting, whatever bytes a description
      // holds.
      for (size_t i = begin; i < end; ++i) array += (i > begin ? ",\"\\\\x" : "\"\\\\x") + Hex(candidates[i].description) + "\"";
      array += "}";
      Param p = Param::Text(std::move(array));
      auto rows = conn.Execute("customer_descriptions_stored",
                               "SELECT DISTINCT encode(description_bytes, 'hex') FROM crm_customers "
                               "WHERE description_bytes = ANY($1::bytea[])",
                               std::span(&p, 1));
      if (!rows) return rows.error();
      std::unordered_set<std::string> found;
      // encode() yields lower-case hex without a prefix, the very form Hex gives, so the two
      // compare as plain strings. Upper-case digits in Hex would make every lookup miss.
      for (int r = 0; r < rows->Count(); ++r) found.emplace(rows->Value(r, 0));
      for (size_t i = begin; i < end; ++i) stored[i] = found.contains(Hex(candidates[i].description));
    }
    return stored;
  }

  static std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned so that bytes above 127 give no negative index: 0xC3 is 195, whose halves
    // 12 and 3 give "c3".
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }

  // The single-row counterpart of StoredAmong, for the row-by-row pass. The description goes as
  // raw bytes, so the match is exact, letter case and spaces included.
  static Result<bool> DescriptionStored(Connection& conn, const std::string& description) {
    Param p = Param::Bytes(description);
    auto rows = conn.Execute("customer_description_stored",
                             "SELECT 1 FROM crm_customers WHERE description_bytes = $1 LIMIT 1", std::span(&p, 1));
    if (!rows) return rows.error();
    return rows->Count() > 0;
  }

  Table table_;
};

std::shared_ptr<CustomerStorage> NewPostgresCustomerStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresCustomerStorage>(std::move(pool));
}

}  // namespace pg
}  // namespace crm::storage
