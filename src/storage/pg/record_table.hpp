#pragma once
// One record type in one PostgreSQL table, the database counterpart of
// JsonFileStore and a template over the same record traits
// (record_traits.hpp): the table is crm_<kind>, the list key orders it.
// Each row keeps the record's exact JSON encoding (`doc`, the element as
// the data file would hold it), from which replies are made byte for byte
// as the JSON store makes them, and beside it the columns that searches,
// ranges and sorts use (see migrations.cpp): one per field of the field
// table, named by its key, and the table's ExtraColumns.
//
// The list order is the list key, latest first; records with the same
// instant come in the order they were stored. Statements are built only from
// the field table and the query's shape (words or none, which field), never
// from the query's text, which is always passed as a parameter.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json_writer.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"
#include "models/view.hpp"
#include "storage/choices.hpp"
#include "storage/data_file.hpp"
#include "storage/list_query.hpp"
#include "storage/pg/history.hpp"
#include "storage/pg/pool.hpp"
#include "storage/record_page.hpp"
#include "storage/record_store.hpp"
#include "storage/record_traits.hpp"
#include "storage/search_text.hpp"
#include "util/amount.hpp"
#include "util/result.hpp"
#include "util/text_order.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace crm::storage::pg {

// A text as a database text value: valid UTF-8 without NUL (which a text
// column cannot hold) — both replaced by U+FFFD. Only the derived columns
// hold such texts; the record itself is kept exactly in its encoding.
inline std::string ColumnText(std::string_view s) {
  std::string valid = ReplaceInvalidUtf8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// A search word as a LIKE pattern matching it anywhere, taken literally.
inline std::string ContainsPattern(std::string_view word) {
  std::string pattern = "%";
  for (char c : ColumnText(word)) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

inline std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The columns a table keeps beside its fields' (name and value): the
// customers' exact description bytes, which the import's duplicate rule
// looks up through a hash index; and the owner's exact name ("" for none),
// which the lists' owner filter and the choices read (the "owner" column,
// like every optional text's, holds its sort key).
inline constexpr std::string_view kOwnerNameColumn = "owner_name";
// A customer's deal amount in cents (0 when unset) sits beside them, for the
// pipeline's sums.
inline constexpr std::string_view kDealCentsColumn = "deal_cents";
inline std::vector<std::pair<std::string, Param>> ExtraColumns(const models::Customer& c) {
  return {{"description_bytes", Param::Bytes(c.description)},
          {std::string(kOwnerNameColumn), Param::Text(ColumnText(c.owner.value_or(std::string())))},
          {std::string(kDealCentsColumn), Param::Integer(c.dealAmount ? AmountCents(*c.dealAmount).value_or(0) : 0)}};
}
inline constexpr std::string_view kCustomerIdColumn = "customer_id";
inline std::vector<std::pair<std::string, Param>> ExtraColumns(const models::FollowUp& f) {
  return {{std::string(kOwnerNameColumn), Param::Text(ColumnText(f.owner.value_or(std::string())))},
          {std::string(kCustomerIdColumn), Param::Text(ColumnText(f.customerId.value_or(std::string())))}};
}

// Views keep nothing beside their fields.
inline std::vector<std::pair<std::string, Param>> ExtraColumns(const models::View&) { return {}; }

// The column that holds a field's exact text (as ColumnText makes it, ""
// when an optional text is unset): a text field's own, the owner's name
// column, or a follow-up's customer identifier column; empty for a field
// that has none.
template <class Record, class F>
std::string ExactTextColumn(const F& f) {
  if (std::holds_alternative<std::string Record::*>(f.member)) return Quoted(f.key);
  if (f.key == models::kOwnerKey) return std::string(kOwnerNameColumn);
  if (std::is_same_v<Record, models::FollowUp> && f.key == models::kCustomerIdKey) {
    return std::string(kCustomerIdColumn);
  }
  return {};
}

// The column that holds the elements of a list field, beside the field's own
// column (its sort key): a text array that a GIN index serves for the
// lists' exact element filter.
template <class F>
std::string ListItemsColumn(const F& f) {
  return Quoted(std::string(f.key) + "_items");
}

// A list of texts as a PostgreSQL array literal ({"a","b"}), each element
// as ColumnText makes it and quoted, so that no text (a comma, a brace, a
// quote) reads as more than one element.
inline std::string ArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : ColumnText(item)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// The table that holds a record type.
template <class Record>
std::string TableOf() {
  return "crm_" + std::string(RecordTraits<Record>::kKind);
}

template <class Record>
class RecordTable {
 public:
  using Entry = Stored<Record>;
  using Traits = RecordTraits<Record>;
  static inline const std::string kTable = TableOf<Record>();

  explicit RecordTable(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // ---- Records as stored.

  // The record with its file encoding, as the JSON store would hold it.
  static Entry Encode(Record record) {
    return EncodeStored(std::move(record), [](json::Writer& w, const Record& r) { Traits::Write(w, r); });
  }

  // The record back from its stored encoding.
  static Result<Entry> Decode(std::string_view doc) {
    auto record = DecodeRecord<Record>(doc);
    if (!record) return record.error();
    auto entry = std::make_shared<StoredRecord<Record>>();
    entry->record = std::move(*record);
    entry->fileJson = std::string(doc);
    return Entry(std::move(entry));
  }

  // ---- Operations on one connection. Those that add or remove rows change
  // the table's row count with them and so run inside the caller's
  // transaction: the count is exact in every snapshot.

  // One statement counts the row and adds it, so that a create on its own
  // is one round trip in its own implicit transaction: the row is added
  // once for each count row the statement changed, so none is added when
  // the count row is missing.
  static Result<Entry> Insert(Connection& conn, Record record) {
    Entry stored = Encode(std::move(record));
    std::vector<Param> params = RowParams(*stored);
    static const std::string kInsertCounted = "WITH counted AS (UPDATE crm_record_counts SET n = n + 1 "
                                              "WHERE record_table = '" + kTable + "' RETURNING n) " +
                                              InsertSql(1, " FROM counted") + " RETURNING 1";
    auto r = conn.Execute(kTable + "_insert_counted", kInsertCounted, params);
    if (!r) return r.error();
    if (r->Count() != 1) return NoCount();
    return stored;
  }

  // Inserts the records in their order, up to kInsertBatch rows a statement:
  // an import of thousands of rows makes tens of round trips, not thousands.
  static Status InsertAll(Connection& conn, std::vector<Record> records) {
    if (records.empty()) return {};
    const auto added = static_cast<int64_t>(records.size());
    const std::string& table = kTable;
    size_t next = 0;
    while (next < records.size()) {
      const size_t rows = records.size() - next >= kInsertBatch ? kInsertBatch : 1;
      std::vector<Param> params;
      for (size_t i = next; i < next + rows; ++i) {
        for (auto& p : RowParams(*Encode(std::move(records[i])))) params.push_back(std::move(p));
      }
      auto r = conn.Execute(table + "_insert" + (rows > 1 ? std::to_string(rows) : ""), InsertSql(rows), params);
      if (!r) return r.error();
      next += rows;
    }
    return AddToCount(conn, added);
  }

  // Changes the table's row count by `delta`. A plain update of one row in
  // the writer's own transaction (no trigger, no advisory lock), which any
  // PostgreSQL-compatible engine runs alike. Writers of one table queue on
  // that row from here to their commit, so it comes last in a transaction.
  static Status AddToCount(Connection& conn, int64_t delta) {
    std::vector<Param> params{Param::Text(std::to_string(delta)), Param::Text(kTable)};
    auto r = conn.Execute("record_count_add",
                          "UPDATE crm_record_counts SET n = n + $1 WHERE record_table = $2 RETURNING n", params);
    if (!r) return r.error();
    if (r->Count() != 1) return NoCount();
    return {};
  }

  // Sets the table's row count to none, after every row was deleted.
  static Status ClearCount(Connection& conn) {
    Param p = Param::Text(kTable);
    auto r = conn.Execute("record_count_clear", "UPDATE crm_record_counts SET n = 0 WHERE record_table = $1 RETURNING n",
                          std::span(&p, 1));
    if (!r) return r.error();
    if (r->Count() != 1) return NoCount();
    return {};
  }

  // The first record stored under the identifier (byte for byte), or nullptr.
  static Result<Entry> FindFirst(Connection& conn, const std::string& id, bool forUpdate, int64_t* seq) {
    const std::string& table = kTable;
    const std::string sql = "SELECT doc, seq FROM " + table + " WHERE \"id\" = $1 ORDER BY seq LIMIT 1" +
                            (forUpdate ? " FOR UPDATE" : "");
    Param p = Param::Text(ColumnText(id));
    auto rows = conn.Execute(table + (forUpdate ? "_find_locked" : "_find"), sql, std::span(&p, 1));
    if (!rows) return rows.error();
    for (int i = 0; i < rows->Count(); ++i) {
      auto entry = Decode(rows->Value(i, 0));
      if (!entry) return entry.error();
      // The column holds a cleaned text; only a byte-identical identifier counts.
      if ((*entry)->record.id != id) continue;
      if (seq != nullptr) *seq = std::stoll(std::string(rows->Value(i, 1)));
      return entry;
    }
    return Entry(nullptr);
  }

  // Applies `change` to a copy of the first record with the identifier and
  // stores it in its place, inside the caller's transaction. `seq`, when
  // given, gets the changed row's storing position (untouched when there is
  // no such record).
  // `note`, when given, gets the change's history entry (nullopt when it
  // changed no field).
  static Status Change(Connection& conn, const std::string& id, const std::function<void(Record&)>& change,
                       int64_t* seq = nullptr, std::optional<HistoryEntry>* note = nullptr) {
    int64_t at = 0;
    auto found = FindFirst(conn, id, true, &at);
    if (!found) return found.error();
    if (!*found) return {};
    if (Status s = ChangeFound(conn, (*found)->record, at, change, note); !s) return s;
    if (seq != nullptr) *seq = at;
    return {};
  }

  // Stores `change` applied to a copy of `current`, the record found (and
  // locked) at storing position `at`, in its place; `note` as for Change.
  static Status ChangeFound(Connection& conn, const Record& current, int64_t at,
                            const std::function<void(Record&)>& change, std::optional<HistoryEntry>* note) {
    Record changed = current;
    change(changed);
    if (note != nullptr) *note = ChangedEntry(current, changed);
    Entry stored = Encode(std::move(changed));
    std::vector<Param> params = RowParams(*stored);
    params.push_back(Param::Text(std::to_string(at)));
    auto r = conn.Execute(kTable + "_update", UpdateSql(), params);
    if (!r) return r.error();
    return {};
  }

  // Deletes `current`, the record found (and locked) at storing position
  // `at`, with its history entry; the rows removed, for the count.
  static Result<int64_t> DeleteFound(Connection& conn, const Record& current, int64_t at) {
    Param p = Param::Text(std::to_string(at));
    auto r = conn.Execute(kTable + "_delete", "DELETE FROM " + kTable + " WHERE seq = $1 RETURNING seq",
                          std::span(&p, 1));
    if (!r) return r.error();
    if (Status a = Keep(conn, DeletedEntry(current)); !a) return a.error();
    return static_cast<int64_t>(r->Count());
  }

  // Restores queue on the import lock, so that two never both find an
  // identifier free.
  static Status LockForRestore(Connection& conn) {
    auto locked = conn.Execute("import_lock", "SELECT name FROM crm_locks WHERE name = 'import' FOR UPDATE");
    if (!locked) return locked.error();
    return {};
  }

  // Inserts a deleted record again, with its "restore" entry; the caller
  // holds the restore lock and found the identifier free.
  static Result<Entry> InsertRestored(Connection& conn, Record record, const std::string& fromEntry) {
    if (Status a = Keep(conn, RestoredEntry(record, fromEntry)); !a) return a.error();
    return Insert(conn, std::move(record));
  }

  // Applies a batch (RecordStore::ApplyBatch) inside the caller's
  // transaction, which the caller rolls back on a failure: the batch's own
  // entries, the changes and their entries, then the deletes and theirs, the
  // restores and theirs, the creates and theirs, then the count last (see AddToCount). Returns the
  // records as they were before their step.
  static Result<std::vector<Record>> ApplyAll(Connection& conn, const RecordBatch<Record>& batch) {
    std::vector<Record> before;
    for (const auto& note : batch.notes) {
      if (Status a = Keep(conn, note); !a) return a.error();
    }
    for (const auto& c : batch.changes) {
      int64_t at = 0;
      auto found = FindFirst(conn, c.id, true, &at);
      if (!found) return found.error();
      if (!*found) return NoRecordInBatch(c.id);
      before.push_back((*found)->record);
      std::optional<HistoryEntry> note;
      Status s = ChangeFound(
          conn, (*found)->record, at,
          [&c](Record& r) {
            Traits::Apply(r, c.update);
            if (c.also) c.also(r);
          },
          &note);
      if (!s) return s.error();
      if (note) {
        if (Status a = Keep(conn, *note); !a) return a.error();
      }
    }
    int64_t removed = 0;
    for (const auto& id : batch.deletes) {
      int64_t at = 0;
      auto found = FindFirst(conn, id, true, &at);
      if (!found) return found.error();
      if (!*found) return NoRecordInBatch(id);
      before.push_back((*found)->record);
      auto n = DeleteFound(conn, (*found)->record, at);
      if (!n) return n.error();
      removed += *n;
    }
    if (!batch.restores.empty()) {
      if (Status s = LockForRestore(conn); !s) return s.error();
    }
    for (const auto& r : batch.restores) {
      auto found = FindFirst(conn, r.record.id, false, nullptr);
      if (!found) return found.error();
      if (*found) return IdInUseInBatch(r.record.id);
      if (auto inserted = InsertRestored(conn, r.record, r.fromEntry); !inserted) return inserted.error();
    }
    for (const auto& r : batch.creates) {
      if (Status a = AppendHistory(conn, CreatedEntry(r)); !a) return a.error();
    }
    // InsertAll adds to the count itself, which then comes last but for the deletes' share.
    if (Status s = InsertAll(conn, batch.creates); !s) return s.error();
    if (removed > 0) {
      if (Status s = AddToCount(conn, -removed); !s) return s.error();
    }
    return before;
  }

  // ---- Operations through the pool.

  Result<Entry> Append(Record record, const std::function<std::string()>& newId) {
    if (record.id.empty()) record.id = newId();
    if (record.createdAt.IsZero()) record.createdAt = Timestamp::Now();
    return pool_->With([&](Connection& conn) -> Result<Entry> {
      Entry stored;
      Status s = InTransaction(conn, [&]() -> Status {
        // The entry first: the count row the insert changes is held until the commit.
        if (Status a = Keep(conn, CreatedEntry(record)); !a) return a;
        auto inserted = Insert(conn, std::move(record));
        if (!inserted) return inserted.error();
        stored = *inserted;
        return {};
      });
      if (!s) return s.error();
      return stored;
    });
  }

  // Inserts a record deleted earlier under its own identifier, with its
  // "restore" entry; nullptr when a record holds the identifier. Restores
  // queue on the import lock, so that two never both find the identifier free.
  Result<Entry> Reinsert(Record record, const std::string& fromEntry) {
    return pool_->With([&](Connection& conn) -> Result<Entry> {
      Entry stored;
      Status s = InTransaction(conn, [&]() -> Status {
        if (Status l = LockForRestore(conn); !l) return l;
        auto found = FindFirst(conn, record.id, false, nullptr);
        if (!found) return found.error();
        if (*found) return {};
        auto inserted = InsertRestored(conn, std::move(record), fromEntry);
        if (!inserted) return inserted.error();
        stored = *inserted;
        return {};
      });
      if (!s) return s.error();
      return stored;
    });
  }

  Result<Entry> Find(const std::string& id) {
    return pool_->With([&](Connection& conn) { return FindFirst(conn, id, false, nullptr); });
  }

  Status RemoveFirst(const std::string& id) {
    return pool_->With([&](Connection& conn) {
      return InTransaction(conn, [&]() -> Status {
        int64_t seq = 0;
        auto found = FindFirst(conn, id, true, &seq);
        if (!found) return found.error();
        if (!*found) return {};
        auto removed = DeleteFound(conn, (*found)->record, seq);
        if (!removed) return removed.error();
        return AddToCount(conn, -*removed);
      });
    });
  }

  // Applies `change` to a copy of the first record with the identifier and stores it in its place.
  Status ChangeFirst(const std::string& id, const std::function<void(Record&)>& change) {
    return pool_->With([&](Connection& conn) {
      return InTransaction(conn, [&]() -> Status {
        std::optional<HistoryEntry> note;
        if (Status s = Change(conn, id, change, nullptr, &note); !s) return s;
        return note ? Keep(conn, *note) : Status();
      });
    });
  }

  // A batch in one transaction of its own.
  Result<std::vector<Record>> ApplyBatch(const RecordBatch<Record>& batch) {
    return pool_->With([&](Connection& conn) -> Result<std::vector<Record>> {
      std::vector<Record> before;
      Status s = InTransaction(conn, [&]() -> Status {
        auto applied = ApplyAll(conn, batch);
        if (!applied) return applied.error();
        before = std::move(*applied);
        return {};
      });
      if (!s) return s.error();
      return before;
    });
  }

  // One page of what the query selects, and the size of the whole selection,
  // from one statement: one snapshot and one round trip (a transaction
  // around two statements cost four). The page's rows do not depend on the
  // count: a page past the end is simply empty, as CutPage makes it. The
  // single count row is joined to the page's rows, which keep their order
  // through their position. The whole list's size is the table's kept row
  // count, read in the same statement; a selection is counted.
  Result<Page<Record>> List(const ListQuery& query) {
    return pool_->With([&](Connection& conn) -> Result<Page<Record>> {
      auto [name, where, params] = Where(query);
      const std::string& table = kTable;
      // Both are at least 1; an offset past bigint's range is past any table's end.
      const int64_t size = query.page.pageSize;
      const int64_t before = query.page.page - 1;
      const int64_t offset = before > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                                 : before * size;
      const size_t n = params.size();
      params.push_back(Param::Text(std::to_string(size)));
      params.push_back(Param::Text(std::to_string(offset)));
      const bool whole = query.words.empty() && !query.from && !query.to && !query.done && query.equals.empty() &&
                         query.ids.empty();
      const std::string counted = whole ? "SELECT n FROM crm_record_counts WHERE record_table = '" + table + "'"
                                        : "SELECT count(*) FROM " + table + where;
      const std::string sql =
          "SELECT c.total, p.doc FROM (" + counted + ") AS c(total) "
          "LEFT JOIN LATERAL (SELECT doc, row_number() OVER () AS position FROM (SELECT doc FROM " + table + where +
          OrderBy(query) + " LIMIT $" + std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2) +
          ") AS slice) AS p ON true ORDER BY p.position";
      auto rows = conn.Execute(table + "_page" + name + Shape(query), sql, params);
      if (!rows) return rows.error();
      Page<Record> page;
      if (rows->Count() == 0) return NoCount();
      page.total = static_cast<size_t>(std::stoull(std::string(rows->Value(0, 0))));
      page.totalPages = CutPage(page.total, query.page).totalPages;
      page.records.reserve(static_cast<size_t>(rows->Count()));
      for (int i = 0; i < rows->Count(); ++i) {
        if (rows->IsNull(i, 1)) continue;  // the count alone: an empty page
        auto entry = Decode(rows->Value(i, 1));
        if (!entry) return entry.error();
        page.records.push_back(std::move(*entry));
      }
      return page;
    });
  }

  // Visits every record the query selects, in its order (its page ignored),
  // reading them through a cursor kRowsPerFetch at a time: the server holds
  // one slice, never the whole selection (an export of a million records).
  // The whole visit reads one snapshot of the table.
  Status Each(const ListQuery& query, const std::function<Status(const Entry&)>& visit) {
    return pool_->With([&](Connection& conn) -> Status {
      return InTransaction(conn, [&]() -> Status {
        auto [name, where, params] = Where(query);
        auto declared = conn.ExecuteOnce("DECLARE crm_each NO SCROLL CURSOR FOR SELECT doc FROM " +
                                             kTable + where + OrderBy(query),
                                         params);
        if (!declared) return declared.error();
        const std::string fetch = "FETCH " + std::to_string(kRowsPerFetch) + " FROM crm_each";
        for (;;) {  // ends with the selection: each fetch moves the cursor forward
          auto rows = conn.Run(fetch);
          if (!rows) return rows.error();
          for (int i = 0; i < rows->Count(); ++i) {
            auto entry = Decode(rows->Value(i, 0));
            if (!entry) return entry.error();
            if (Status s = visit(*entry); !s) return s;
          }
          if (rows->Count() < kRowsPerFetch) return {};
        }
      }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");  // COMMIT closes the cursor
    });
  }

  // The records matching a fixed condition on the table's columns (no
  // input text in it), in storing order.
  Result<std::vector<Entry>> SelectWhere(const std::string& name, const std::string& condition,
                                         std::vector<Param> params) {
    return pool_->With([&](Connection& conn) -> Result<std::vector<Entry>> {
      const std::string& table = kTable;
      auto rows = conn.Execute(table + "_" + name, "SELECT doc FROM " + table + " WHERE " + condition + " ORDER BY seq",
                               params);
      if (!rows) return rows.error();
      std::vector<Entry> out;
      if (Status s = AppendEntries(*rows, out); !s) return s.error();
      return out;
    });
  }

  // The ranked values of some text fields (see choices.hpp), counted by the
  // database in one pass over the table rather than by reading every record
  // into the server. A column holds U+FFFD where the value held a NUL (see
  // ColumnText), so a field with such a value has those values counted from
  // their records' exact encoding instead.
  Result<ChoiceLists> Choices(std::span<const size_t> fields, size_t limit) {
    return pool_->With([&](Connection& conn) -> Result<ChoiceLists> {
      std::vector<ChoiceCount> counts(fields.size());
      Status s = InTransaction(conn, [&]() -> Status {
        const std::string& table = kTable;
        std::string name = table + "_choices";
        std::string pairs;
        for (size_t k = 0; k < fields.size(); ++k) {
          const auto& f = Traits::Fields()[fields[k]];
          const std::string column = ExactTextColumn<Record>(f);
          if (column.empty()) continue;
          pairs += (pairs.empty() ? "(" : ", (") + std::to_string(k) + ", " + column + ")";
          name += "_" + std::to_string(fields[k]);
        }
        std::vector<bool> replaced(fields.size(), false);
        // A list's elements, counted by unnesting its items column.
        for (size_t k = 0; k < fields.size(); ++k) {
          const auto& f = Traits::Fields()[fields[k]];
          if (!std::holds_alternative<models::TextList Record::*>(f.member)) continue;
          const std::string items = ListItemsColumn(f);
          auto grouped = conn.Execute(table + "_choices_list" + std::to_string(fields[k]),
                                      "SELECT v, count(*) FROM " + table + " CROSS JOIN LATERAL unnest(" + items +
                                          ") AS x(v) GROUP BY v");
          if (!grouped) return grouped.error();
          for (int i = 0; i < grouped->Count(); ++i) {
            counts[k].Add(grouped->Value(i, 0), std::stoull(std::string(grouped->Value(i, 1))));
          }
        }
        if (pairs.empty()) return {};
        auto grouped = conn.Execute(name, "SELECT x.k, x.v, count(*) FROM " + table +
                                              " CROSS JOIN LATERAL (VALUES " + pairs +
                                              ") AS x(k, v) WHERE x.v <> '' GROUP BY x.k, x.v");
        if (!grouped) return grouped.error();
        for (int i = 0; i < grouped->Count(); ++i) {
          const size_t k = std::stoul(std::string(grouped->Value(i, 0)));
          const std::string_view value = grouped->Value(i, 1);
          if (value.find("\xEF\xBF\xBD") != std::string_view::npos) {
            replaced[k] = true;
          } else {
            counts[k].Add(value, std::stoull(std::string(grouped->Value(i, 2))));
          }
        }
        for (size_t k = 0; k < fields.size(); ++k) {
          if (!replaced[k]) continue;
          const auto& f = Traits::Fields()[fields[k]];
          const FieldText<Record> member(f.member);
          auto rows = conn.Execute(table + "_choices_replaced" + std::to_string(fields[k]),
                                   "SELECT doc FROM " + table + " WHERE strpos(" + ExactTextColumn<Record>(f) +
                                       ", chr(65533)) > 0");
          if (!rows) return rows.error();
          for (int i = 0; i < rows->Count(); ++i) {
            auto entry = Decode(rows->Value(i, 0));
            if (!entry) return entry.error();
            counts[k].Add(member.Of((*entry)->record));
          }
        }
        return {};
      }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      if (!s) return s.error();
      ChoiceLists lists;
      for (const auto& count : counts) lists.push_back(count.Ranked(limit));
      return lists;
    });
  }

  // The distinct non-empty values of one text field, each where it first
  // appears in the list order, without reading every record into the
  // server: the database keeps one row per value. Values whose column holds
  // U+FFFD (a NUL in the value) come from their records' exact encoding, one
  // row each, and `distinct` merges them.
  Result<std::vector<std::string>> DistinctInListOrder(size_t field) {
    const auto& f = Traits::Fields()[field];
    auto member = TextMemberOf<Record>(f.member);
    if (member == nullptr) return std::vector<std::string>{};
    return pool_->With([&](Connection& conn) -> Result<std::vector<std::string>> {
      const std::string& table = kTable;
      const std::string column = Quoted(f.key);
      const std::string key = Quoted(Traits::kListKey);
      const std::string sql = "SELECT value, doc FROM (SELECT * FROM (SELECT DISTINCT ON (" + column + ") " + column +
                              " AS value, NULL::text AS doc, " + key + " AS k, seq FROM " + table + " WHERE " + column +
                              " <> '' AND strpos(" + column + ", chr(65533)) = 0 ORDER BY " + column + ", " + key +
                              " DESC, seq) AS plain UNION ALL SELECT NULL, doc, " + key + ", seq FROM " + table +
                              " WHERE strpos(" + column + ", chr(65533)) > 0) AS u ORDER BY k DESC, seq";
      auto rows = conn.Execute(table + "_distinct" + std::to_string(field), sql);
      if (!rows) return rows.error();
      std::vector<std::string> out;
      std::unordered_set<std::string> seen;
      for (int i = 0; i < rows->Count(); ++i) {
        std::string value;
        if (rows->IsNull(i, 1)) {
          value = std::string(rows->Value(i, 0));
        } else {
          auto entry = Decode(rows->Value(i, 1));
          if (!entry) return entry.error();
          value = (*entry)->record.*member;
        }
        if (seen.insert(value).second) out.push_back(std::move(value));
      }
      return out;
    });
  }

  Status Ping() { return pool_->Ping(); }

  Pool& Connections() { return *pool_; }

  // Runs `body` between BEGIN and COMMIT; a failure rolls back.
  template <class Body>
  static Status InTransaction(Connection& conn, Body body, const char* begin = "BEGIN") {
    if (auto r = conn.Run(begin); !r) return r.error();
    Status s = body();
    if (!s) {
      if (!conn.Broken()) (void)conn.Run("ROLLBACK");
      return s;
    }
    if (auto r = conn.Run("COMMIT"); !r) return r.error();
    return {};
  }

 private:
  // Adds the history entry of a change inside the caller's transaction, for
  // the records whose changes the history records.
  static Status Keep(Connection& conn, const HistoryEntry& entry) {
    if constexpr (KeepsHistory<Record>()) {
      return AppendHistory(conn, entry);
    } else {
      (void)conn;
      (void)entry;
      return {};
    }
  }

  static Status AppendEntries(const Rows& rows, std::vector<Entry>& out) {
    out.reserve(out.size() + static_cast<size_t>(rows.Count()));
    for (int i = 0; i < rows.Count(); ++i) {
      auto entry = Decode(rows.Value(i, 0));
      if (!entry) return entry.error();
      out.push_back(std::move(*entry));
    }
    return {};
  }

  // The derived columns of a record, in the order of Columns().
  static std::vector<Param> RowParams(const StoredRecord<Record>& stored) {
    const Record& r = stored.record;
    std::vector<Param> params;
    params.push_back(Param::Text(stored.fileJson));
    params.push_back(Param::Text(ColumnText(storage::SearchText(r, Traits::Fields()))));
    for (auto& [column, value] : ExtraColumns(r)) params.push_back(std::move(value));
    for (const auto& f : Traits::Fields()) {
      std::visit(
          [&](auto member) {
            const auto& value = r.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              params.push_back(Param::Text(ColumnText(value)));
            } else if constexpr (std::is_same_v<T, Timestamp>) {
              params.push_back(Param::Bytes(InstantSortKey(value)));
            } else if constexpr (std::is_same_v<T, models::OptionalText>) {
              // The file store's sort key, so both order these alike ("" when unset).
              params.push_back(Param::Bytes(OptionalTextSortKey(value)));
            } else if constexpr (std::is_same_v<T, models::TextList>) {
              params.push_back(Param::Bytes(TextListSortKey(value)));
              params.push_back(Param::Text(ArrayLiteral(value)));
            } else {
              params.push_back(Param::Text(value ? "true" : "false"));
            }
          },
          f.member);
    }
    return params;
  }

  // A table without its count row: the schema was changed behind the server's back.
  static Error NoCount() { return Error{"the database keeps no record count for " + kTable}; }

  struct Column {
    std::string name;
    std::string_view type;
  };

  // The columns RowParams fills, in its order, with their types.
  static std::vector<Column> Columns() {
    std::vector<Column> columns{{"doc", "text"}, {"search", "text"}};
    for (const auto& [column, value] : ExtraColumns(Record{})) {
      columns.push_back({column, !value.type.empty() ? value.type : value.bytes ? "bytea" : "text"});
    }
    for (const auto& f : Traits::Fields()) {
      std::visit(
          [&](auto member) {
            // As RowParams writes them: texts, flags, and the sort keys of the rest.
            using T = std::decay_t<decltype(std::declval<Record>().*member)>;
            std::string_view type = "bytea";
            if constexpr (std::is_same_v<T, std::string>) type = "text";
            if constexpr (std::is_same_v<T, bool>) type = "boolean";
            columns.push_back({Quoted(f.key), type});
            if constexpr (std::is_same_v<T, models::TextList>) columns.push_back({ListItemsColumn(f), "text[]"});
          },
          f.member);
    }
    return columns;
  }

 public:
  // The columns the table must have: those of RowParams.
  static std::vector<std::string> ColumnNames() {
    std::vector<std::string> names;
    for (const auto& c : Columns()) names.push_back(c.name);
    return names;
  }

 private:

  // Rows in one INSERT; only this size and single rows are prepared, so a
  // connection holds two insert statements whatever the import's size.
  static constexpr size_t kInsertBatch = 100;
  static constexpr int kRowsPerFetch = 1000;

  // An INSERT of `rows` rows from parameters; with `from`, a single row
  // selected from that clause (its parameters typed, as a SELECT needs).
  static std::string InsertSql(size_t rows = 1, std::string_view from = {}) {
    const auto columns = Columns();
    std::string names;
    for (size_t i = 0; i < columns.size(); ++i) names += (i ? ", " : "") + columns[i].name;
    std::string values;
    if (!from.empty()) {
      values = "SELECT ";
      for (size_t i = 0; i < columns.size(); ++i) {
        values += (i ? ", $" : "$") + std::to_string(i + 1) + "::" + std::string(columns[i].type);
      }
      values += from;
    } else {
      values = "VALUES ";
      for (size_t row = 0; row < rows; ++row) {
        values += row ? ", (" : "(";
        for (size_t i = 0; i < columns.size(); ++i) {
          values += (i ? ", $" : "$") + std::to_string(row * columns.size() + i + 1);
        }
        values += ")";
      }
    }
    return "INSERT INTO " + kTable + " (" + names + ") " + values;
  }

  static std::string UpdateSql() {
    const auto columns = Columns();
    std::string sets;
    for (size_t i = 0; i < columns.size(); ++i) {
      sets += (i ? ", " : "") + columns[i].name + " = $" + std::to_string(i + 1);
    }
    return "UPDATE " + kTable + " SET " + sets + " WHERE seq = $" +
           std::to_string(columns.size() + 1);
  }

 public:
  // The WHERE clause of a query's selection (empty for the whole table),
  // its parameters ($1 on) and a name for its shape, for statements of
  // their own over the same selection (the pipeline's).
  struct Selection {
    std::string name;  // the shape, for the statement's name
    std::string where;
    std::vector<Param> params;
  };

  static Selection Where(const ListQuery& query) {
    Selection s;
    std::vector<std::string> conditions;
    if (!query.words.empty()) {
      // All the words in one array parameter, so that one statement serves
      // every word count. The trigram index takes no LIKE ALL, so the two
      // longest patterns (the ones with the most trigrams) are also matched
      // one by one, which the index reads; LIKE ALL checks the rest.
      std::vector<std::string> patterns;
      patterns.reserve(query.words.size());
      for (const auto& word : query.words) patterns.push_back(ContainsPattern(word));
      std::stable_sort(patterns.begin(), patterns.end(),
                       [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      s.params.push_back(Param::Text(ArrayLiteral(patterns)));
      const std::string all = "$" + std::to_string(s.params.size()) + "::text[]";
      conditions.push_back("search LIKE (" + all + ")[1]");
      conditions.push_back("search LIKE coalesce((" + all + ")[2], (" + all + ")[1])");
      conditions.push_back("search LIKE ALL (" + all + ")");
      s.name = "_w";
    } else {
      s.name = "_w0";
    }
    const std::string key = Quoted(Traits::kListKey);
    if (query.from) {
      s.params.push_back(Param::Bytes(InstantSortKey(*query.from)));
      conditions.push_back(key + " >= $" + std::to_string(s.params.size()));
      s.name += "f";
    }
    if (query.to) {
      s.params.push_back(Param::Bytes(InstantSortKey(*query.to)));
      conditions.push_back(key + " < $" + std::to_string(s.params.size()));
      s.name += "t";
    }
    for (const auto& e : query.equals) {
      // Exact values of text fields; the file store matches nothing on a field that is no text.
      const auto& f = Traits::Fields()[e.field];
      if (std::holds_alternative<models::TextList Record::*>(f.member)) {
        // One element exactly (the empty value: no element at all).
        if (e.value.empty()) {
          conditions.push_back("cardinality(" + ListItemsColumn(f) + ") = 0");
          s.name += "z";
        } else {
          s.params.push_back(Param::Text(ArrayLiteral({e.value})));
          conditions.push_back(ListItemsColumn(f) + " @> $" + std::to_string(s.params.size()) + "::text[]");
        }
      } else if (const std::string column = ExactTextColumn<Record>(f); !column.empty()) {
        s.params.push_back(Param::Text(ColumnText(e.value)));
        conditions.push_back(column + " = $" + std::to_string(s.params.size()));
      } else {
        conditions.push_back("FALSE");
      }
      s.name += "e" + std::to_string(e.field);
    }
    if (!query.ids.empty()) {
      // One parameter whatever their number: one statement for every such list.
      s.params.push_back(Param::Text(ArrayLiteral(query.ids)));
      conditions.push_back("\"id\" = ANY($" + std::to_string(s.params.size()) + "::text[])");
      s.name += "i";
    }
    if (query.done) {
      // A record is done when its completion time is set (its sort key is then not empty).
      if constexpr (requires(const Record& r) { r.Completed(); }) {
        conditions.push_back(std::string("\"completedAt\" ") + (*query.done ? "<>" : "=") + " ''::bytea");
      } else if (*query.done) {
        conditions.push_back("FALSE");
      }
      s.name += *query.done ? "d1" : "d0";
    }
    for (size_t i = 0; i < conditions.size(); ++i) s.where += (i ? " AND " : " WHERE ") + conditions[i];
    return s;
  }

 private:
  static std::string Shape(const ListQuery& query) {
    if (!query.sortField) return "_plain";
    return "_s" + std::to_string(*query.sortField) + (query.descending ? "d" : "a");
  }

  // The list order, or a sort by one field whose equal keys keep the list order.
  static std::string OrderBy(const ListQuery& query) {
    const std::string listOrder = Quoted(Traits::kListKey) + " DESC, seq";
    if (!query.sortField || *query.sortField >= Traits::Fields().size()) return " ORDER BY " + listOrder;
    const auto& f = Traits::Fields()[*query.sortField];
    std::string column = Quoted(f.key);
    if (std::holds_alternative<std::string Record::*>(f.member)) column = "(" + column + " COLLATE crm_text)";
    return " ORDER BY " + column + (query.descending ? " DESC, " : " ASC, ") + listOrder;
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace crm::storage::pg
