#pragma once
// One record type in one PostgreSQL table, the database counterpart of
// JsonFileStore. Each row keeps the record's exact JSON encoding (`doc`,
// the element as the data file would hold it), from which replies are made
// byte for byte as the JSON store makes them, and beside it the columns that
// searches, ranges and sorts use (see pg_migrations.cpp). Traits:
//   Traits::kTable, Traits::kListKey   the table and the field whose instant orders the list (latest first)
//   Traits::Write / Keys / SetField / Fields   as for JsonFileStore
//   Traits::ExtraColumns(const Record&) -> {column, Param} pairs written beside the derived ones
//
// The list order is the list key, latest first; records with the same
// instant come in the order they were stored. Statements are built only from
// the field table and the query's shape (how many words, which field), never
// from the query's text, which is always passed as a parameter.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "json/utf8.hpp"
#include "storage/list_query.hpp"
#include "storage/search_text.hpp"
#include "storage/pg_pool.hpp"
#include "storage/record_page.hpp"
#include "util/result.hpp"
#include "util/text_order.hpp"
#include "util/time.hpp"

namespace crm::storage::pg {

// A text as a database text value: valid UTF-8 without NUL (which a text
// column cannot hold) — both replaced by U+FFFD. Only the derived columns
// hold such texts; the record itself is kept exactly in its encoding.
inline std::string ColumnText(std::string_view s) {
  std::string valid = json::ReplaceInvalidUtf8(s);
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

template <class Record, class Traits>
class RecordTable {
 public:
  using Entry = Stored<Record>;
  using RecordTraits = Traits;

  explicit RecordTable(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // ---- Records as stored.

  // The record with its file encoding, as the JSON store would hold it.
  static Entry Encode(Record record) {
    return EncodeStored(std::move(record), [](json::Writer& w, const Record& r) { Traits::Write(w, r); });
  }

  // The record back from its stored encoding.
  static Result<Entry> Decode(std::string_view doc) {
    struct Sink : json::RecordSink {
      Record current;
      void BeginRecord() override { current = Record{}; }
      Status Field(size_t i, const json::FieldValue& v) override { return Traits::SetField(current, i, v); }
      void EndRecord() override {}
    } sink;
    std::string text = "[" + std::string(doc) + "]";
    if (Status s = json::ReadRecordArray(text, Traits::Keys(), sink); !s) return s.error();
    auto entry = std::make_shared<StoredRecord<Record>>();
    entry->record = std::move(sink.current);
    entry->fileJson = std::string(doc);
    return Entry(std::move(entry));
  }

  // ---- Operations on one connection (inside or outside a transaction).

  static Result<Entry> Insert(Connection& conn, Record record) {
    Entry stored = Encode(std::move(record));
    std::vector<Param> params = RowParams(*stored);
    auto r = conn.Execute(std::string(Traits::kTable) + "_insert", InsertSql(), params);
    if (!r) return r.error();
    return stored;
  }

  // The first record stored under the identifier (byte for byte), or nullptr.
  static Result<Entry> FindFirst(Connection& conn, const std::string& id, bool forUpdate, int64_t* seq) {
    const std::string table(Traits::kTable);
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
  static Status Change(Connection& conn, const std::string& id, const std::function<void(Record&)>& change,
                       int64_t* seq = nullptr) {
    int64_t at = 0;
    auto found = FindFirst(conn, id, true, &at);
    if (!found) return found.error();
    if (!*found) return {};
    Record changed = (*found)->record;
    change(changed);
    Entry stored = Encode(std::move(changed));
    std::vector<Param> params = RowParams(*stored);
    params.push_back(Param::Text(std::to_string(at)));
    auto r = conn.Execute(std::string(Traits::kTable) + "_update", UpdateSql(), params);
    if (!r) return r.error();
    if (seq != nullptr) *seq = at;
    return {};
  }

  // ---- Operations through the pool.

  Result<Entry> Append(Record record, const std::function<std::string()>& newId) {
    if (record.id.empty()) record.id = newId();
    if (record.createdAt.IsZero()) record.createdAt = Timestamp::Now();
    return pool_->With([&](Connection& conn) { return Insert(conn, std::move(record)); });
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
        Param p = Param::Text(std::to_string(seq));
        auto r = conn.Execute(std::string(Traits::kTable) + "_delete",
                              "DELETE FROM " + std::string(Traits::kTable) + " WHERE seq = $1", std::span(&p, 1));
        if (!r) return r.error();
        return {};
      });
    });
  }

  // Applies `change` to a copy of the first record with the identifier and stores it in its place.
  Status ChangeFirst(const std::string& id, const std::function<void(Record&)>& change) {
    return pool_->With([&](Connection& conn) {
      return InTransaction(conn, [&]() -> Status { return Change(conn, id, change); });
    });
  }

  // One page of what the query selects, and the size of the whole selection,
  // read from one snapshot of the table.
  Result<Page<Record>> List(const ListQuery& query) {
    return pool_->With([&](Connection& conn) -> Result<Page<Record>> {
      Page<Record> page;
      Status s = InTransaction(conn, [&]() -> Status {
        auto [name, where, params] = Where(query);
        const std::string table(Traits::kTable);
        auto counted = conn.Execute(table + "_count" + name, "SELECT count(*) FROM " + table + where, params);
        if (!counted) return counted.error();
        page.total = static_cast<size_t>(std::stoull(std::string(counted->Value(0, 0))));
        const PageSlice slice = CutPage(page.total, query.page);
        page.totalPages = slice.totalPages;
        if (slice.begin == slice.end) return {};
        const size_t n = params.size();
        params.push_back(Param::Text(std::to_string(slice.end - slice.begin)));
        params.push_back(Param::Text(std::to_string(slice.begin)));
        const std::string sql = "SELECT doc FROM " + table + where + OrderBy(query) + " LIMIT $" +
                                std::to_string(n + 1) + " OFFSET $" + std::to_string(n + 2);
        auto rows = conn.Execute(table + "_page" + name + Shape(query), sql, params);
        if (!rows) return rows.error();
        return AppendEntries(*rows, page.records);
      }, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      if (!s) return s.error();
      return page;
    });
  }

  // Every record the query selects, in its order (its page ignored).
  Result<std::vector<Entry>> SelectAll(const ListQuery& query) {
    return pool_->With([&](Connection& conn) -> Result<std::vector<Entry>> {
      auto [name, where, params] = Where(query);
      const std::string table(Traits::kTable);
      auto rows = conn.Execute(table + "_all" + name + Shape(query), "SELECT doc FROM " + table + where + OrderBy(query),
                               params);
      if (!rows) return rows.error();
      std::vector<Entry> out;
      if (Status s = AppendEntries(*rows, out); !s) return s.error();
      return out;
    });
  }

  // The records matching a fixed condition on the table's columns (no
  // input text in it), in storing order.
  Result<std::vector<Entry>> SelectWhere(const std::string& name, const std::string& condition,
                                         std::vector<Param> params) {
    return pool_->With([&](Connection& conn) -> Result<std::vector<Entry>> {
      const std::string table(Traits::kTable);
      auto rows = conn.Execute(table + "_" + name, "SELECT doc FROM " + table + " WHERE " + condition + " ORDER BY seq",
                               params);
      if (!rows) return rows.error();
      std::vector<Entry> out;
      if (Status s = AppendEntries(*rows, out); !s) return s.error();
      return out;
    });
  }

  Status Ping() {
    return pool_->With([](Connection& conn) -> Status {
      auto r = conn.Execute("ping", "SELECT 1");
      if (!r) return r.error();
      return {};
    });
  }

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
    for (auto& [column, value] : Traits::ExtraColumns(r)) params.push_back(std::move(value));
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
            } else {
              params.push_back(Param::Text(value ? "true" : "false"));
            }
          },
          f.member);
    }
    return params;
  }

  static std::vector<std::string> Columns() {
    std::vector<std::string> columns{"doc", "search"};
    for (const auto& [column, value] : Traits::ExtraColumns(Record{})) columns.push_back(column);
    for (const auto& f : Traits::Fields()) columns.push_back(Quoted(f.key));
    return columns;
  }

  static std::string InsertSql() {
    const auto columns = Columns();
    std::string names;
    std::string values;
    for (size_t i = 0; i < columns.size(); ++i) {
      names += (i ? ", " : "") + columns[i];
      values += (i ? ", $" : "$") + std::to_string(i + 1);
    }
    return "INSERT INTO " + std::string(Traits::kTable) + " (" + names + ") VALUES (" + values + ")";
  }

  static std::string UpdateSql() {
    const auto columns = Columns();
    std::string sets;
    for (size_t i = 0; i < columns.size(); ++i) sets += (i ? ", " : "") + columns[i] + " = $" + std::to_string(i + 1);
    return "UPDATE " + std::string(Traits::kTable) + " SET " + sets + " WHERE seq = $" +
           std::to_string(columns.size() + 1);
  }

  struct Selection {
    std::string name;  // the shape, for the statement's name
    std::string where;
    std::vector<Param> params;
  };

  static Selection Where(const ListQuery& query) {
    Selection s;
    std::vector<std::string> conditions;
    for (const auto& word : query.words) {
      s.params.push_back(Param::Text(ContainsPattern(word)));
      conditions.push_back("search LIKE $" + std::to_string(s.params.size()));
    }
    s.name = "_w" + std::to_string(query.words.size());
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
      if (std::holds_alternative<std::string Record::*>(f.member)) {
        s.params.push_back(Param::Text(ColumnText(e.value)));
        conditions.push_back(Quoted(f.key) + " = $" + std::to_string(s.params.size()));
      } else {
        conditions.push_back("FALSE");
      }
      s.name += "e" + std::to_string(e.field);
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
