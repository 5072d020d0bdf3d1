// The customer records in PostgreSQL: the generic operations come from
// TableStore; here is what only customers do, the import and the names.
#include <algorithm>
#include <unordered_set>

#include "storage/duplicate_rule.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/table_store.hpp"

namespace crm::storage::pg {
namespace {

using models::Customer;

class PostgresCustomerStorage final : public TableStore<CustomerStorage> {
 public:
  using TableStore::TableStore;

  Result<std::vector<std::string>> CustomerNames() override {
    return table_.DistinctInListOrder(kNameField<Customer>);
  }

  BatchImport ImportAtOnce(const std::vector<Customer>& candidates) override {
    // All rows in one transaction, which holds the import lock so that two
    // imports (on any server) never both take the same new description.
    BatchImport batch;
    Status saved = table_.Connections().With([&](Connection& conn) {
      return Table::InTransaction(conn, [&]() -> Status {
        auto locked = conn.Execute("import_lock", "SELECT name FROM crm_locks WHERE name = 'import' FOR UPDATE");
        if (!locked) return locked.error();
        batch.judged = true;
        batch.counts = {};
        auto verdicts = Judge(conn, candidates);
        if (!verdicts) return verdicts.error();
        std::vector<Customer> accepted;
        for (size_t i = 0; i < candidates.size(); ++i) {
          if ((*verdicts)[i].duplicate) {
            ++batch.counts.duplicates;
          } else {
            accepted.push_back(candidates[i]);
          }
        }
        batch.counts.imported = static_cast<int64_t>(accepted.size());
        if (accepted.empty()) return {};
        const std::string lastId = accepted.back().id;
        if (Status s = AppendHistory(conn, ImportEntry(batch.counts.imported, batch.counts.duplicates, lastId)); !s) {
          return s;
        }
        return Table::InsertAll(conn, std::move(accepted));
      });
    });
    batch.saved = saved.ok();
    return batch;
  }

  Result<BulkOutcome> ApplyBulk(const std::vector<std::string>& ids, const BulkJudge& judge,
                                const BulkMark& mark) override {
    BulkOutcome outcome;
    std::optional<std::string> missing;
    Status saved = table_.Connections().With([&](Connection& conn) {
      outcome = {};
      missing.reset();
      return Table::InTransaction(conn, [&]() -> Status {
        int64_t removedRows = 0;
        bool locked = false;
        for (const auto& id : ids) {
          int64_t seq = 0;
          auto found = Table::FindFirst(conn, id, true, &seq);
          if (!found) return found.error();
          const Customer* stored = *found ? &(*found)->record : nullptr;
          BulkStep step = judge(id, stored);
          if (step.kind == BulkStep::Kind::Missing) {
            missing = id;
            return Error{"Customer \"" + id + "\" not found", ErrorKind::NotFound};  // rolls everything back
          }
          if (step.kind == BulkStep::Kind::Put && stored != nullptr) {
            std::optional<HistoryEntry> note;
            Status s = Table::Change(conn, id, [&](Customer& r) { r = std::move(step.record); }, nullptr, &note);
            if (!s) return s;
            if (!note) {
              outcome.kept.push_back(id);
              continue;
            }
            if (Status a = AppendHistory(conn, *note); !a) return a;
          } else if (step.kind == BulkStep::Kind::Put) {
            // Restores queue on the import lock, as a single restore does, so
            // that two never both find the identifier free; the identifiers
            // after the lock are found under it.
            if (!locked) {
              auto lock = conn.Execute("import_lock", "SELECT name FROM crm_locks WHERE name = 'import' FOR UPDATE");
              if (!lock) return lock.error();
              locked = true;
              auto again = Table::FindFirst(conn, id, false, nullptr);
              if (!again) return again.error();
              if (*again) {
                outcome.kept.push_back(id);
                continue;
              }
            }
            json::Writer from;
            from.String(step.restoredFrom);
            if (Status a = AppendHistory(conn, NewHistoryEntry("restore", HistoryRecordType<Customer>(), id,
                                                               RecordChanges(step.record, "\"from\":" + from.Take())));
                !a) {
              return a;
            }
            auto inserted = Table::Insert(conn, std::move(step.record));
            if (!inserted) return inserted.error();
          } else if (step.kind == BulkStep::Kind::Remove && stored != nullptr) {
            if (Status a = AppendHistory(conn, DeletedEntry(*stored)); !a) return a;
            auto removed = Table::EraseAt(conn, seq);
            if (!removed) return removed.error();
            removedRows += *removed;
          } else {
            outcome.kept.push_back(id);
            continue;
          }
          ++outcome.done;
        }
        if (Status a = AppendHistory(conn, mark(outcome)); !a) return a;
        // The count row last: writers of the table queue on it until the commit.
        return removedRows != 0 ? Table::AddToCount(conn, -removedRows) : Status();
      });
    });
    if (missing) return Error{"Customer \"" + *missing + "\" not found", ErrorKind::NotFound};
    if (!saved) return saved.error();
    return outcome;
  }

  Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<Customer>& candidates) override {
    return table_.Connections().With([&](Connection& conn) { return Judge(conn, candidates); });
  }

 private:
  // Each candidate's fate under the import's duplicate rule: against the
  // stored descriptions and the earlier rows of the same upload.
  static Result<std::vector<ImportVerdict>> Judge(Connection& conn, const std::vector<Customer>& candidates) {
    auto stored = StoredAmong(conn, candidates);
    if (!stored) return stored.error();
    DuplicateRule rule;
    rule.Reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      if ((*stored)[i]) rule.AddStored(candidates[i].description);
    }
    return rule.JudgeAll(candidates);
  }

  // Which candidates' descriptions are stored already, asked of the database
  // a slice of candidates at a time (the hash index answers each), so that
  // neither the import nor its preview reads the whole table.
  static Result<std::vector<bool>> StoredAmong(Connection& conn, const std::vector<Customer>& candidates) {
    constexpr size_t kSlice = 1000;
    std::vector<bool> stored(candidates.size(), false);
    for (size_t begin = 0; begin < candidates.size(); begin += kSlice) {
      const size_t end = std::min(candidates.size(), begin + kSlice);
      // A bytea[] literal: each description as a quoted hex value.
      std::string array = "{";
      for (size_t i = begin; i < end; ++i) array += (i > begin ? ",\"\\\\x" : "\"\\\\x") + Hex(candidates[i].description) + "\"";
      array += "}";
      Param p = Param::Text(std::move(array));
      auto rows = conn.Execute("customer_descriptions_stored",
                               "SELECT DISTINCT encode(description_bytes, 'hex') FROM crm_customers "
                               "WHERE description_bytes = ANY($1::bytea[])",
                               std::span(&p, 1));
      if (!rows) return rows.error();
      std::unordered_set<std::string> found;
      for (int r = 0; r < rows->Count(); ++r) found.emplace(rows->Value(r, 0));
      for (size_t i = begin; i < end; ++i) stored[i] = found.contains(Hex(candidates[i].description));
    }
    return stored;
  }

  static std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<CustomerStorage> NewPostgresCustomerStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresCustomerStorage>(std::move(pool));
}

}  // namespace crm::storage::pg
