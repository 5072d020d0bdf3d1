// The customer records in PostgreSQL: the generic operations come from
// TableStore; here is what only customers do, the import and the names.
#include <algorithm>
#include <unordered_set>

#include "metrics/metrics.hpp"
#include "storage/duplicate_rule.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/table_store.hpp"
#include "util/amount.hpp"

namespace crm::storage::pg {
namespace {

using models::Customer;

class PostgresCustomerStorage final : public TableStore<CustomerStorage> {
 public:
  using TableStore::TableStore;

  Result<std::vector<std::string>> CustomerNames() override {
    return table_.DistinctInListOrder(kNameField<Customer>);
  }

  BatchImport ImportAtOnce(const std::vector<Customer>& candidates, MatchRule match) override {
    metrics::StoreTimer timer(metrics::StoreOp::Import, metrics::Backend::Postgres);
    // All rows in one transaction, which holds the import lock so that two
    // imports (on any server) never both take the same new key.
    BatchImport batch;
    Status saved = table_.Connections().With([&](Connection& conn) {
      return Table::InTransaction(conn, [&]() -> Status {
        auto locked = conn.Execute("import_lock", "SELECT name FROM crm_locks WHERE name = 'import' FOR UPDATE");
        if (!locked) return locked.error();
        batch.judged = true;
        batch.counts = {};
        auto verdicts = Judge(conn, candidates, match);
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

  Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<Customer>& candidates, MatchRule match) override {
    return table_.Connections().With([&](Connection& conn) { return Judge(conn, candidates, match); });
  }

  // One grouped statement; the pipeline index answers it alone when the
  // selection is the whole table or one owner's.
  Result<std::vector<StatusTally>> TallyByStatus(const ListQuery& query) override {
    auto selection = Table::Where(query);
    return table_.Connections().With([&](Connection& conn) -> Result<std::vector<StatusTally>> {
      auto rows = conn.Execute("customer_pipeline_tally" + selection.name,
                               "SELECT \"statusProgress\", count(*), sum(" + std::string(kDealCentsColumn) +
                                   ") FROM crm_customers" + selection.where + " GROUP BY \"statusProgress\"",
                               selection.params);
      if (!rows) return rows.error();
      std::vector<StatusTally> out;
      for (int i = 0; i < rows->Count(); ++i) {
        StatusTally t;
        t.status = std::string(rows->Value(i, 0));
        t.count = std::stoll(std::string(rows->Value(i, 1)));
        auto cents = ParseCents(rows->Value(i, 2));
        if (!cents) return Error{"the database summed deal amounts as \"" + std::string(rows->Value(i, 2)) + "\""};
        t.cents = *cents;
        out.push_back(std::move(t));
      }
      return out;
    });
  }

  // Each status's first customers through the pipeline index, a LIMIT
  // each; the other statuses' the same way, one look-up per status, merged
  // to their first n: no scan for statuses that are rare or absent.
  Result<std::vector<std::vector<StoredCustomer>>> FirstByStatus(const ListQuery& query,
                                                                 const std::vector<std::string>& statuses,
                                                                 const std::vector<std::string>& others,
                                                                 size_t n) override {
    auto selection = Table::Where(query);
    std::vector<Param> params = selection.params;
    params.push_back(Param::Text(ArrayLiteral(statuses)));
    const std::string listed = "$" + std::to_string(params.size()) + "::text[]";
    params.push_back(Param::Text(ArrayLiteral(others)));
    const std::string rest = "$" + std::to_string(params.size()) + "::text[]";
    params.push_back(Param::Text(std::to_string(n)));
    const std::string limit = "$" + std::to_string(params.size());
    const std::string where = selection.where.empty() ? " WHERE " : selection.where + " AND ";
    const std::string first = "(SELECT doc, \"createdAt\" AS t, seq FROM crm_customers" + where +
                              "\"statusProgress\" = s.v ORDER BY \"createdAt\" DESC, seq LIMIT " + limit + ")";
    const std::string sql =
        "SELECT s.k, c.doc, c.t, c.seq FROM unnest(" + listed + ") WITH ORDINALITY AS s(v, k) CROSS JOIN LATERAL " +
        first + " AS c UNION ALL SELECT 0, o.doc, o.t, o.seq FROM (SELECT c.doc, c.t, c.seq FROM unnest(" + rest +
        ") AS s(v) CROSS JOIN LATERAL " + first + " AS c ORDER BY c.t DESC, c.seq LIMIT " + limit +
        ") AS o ORDER BY 1, 3 DESC, 4";
    return table_.Connections().With([&](Connection& conn) -> Result<std::vector<std::vector<StoredCustomer>>> {
      auto rows = conn.Execute("customer_pipeline_cards" + selection.name, sql, params);
      if (!rows) return rows.error();
      std::vector<std::vector<StoredCustomer>> out(statuses.size() + 1);
      for (int i = 0; i < rows->Count(); ++i) {
        const size_t k = std::stoul(std::string(rows->Value(i, 0)));
        auto entry = Table::Decode(rows->Value(i, 1));
        if (!entry) return entry.error();
        out[k == 0 ? statuses.size() : k - 1].push_back(std::move(*entry));
      }
      return out;
    });
  }

 private:
  // Each candidate's fate under the import's duplicate rule: against the
  // stored customers and the earlier rows of the same upload.
  static Result<std::vector<ImportVerdict>> Judge(Connection& conn, const std::vector<Customer>& candidates,
                                                  MatchRule match) {
    if (match != MatchRule::Description) return JudgeByReading(conn, candidates, match);
    auto stored = StoredAmong(conn, candidates);
    if (!stored) return stored.error();
    DuplicateRule rule;
    rule.Reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      if ((*stored)[i]) rule.AddStored(candidates[i]);
    }
    return rule.JudgeAll(candidates);
  }

  // The other rules compare keys the database has no index of (folded
  // names, a phone's digits): every stored record is read, on the caller's connection (inside
  // the import's transaction), and keyed by the rule itself, so the rule
  // keeps one home.
  static Result<std::vector<ImportVerdict>> JudgeByReading(Connection& conn, const std::vector<Customer>& candidates,
                                                           MatchRule match) {
    auto rows = conn.Execute("customer_docs_all", "SELECT doc FROM crm_customers", {});
    if (!rows) return rows.error();
    DuplicateRule rule(match);
    rule.Reserve(static_cast<size_t>(rows->Count()) + candidates.size());
    for (int r = 0; r < rows->Count(); ++r) {
      auto entry = Table::Decode(rows->Value(r, 0));
      if (!entry) return entry.error();
      rule.AddStored((*entry)->record);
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
