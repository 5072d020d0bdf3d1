#pragma once
// One JSON array of records in one file, read whole and rewritten whole, with
// one reader/writer lock that orders the operations within the process. Both
// record stores are this class with their own record traits:
//   Traits::Write(json::Writer&, const Record&)
//   Traits::Keys() -> the record's JSON keys; Traits::SetField(Record&, i, FieldValue) -> Status
//   Traits::SortKey(const Record&) -> Timestamp   (the list order, latest first)
//
// Every call observes the file as it is at that moment. To avoid decoding an
// unchanged file again, the store keeps the content it last read or wrote
// (records, their encodings and their list order) and reuses it only while
// kernel change notifications prove the file untouched since; anything else
// reads the file afresh. A save re-encodes only the records that changed.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "storage/exchange_sort.hpp"
#include "storage/file_io.hpp"
#include "storage/file_watch.hpp"
#include "storage/record_page.hpp"
#include "storage/rw_lock.hpp"
#include "util/result.hpp"

namespace crm::storage {

// One state of a store's file: its records in file order, shared read-only.
template <class Record>
class Snapshot {
 public:
  using Entry = Stored<Record>;

  template <class KeyOf>
  Snapshot(std::vector<Entry> entries, KeyOf keyOf) : entries_(std::move(entries)) {
    keyOf_ = [keyOf](const Record& r) { return keyOf(r); };
  }

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }

  // Positions in list order (latest key first, ties as the exchange procedure
  // leaves them), computed once per state.
  const std::vector<size_t>& ListOrder() const {
    std::call_once(orderOnce_, [this] {
      std::vector<Timestamp> keys;
      keys.reserve(entries_.size());
      for (const auto& e : entries_) keys.push_back(keyOf_(e->record));
      order_ = ExchangeOrder(keys);
    });
    return order_;
  }

 private:
  std::vector<Entry> entries_;
  std::function<Timestamp(const Record&)> keyOf_;
  mutable std::once_flag orderOnce_;
  mutable std::vector<size_t> order_;
};

template <class Record, class Traits>
class JsonFileStore {
 public:
  using Entry = Stored<Record>;
  using SnapshotPtr = std::shared_ptr<const Snapshot<Record>>;

  // The records of the file during one change: read them, append, replace or
  // erase; the file is rewritten once, at the end, if anything changed.
  class Edit {
   public:
    explicit Edit(std::vector<Entry> entries) : entries_(std::move(entries)) {}
    const std::vector<Entry>& Entries() const { return entries_; }
    Entry Append(Record record) { return Put(entries_.emplace_back(), std::move(record)); }
    Entry Replace(size_t i, Record record) { return Put(entries_[i], std::move(record)); }
    void Erase(size_t i) {
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      changed_ = true;
    }
    bool Changed() const { return changed_; }
    std::vector<Entry>& Take() { return entries_; }

   private:
    Entry Put(Entry& slot, Record record) {
      slot = Encode(std::move(record));
      changed_ = true;
      return slot;
    }
    std::vector<Entry> entries_;
    bool changed_ = false;
  };

  explicit JsonFileStore(std::string filePath) : filePath_(filePath), watch_(std::move(filePath)) {}
  JsonFileStore(const JsonFileStore&) = delete;
  JsonFileStore& operator=(const JsonFileStore&) = delete;

  // Runs `read(const Snapshot&)` on the current content under the shared lock.
  template <class Read>
  auto Inspect(Read read) const -> Result<decltype(read(std::declval<const Snapshot<Record>&>()))> {
    std::shared_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    return read(**current);
  }

  // Runs `change(Edit&)` on the current content under the exclusive lock,
  // from before the load until after the save, and saves when it changed
  // something. The change does not run when the file cannot be read.
  template <class Change>
  Status Modify(Change change) {
    std::unique_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    Edit edit((*current)->Entries());
    change(edit);
    if (!edit.Changed()) return {};
    return Commit(std::move(edit.Take()));
  }

  // ---- The operations both record stores share. Records are found by
  // identifier, the first in file order that is byte-identical; an
  // identifier that matches nothing is no error and leaves the file untouched.

  // Appends the record; an empty identifier gets `newId()`, an unset
  // creation time the current time. Returns the record as stored.
  template <class NewId>
  Result<Entry> Append(Record record, NewId newId) {
    if (record.ID.empty()) record.ID = newId();
    if (record.CreatedAt.IsZero()) record.CreatedAt = Timestamp::Now();
    Entry stored;
    if (Status s = Modify([&](Edit& edit) { stored = edit.Append(std::move(record)); }); !s) {
      return s.error();
    }
    return stored;
  }

  Status RemoveFirst(const std::string& id) {
    return Modify([&](Edit& edit) {
      if (auto i = IndexOf(edit.Entries(), id)) edit.Erase(*i);
    });
  }

  // Applies `change` to a copy of the record and saves it in its place.
  template <class Change>
  Status ChangeFirst(const std::string& id, Change change) {
    return Modify([&](Edit& edit) {
      auto i = IndexOf(edit.Entries(), id);
      if (!i) return;
      Record changed = edit.Entries()[*i]->record;
      change(changed);
      edit.Replace(*i, std::move(changed));
    });
  }

  // The record as stored, or nullptr.
  Result<Entry> FindFirst(const std::string& id) const {
    return Inspect([&](const Snapshot<Record>& s) -> Entry {
      auto i = IndexOf(s.Entries(), id);
      return i ? s.Entries()[*i] : nullptr;
    });
  }

  // Copies of the records that satisfy `keep`, in file order.
  template <class Keep>
  Result<std::vector<Record>> Select(Keep keep) const {
    return Inspect([&](const Snapshot<Record>& s) {
      std::vector<Record> out;
      for (const auto& e : s.Entries()) {
        if (keep(e->record)) out.push_back(e->record);
      }
      return out;
    });
  }

  // One page of the records in list order (latest key first).
  Result<Page<Record>> List(const PageRequest& request) const {
    return Inspect([&](const Snapshot<Record>& s) {
      Page<Record> page;
      page.total = s.Size();
      const PageSlice slice = CutPage(s.Size(), request);
      page.totalPages = slice.totalPages;
      page.records.reserve(slice.end - slice.begin);
      const auto& order = s.ListOrder();
      for (size_t k = slice.begin; k < slice.end; ++k) page.records.push_back(s.Entries()[order[k]]);
      return page;
    });
  }

  // The record with its file encoding, as a save would write it.
  static Entry Encode(Record record) {
    auto entry = std::make_shared<StoredRecord<Record>>();
    // The element as it stands inside the indented array: written as the
    // only element of one and cut out, so the layout is the writer's own.
    json::Writer indented("  ");
    indented.BeginArray();
    Traits::Write(indented, record);
    indented.EndArray();
    std::string& text = indented.Output();
    entry->fileJson = text.substr(2, text.size() - 4);
    entry->record = std::move(record);
    return entry;
  }

 private:
  static std::optional<size_t> IndexOf(const std::vector<Entry>& entries, const std::string& id) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i]->record.ID == id) return i;
    }
    return std::nullopt;
  }

  // The file's current content; a missing file is an empty list. Callers
  // hold the store lock; this takes only the cache's own.
  Result<SnapshotPtr> Current() const {
    std::lock_guard lock(cacheMutex_);
    if (!watch_.Changed() && cache_) return cache_;
    cache_.reset();
    SnapshotPtr fresh;
    if (ExamineFile(filePath_) == Presence::Missing) {
      fresh = MakeSnapshot({});
    } else {
      auto entries = ReadEntries(filePath_);
      if (!entries) return entries.error();
      fresh = MakeSnapshot(std::move(*entries));
    }
    cache_ = fresh;
    return fresh;
  }

  // Rewrites the file with these entries (unchanged ones keep their encoding)
  // and makes them the cached state when the file is proven to be ours.
  Status Commit(std::vector<Entry> entries) const {
    const std::vector<std::string_view> pieces = Pieces(entries);
    std::lock_guard lock(cacheMutex_);
    auto written = WriteFileAtomically(filePath_, pieces);
    // Our own write shows up as a change: take those notifications now, then
    // check that the file on disk is still the one just written, so that a
    // change by someone else right after it is never mistaken for ours.
    watch_.Changed();
    cache_.reset();
    if (!written) return written.error();
    if (IdentifyFile(filePath_) == std::optional<FileIdentity>(*written)) {
      cache_ = MakeSnapshot(std::move(entries));
    }
    return {};
  }

  // Reads and decodes the file piece by piece, encoding each record as soon
  // as it is complete: the file's text is never held whole.
  static Result<std::vector<Entry>> ReadEntries(const std::string& path) {
    std::vector<Entry> entries;
    struct Sink : json::RecordSink {
      std::vector<Entry>& out;
      Record current;
      explicit Sink(std::vector<Entry>& o) : out(o) {}
      void BeginRecord() override { current = Record{}; }
      Status Field(size_t i, const json::FieldValue& v) override { return Traits::SetField(current, i, v); }
      void EndRecord() override { out.push_back(Encode(std::move(current))); }
    } sink(entries);
    json::RecordArrayReader reader(Traits::Keys(), sink);
    if (Status s = ReadFileInChunks(path, [&](std::string_view chunk) { return reader.Feed(chunk); }); !s) {
      return s.error();
    }
    if (Status s = reader.Finish(); !s) return s.error();
    return entries;
  }

  // The data file's text, in pieces: "[]" when empty, else one indented
  // element per record.
  static std::vector<std::string_view> Pieces(const std::vector<Entry>& entries) {
    std::vector<std::string_view> pieces;
    if (entries.empty()) {
      pieces.push_back("[]");
      return pieces;
    }
    pieces.reserve(entries.size() * 2 + 2);
    pieces.push_back("[\n");
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) pieces.push_back(",\n");
      pieces.push_back(entries[i]->fileJson);
    }
    pieces.push_back("\n]");
    return pieces;
  }

  static SnapshotPtr MakeSnapshot(std::vector<Entry> entries) {
    return std::make_shared<const Snapshot<Record>>(std::move(entries), Traits::SortKey);
  }

  const std::string filePath_;
  mutable RwLock mutex_;
  mutable std::mutex cacheMutex_;
  mutable FileWatch watch_;
  mutable SnapshotPtr cache_;
};

}  // namespace crm::storage
