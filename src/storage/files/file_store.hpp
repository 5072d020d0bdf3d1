#pragma once
// The generic operations of a record store (record_store.hpp) on a data
// file, once for every record type: `Interface` is the record's store
// interface (CustomerStorage, FollowUpStorage), and the class implementing
// it derives from this and adds only its own operations, on `store_`.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "storage/files/json_file_store.hpp"
#include "storage/history.hpp"
#include "storage/record_store.hpp"
#include "util/ids.hpp"

namespace crm::storage {

template <class Interface>
class FileStore : public Interface {
 public:
  using Record = typename Interface::Record;
  using Update = typename Interface::Update;
  using Visit = typename Interface::Visit;

  // With `log`, each change is saved with its history entry (history.hpp).
  explicit FileStore(std::string filePath, std::shared_ptr<ChangeLog> log = nullptr)
      : store_(std::move(filePath), std::move(log)) {}

  Result<Stored<Record>> Create(Record record) override {
    metrics::StoreTimer timer(metrics::StoreOp::Create, metrics::Backend::Files);
    if (record.id.empty()) record.id = GenerateRecordId();
    if (record.createdAt.IsZero()) record.createdAt = Timestamp::Now();
    Stored<Record> stored;
    Status s = store_.Modify([&](auto& edit) {
      stored = edit.Append(std::move(record));
      edit.Note(CreatedEntry(stored->record));
    });
    if (!s) return s.error();
    return stored;
  }

  Result<Stored<Record>> Restore(Record record, const std::string& fromEntry) override {
    metrics::StoreTimer timer(metrics::StoreOp::Restore, metrics::Backend::Files);
    Stored<Record> stored;
    Status s = store_.Modify([&](auto& edit) {
      for (const auto& e : edit.Entries()) {
        if (e->record.id == record.id) return;
      }
      stored = edit.Append(std::move(record));
      edit.Note(RestoredEntry(stored->record, fromEntry));
    });
    if (!s) return s.error();
    if (!stored) return Error{"Record \"" + record.id + "\" exists", ErrorKind::Conflict};
    return stored;
  }

  Result<Stored<Record>> Get(const std::string& id) override {
    metrics::StoreTimer timer(metrics::StoreOp::Get, metrics::Backend::Files);
    return store_.FindFirst(id);
  }

  Status Change(const std::string& id, const Update& update) override {
    metrics::StoreTimer timer(metrics::StoreOp::Change, metrics::Backend::Files);
    return store_.Modify([&](auto& edit) {
      auto i = IndexOf(edit.Entries(), id);
      if (!i) return;
      const Record& before = edit.Entries()[*i]->record;
      Record changed = before;
      RecordTraits<Record>::Apply(changed, update);
      // A change that changes nothing is saved as always, with no entry.
      std::optional<HistoryEntry> note = ChangedEntry(before, changed);
      edit.Replace(*i, std::move(changed));
      if (note) edit.Note(std::move(*note));
    });
  }

  Status Delete(const std::string& id) override {
    metrics::StoreTimer timer(metrics::StoreOp::Delete, metrics::Backend::Files);
    return store_.Modify([&](auto& edit) {
      auto i = IndexOf(edit.Entries(), id);
      if (!i) return;
      edit.Note(DeletedEntry(edit.Entries()[*i]->record));
      edit.Erase(*i);
    });
  }

  Result<std::vector<Record>> ApplyBatch(const RecordBatch<Record>& batch) override {
    metrics::StoreTimer timer(metrics::StoreOp::Batch, metrics::Backend::Files);
    std::vector<Record> before;
    std::optional<Error> missing;
    Status s = store_.Modify([&](auto& edit) {
      // Every position is found before anything changes, so that a missing
      // record leaves the edit untouched and nothing is saved.
      const auto& entries = edit.Entries();
      std::vector<char> gone(entries.size(), 0);
      // The positions of the identifiers the batch names, in storing order,
      // from one pass over the records however many it names.
      std::unordered_map<std::string_view, std::vector<size_t>> at;
      for (const auto& c : batch.changes) at.try_emplace(c.id);
      for (const auto& id : batch.deletes) at.try_emplace(id);
      for (const auto& r : batch.restores) at.try_emplace(r.record.id);
      for (size_t i = 0; i < entries.size(); ++i) {
        if (auto it = at.find(entries[i]->record.id); it != at.end()) it->second.push_back(i);
      }
      auto firstLeft = [&](const std::string& id) -> std::optional<size_t> {
        for (size_t i : at[id]) {
          if (!gone[i]) return i;
        }
        return std::nullopt;
      };
      auto find = [&](const std::string& id) -> std::optional<size_t> {
        auto i = firstLeft(id);
        if (!i) missing = NoRecordInBatch(id);
        return i;
      };
      std::vector<size_t> changed;
      std::vector<HistoryEntry> notes;
      for (const auto& c : batch.changes) {
        auto i = find(c.id);
        if (!i) return;
        changed.push_back(*i);
      }
      std::vector<size_t> erased;
      for (const auto& id : batch.deletes) {
        auto i = find(id);
        if (!i) return;
        gone[*i] = 1;
        erased.push_back(*i);
      }
      std::unordered_set<std::string_view> restored;
      for (const auto& r : batch.restores) {
        if (!restored.insert(r.record.id).second || firstLeft(r.record.id)) {
          missing = IdInUseInBatch(r.record.id);
          return;
        }
      }
      notes.assign(batch.notes.begin(), batch.notes.end());
      for (size_t k = 0; k < changed.size(); ++k) {
        const Record& was = edit.Entries()[changed[k]]->record;
        before.push_back(was);
        Record next = was;
        RecordTraits<Record>::Apply(next, batch.changes[k].update);
        if (batch.changes[k].also) batch.changes[k].also(next);
        std::optional<HistoryEntry> note = ChangedEntry(was, next);
        edit.Replace(changed[k], std::move(next));
        if (note) notes.push_back(std::move(*note));
      }
      for (size_t i : erased) {
        before.push_back(edit.Entries()[i]->record);
        notes.push_back(DeletedEntry(edit.Entries()[i]->record));
      }
      // From the back, so that the positions still ahead stay where they were.
      std::sort(erased.begin(), erased.end(), std::greater<>());
      for (size_t i : erased) edit.Erase(i);
      for (const auto& r : batch.restores) {
        notes.push_back(RestoredEntry(edit.Append(r.record)->record, r.fromEntry));
      }
      for (const auto& r : batch.creates) notes.push_back(CreatedEntry(edit.Append(r)->record));
      // One instant for the whole save: the history's start knows the
      // entries of one save by it (files/history_file.hpp).
      for (auto& note : notes) {
        note.at = notes.front().at;
        edit.Note(std::move(note));
      }
    });
    if (missing) return *missing;
    if (!s) return s.error();
    return before;
  }

  Result<Page<Record>> List(const ListQuery& query) override {
    metrics::StoreTimer timer(metrics::StoreOp::List, metrics::Backend::Files);
    return store_.List(query);
  }

  Status Each(const ListQuery& query, const Visit& visit) override {
    auto all = store_.SelectAll(query);
    if (!all) return all.error();
    // The records stay alive through their shared entries: no lock is held while visiting.
    for (const auto& e : *all) {
      if (Status s = visit(e->record); !s) return s;
    }
    return {};
  }

  Result<ChoiceLists> Choices(std::span<const size_t> fields, size_t limit) override {
    metrics::StoreTimer timer(metrics::StoreOp::Choices, metrics::Backend::Files);
    return store_.Choices(fields, limit);
  }

 protected:
  // The first record in file order with the identifier.
  static std::optional<size_t> IndexOf(const std::vector<Stored<Record>>& entries, const std::string& id) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i]->record.id == id) return i;
    }
    return std::nullopt;
  }

  JsonFileStore<Record> store_;
};

}  // namespace crm::storage
