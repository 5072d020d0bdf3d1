/*
 * Lists, finds and appends history entries in crm_history. Reads decode the JSON in doc, while the
 * columns beside it serve filtering and ordering. A listing turns its query into numbered SQL
 * conditions, then gets the total and one page from a single statement. Appends run on the
 * connection they are handed, so they belong to whatever transaction the caller has open there;
 * account changes instead run the caller's save first and append afterwards on a pooled
 * connection.
 */
#include "storage/pg/history.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/pg/pool.hpp"
#include "storage/pg/record_table.hpp"

namespace crm::storage::pg {
namespace {

// The query's conditions as SQL over the numbered parameters it adds.
std::string Conditions(const HistoryQuery& query, std::vector<Param>& params) {
  // Starting from "true" lets each condition simply add " AND ...", and no filter at all still
  // gives valid SQL.
  std::string where = " WHERE true";
  auto text = [&](const std::string& value, std::string_view column) {
    if (value.empty()) return;
    // The value is pushed before its number is taken, so $n matches its place in params: a record
    // type and a user alone give record_type = $1 AND username = $2. ColumnText is applied here as
    // in AppendHistory, so both sides of the comparison have the same form.
    params.push_back(Param::Text(ColumnText(value)));
    where += " AND " + std::string(column) + " = $" + std::to_string(params.size());
  };
  text(query.recordType, "record_type");
  text(query.recordId, "record_id");
  text(query.user, "username");
  text(query.action, "action");
  text(query.batch, "batch");
  // The range is half-open: an entry exactly at `from` is listed, one exactly at `to` is not.
  if (query.from) {
    params.push_back(Param::Text(FormatRFC3339(*query.from)));
    where += " AND at >= $" + std::to_string(params.size()) + "::timestamptz";
  }
  if (query.to) {
    params.push_back(Param::Text(FormatRFC3339(*query.to)));
    where += " AND at < $" + std::to_string(params.size()) + "::timestamptz";
  }
  return where;
}

class PostgresHistory final : public HistoryStorage {
 public:
  explicit PostgresHistory(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Result<HistoryPage> List(const HistoryQuery& query) override {
    return pool_->With([&](Connection& conn) -> Result<HistoryPage> {
      std::vector<Param> params;
      const std::string where = Conditions(query, params);
      // The count and the page from one snapshot: one statement.
      const PageSlice probe = CutPage(SIZE_MAX, query.page);
      // OFFSET and LIMIT are bigint in PostgreSQL, so larger values are capped at its maximum.
      constexpr uint64_t kMost = INT64_MAX;
      params.push_back(Param::Text(std::to_string(std::min<uint64_t>(probe.begin, kMost))));
      params.push_back(Param::Text(std::to_string(std::min<uint64_t>(probe.end - probe.begin, kMost))));
      // These rely on the offset being pushed just before the limit: after two filters, the offset
      // is $3 and the limit $4.
      const std::string n = std::to_string(params.size());
      const std::string offset = std::to_string(params.size() - 1);
      // The LEFT JOIN keeps the total's row even when the page is empty, with a null doc; the
      // outer ORDER BY is needed because a join promises no order.
      const std::string sql = "WITH selected AS (SELECT seq, doc FROM crm_history" + where +
                              "), total AS (SELECT count(*) AS n FROM selected) "
                              "SELECT total.n, page.doc FROM total LEFT JOIN LATERAL "
                              "(SELECT doc, seq FROM selected ORDER BY seq DESC OFFSET $" + offset + " LIMIT $" + n +
                              ") page ON true ORDER BY page.seq DESC";
      auto rows = conn.ExecuteOnce(sql, params);
      if (!rows) return rows.error();
      HistoryPage page;
      for (int i = 0; i < rows->Count(); ++i) {
        // Each row repeats the same total, so the first is enough.
        if (i == 0) page.total = std::stoull(std::string(rows->Value(0, 0)));
        if (rows->IsNull(i, 1)) continue;
        auto entry = ReadHistoryEntry(rows->Value(i, 1));
        if (!entry) return entry.error();
        page.entries.push_back(std::move(*entry));
      }
      // The probe ran before the total was known; the page count needs the real one.
      page.totalPages = CutPage(page.total, query.page).totalPages;
      return page;
    });
  }

  Result<std::optional<HistoryEntry>> Find(const std::string& id) override {
    return pool_->With([&](Connection& conn) -> Result<std::optional<HistoryEntry>> {
      Param p = Param::Text(id);
      auto rows = conn.Execute("history_find", "SELECT doc FROM crm_history WHERE id = $1", std::span(&p, 1));
      if (!rows) return rows.error();
      // An unknown id is an empty optional, not an error.
      if (rows->Count() == 0) return std::optional<HistoryEntry>();
      auto entry = ReadHistoryEntry(rows->Value(0, 0));
      if (!entry) return entry.error();
      return std::optional<HistoryEntry>(std::move(*entry));
    });
  }

  Status RecordAccountChanges(const std::vector<AccountChange>& changes,
                              const std::function<Status()>& save) override {
    // A failed save returns here, before any entry is written.
    if (Status s = save(); !s) return s;
    return pool_->With([&](Connection& conn) -> Status {
      for (const AccountChange& change : changes) {
        if (Status s = AppendHistory(conn, AccountChangeEntry(change)); !s) return s;
      }
      return {};
    });
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

Status AppendHistory(Connection& conn, const HistoryEntry& entry) {
  // The order must follow $1 to $8 in the statement below.
  std::vector<Param> params{Param::Text(ColumnText(entry.id)),         Param::Text(FormatRFC3339(entry.at)),
                            Param::Text(ColumnText(entry.user)),       Param::Text(ColumnText(entry.action)),
                            Param::Text(ColumnText(entry.recordType)), Param::Text(ColumnText(entry.recordId)),
                            Param::Text(HistoryEntryJson(entry)),
                            // Only the entries of a bulk action have a batch; the others keep it null.
                            Param::Text(ColumnText(entry.batch))};
  auto r = conn.Execute("history_append",
                        "INSERT INTO crm_history (id, at, username, action, record_type, record_id, doc, batch) "
                        "VALUES ($1, $2::timestamptz, $3, $4, $5, $6, $7, NULLIF($8, ''))",
                        params);
  if (!r) return r.error();
  return {};
}

std::shared_ptr<HistoryStorage> NewPostgresHistory(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresHistory>(std::move(pool));
}

}  // namespace crm::storage::pg
