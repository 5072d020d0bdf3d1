/*
 * Carries out the shared store operations by passing each call to a RecordTable, which does the
 * database work. Around that call this layer starts a metrics timer for most operations, supplies
 * the identifier generator for new records, turns a typed update into a function that edits the
 * record, and translates an existing record into a conflict error. Its only state is the table, so
 * the calls need no particular order.
 */
#pragma once
// The generic operations of a record store (record_store.hpp) on a
// PostgreSQL table, once for every record type: `Interface` is the record's
// store interface (CustomerStorage, FollowUpStorage), and the class
// implementing it derives from this and adds only its own operations, on
// `table_`.
#include <memory>
#include <string>
#include <utility>

#include "metrics/metrics.hpp"
#include "storage/pg/record_table.hpp"
#include "storage/record_store.hpp"
#include "util/ids.hpp"

namespace crm::storage::pg {

template <class Interface>
class TableStore : public Interface {
 public:
  using Record = typename Interface::Record;
  using Update = typename Interface::Update;
  using Visit = typename Interface::Visit;
  using Table = RecordTable<Record>;

  explicit TableStore(std::shared_ptr<Pool> pool) : table_(std::move(pool)) {}

  Result<Stored<Record>> Create(Record record) override {
    metrics::StoreTimer timer(metrics::StoreOp::Create, metrics::Backend::Postgres);
    return table_.Append(std::move(record), GenerateRecordId);
  }

  Result<Stored<Record>> Get(const std::string& id) override {
    metrics::StoreTimer timer(metrics::StoreOp::Get, metrics::Backend::Postgres);
    return table_.Find(id);
  }

  Result<Stored<Record>> Restore(Record record, const std::string& fromEntry) override {
    metrics::StoreTimer timer(metrics::StoreOp::Restore, metrics::Backend::Postgres);
    // Copied first because the record is moved into Reinsert on the next line, and the conflict
    // message still needs the identifier.
    const std::string id = record.id;
    auto stored = table_.Reinsert(std::move(record), fromEntry);
    if (!stored) return stored.error();
    // Two layers are checked: the outer result says whether the database work succeeded, the inner
    // optional whether a record was put back. Only an empty optional becomes a Conflict.
    if (!*stored) return Error{"Record \"" + id + "\" exists", ErrorKind::Conflict};
    return *stored;
  }

  Status Change(const std::string& id, const Update& update) override {
    metrics::StoreTimer timer(metrics::StoreOp::Change, metrics::Backend::Postgres);
    // The table is handed a function rather than new values, so the update is applied to the
    // record that ChangeFirst supplies.
    return table_.ChangeFirst(id, [&update](Record& r) { RecordTraits<Record>::Apply(r, update); });
  }

  Status Delete(const std::string& id) override {
    metrics::StoreTimer timer(metrics::StoreOp::Delete, metrics::Backend::Postgres);
    return table_.RemoveFirst(id);
  }

  Result<std::vector<Record>> ApplyBatch(const RecordBatch<Record>& batch) override {
    metrics::StoreTimer timer(metrics::StoreOp::Batch, metrics::Backend::Postgres);
    // An empty batch succeeds with an empty list and never reaches the table, though the timer
    // above has already started.
    if (batch.Empty()) return std::vector<Record>{};
    return table_.ApplyBatch(batch);
  }

  Result<Page<Record>> List(const ListQuery& query) override {
    metrics::StoreTimer timer(metrics::StoreOp::List, metrics::Backend::Postgres);
    return table_.List(query);
  }

  // Starts no timer, unlike List, so the time spent in the visitor is not counted in the store
  // metrics. The visitor sees only the record, not the rest of the entry.
  Status Each(const ListQuery& query, const Visit& visit) override {
    return table_.Each(query, [&](const typename Table::Entry& e) { return visit(e->record); });
  }

  Result<ChoiceLists> Choices(std::span<const size_t> fields, size_t limit) override {
    metrics::StoreTimer timer(metrics::StoreOp::Choices, metrics::Backend::Postgres);
    return table_.Choices(fields, limit);
  }

  Status Ping() override { return table_.Ping(); }

 protected:
  Table table_;
};

}  // namespace crm::storage::pg
