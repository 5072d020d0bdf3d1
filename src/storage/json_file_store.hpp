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
#include <shared_mutex>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "storage/exchange_sort.hpp"
#include "storage/file_io.hpp"
#include "storage/file_watch.hpp"
#include "storage/rw_lock.hpp"
#include "util/result.hpp"

namespace crm::storage {

// One record with its encoding as an indented element of the data file (the
// compact form of replies is that text without its layout whitespace).
template <class Record>
struct StoredRecord {
  Record record;
  std::string fileJson;
};

// One state of a store's file: its records in file order, shared read-only.
template <class Record>
class Snapshot {
 public:
  using Entry = std::shared_ptr<const StoredRecord<Record>>;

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

// A read-only view of the records in list order, without copying them.
template <class Record>
class RecordList {
 public:
  RecordList() = default;
  explicit RecordList(std::shared_ptr<const Snapshot<Record>> snapshot)
      : snapshot_(std::move(snapshot)), order_(&snapshot_->ListOrder()) {}

  size_t Size() const { return snapshot_ ? snapshot_->Size() : 0; }
  const Record& At(size_t k) const { return Entry(k).record; }
  // The record's compact JSON, as replies carry it.
  void AppendReplyJson(size_t k, std::string& out) const { json::AppendCompact(Entry(k).fileJson, out); }

 private:
  const StoredRecord<Record>& Entry(size_t k) const { return *snapshot_->Entries()[(*order_)[k]]; }
  std::shared_ptr<const Snapshot<Record>> snapshot_;
  const std::vector<size_t>* order_ = nullptr;
};

template <class Record, class Traits>
class JsonFileStore {
 public:
  using Entry = typename Snapshot<Record>::Entry;
  using SnapshotPtr = std::shared_ptr<const Snapshot<Record>>;

  explicit JsonFileStore(std::string filePath) : filePath_(filePath), watch_(std::move(filePath)) {}
  JsonFileStore(const JsonFileStore&) = delete;
  JsonFileStore& operator=(const JsonFileStore&) = delete;

  const std::string& FilePath() const { return filePath_; }
  RwLock& Mutex() const { return mutex_; }

  // The file's current content; a missing file is an empty list. Takes no
  // store lock (callers hold it), only the cache's own.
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

  // ---- The operations both record stores share. Each takes the store's
  // lock itself: shared to read, exclusive from before the load until after
  // the save. Records are found by identifier, the first in file order that
  // is byte-identical; an identifier that matches nothing is no error and
  // leaves the file untouched.

  // Appends the record; an empty identifier gets `newId()`, an unset
  // creation time the current time.
  template <class NewId>
  Status Append(Record record, NewId newId) {
    std::unique_lock lock(mutex_);
    if (record.ID.empty()) record.ID = newId();
    if (record.CreatedAt.IsZero()) record.CreatedAt = Timestamp::Now();
    auto current = Current();
    if (!current) return current.error();
    auto entries = (*current)->Entries();
    entries.push_back(MakeEntry(std::move(record)));
    return Commit(std::move(entries));
  }

  Status RemoveFirst(const std::string& id) {
    std::unique_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    auto entries = (*current)->Entries();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if ((*it)->record.ID == id) {
        entries.erase(it);
        return Commit(std::move(entries));
      }
    }
    return {};
  }

  // Applies `change` to a copy of the record and saves it in its place.
  template <class Change>
  Status ChangeFirst(const std::string& id, Change change) {
    std::unique_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    auto entries = (*current)->Entries();
    for (auto& entry : entries) {
      if (entry->record.ID != id) continue;
      Record changed = entry->record;
      change(changed);
      entry = MakeEntry(std::move(changed));
      return Commit(std::move(entries));
    }
    return {};
  }

  Result<std::optional<Record>> FindFirst(const std::string& id) const {
    std::shared_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    for (const auto& e : (*current)->Entries()) {
      if (e->record.ID == id) return std::optional<Record>(e->record);
    }
    return std::optional<Record>();
  }

  // Copies of the records that satisfy `keep`, in file order.
  template <class Keep>
  Result<std::vector<Record>> Select(Keep keep) const {
    std::shared_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    std::vector<Record> out;
    for (const auto& e : (*current)->Entries()) {
      if (keep(e->record)) out.push_back(e->record);
    }
    return out;
  }

  // The records in list order (latest key first), as a view.
  Result<RecordList<Record>> List() const {
    std::shared_lock lock(mutex_);
    auto current = Current();
    if (!current) return current.error();
    return RecordList<Record>(*current);
  }

  // The records in list order, as copies.
  Result<std::vector<Record>> ListCopies() const {
    auto list = List();
    if (!list) return list.error();
    std::vector<Record> out;
    out.reserve(list->Size());
    for (size_t k = 0; k < list->Size(); ++k) out.push_back(list->At(k));
    return out;
  }

  // The records in file order, as copies. Takes no store lock.
  Result<std::vector<Record>> Load() const {
    auto snapshot = Current();
    if (!snapshot) return snapshot.error();
    std::vector<Record> records;
    records.reserve((*snapshot)->Size());
    for (const auto& e : (*snapshot)->Entries()) records.push_back(e->record);
    return records;
  }

  // Rewrites the whole file with these records. Takes no store lock.
  Status Save(const std::vector<Record>& records) const {
    std::vector<Entry> entries;
    entries.reserve(records.size());
    for (const auto& r : records) entries.push_back(MakeEntry(r));
    return Commit(std::move(entries));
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

  static Entry MakeEntry(Record record) {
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

  // Decodes a data file's text straight into records, without a document tree.
  static Result<std::vector<Record>> Decode(std::string_view text) {
    std::vector<Record> records;
    struct Sink : json::RecordSink {
      std::vector<Record>& out;
      explicit Sink(std::vector<Record>& o) : out(o) {}
      void BeginRecord() override { out.emplace_back(); }
      Status Field(size_t i, const json::FieldValue& v) override { return Traits::SetField(out.back(), i, v); }
      void EndRecord() override {}
    } sink(records);
    if (Status s = json::ReadRecordArray(text, Traits::Keys(), sink); !s) return s.error();
    return records;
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
      void EndRecord() override { out.push_back(MakeEntry(std::move(current))); }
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

 private:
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
