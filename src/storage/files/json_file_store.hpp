#pragma once
// One JSON array of records in one file (data_file.hpp), read whole and
// rewritten whole, with one reader/writer lock that orders the operations
// within the process: the engine of the file store (file_store.hpp), a
// template over the record's traits (record_traits.hpp). Records that can
// be done (the `done` selection) say so with Record::Completed().
//
// Every call observes the file as it is at that moment. To avoid decoding an
// unchanged file again, the store keeps the content it last read or wrote
// (records, their encodings and their list order) and reuses it only while
// kernel change notifications prove the file untouched since; anything else
// reads the file afresh. A save re-encodes only the records that changed.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/json_writer.hpp"
#include "models/field_table.hpp"
#include "storage/choices.hpp"
#include "storage/data_file.hpp"
#include "storage/file_io.hpp"
#include "storage/files/exchange_sort.hpp"
#include "storage/files/file_watch.hpp"
#include "storage/files/rw_lock.hpp"
#include "storage/files/search_index.hpp"
#include "storage/history.hpp"
#include "storage/list_query.hpp"
#include "storage/record_page.hpp"
#include "storage/record_traits.hpp"
#include "storage/search_text.hpp"
#include "util/result.hpp"
#include "util/text_order.hpp"

namespace crm::storage {

// One state of a store's file: its records in file order, shared read-only,
// with what searches and sorts of it have found, kept for repeated queries.
template <class Record>
class Snapshot {
 public:
  using Traits = RecordTraits<Record>;
  using Entry = Stored<Record>;
  using Positions = std::shared_ptr<const std::vector<size_t>>;

  // The state of these entries; what it shares with `previous` (the state
  // they were made from, if any) is taken over rather than made again.
  Snapshot(std::vector<Entry> entries, const Snapshot* previous)
      : entries_(std::move(entries)),
        search_(entries_, previous ? &previous->search_ : nullptr,
                [](const Entry& e) { return storage::SearchText(e->record, Traits::Fields()); }) {}

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }

  // Hands the entries over to a change of a state nobody else holds; the
  // state is then good only as the `previous` of the state that follows.
  std::vector<Entry> TakeEntries() { return std::move(entries_); }

  // Positions in list order (latest key first, ties as the exchange procedure
  // leaves them), computed once per state.
  const std::vector<size_t>& ListOrder() const {
    std::call_once(orderOnce_, [this] {
      std::vector<Timestamp> keys;
      keys.reserve(entries_.size());
      for (const auto& e : entries_) keys.push_back(ListTime(e->record));
      order_ = ExchangeOrder(keys);
    });
    return order_;
  }

  // Positions of the records a query selects, in its order; a plain query
  // selects all in list order (held by this snapshot, not copied).
  Positions Ordered(const ListQuery& query) const {
    if (query.Plain()) return Positions(Positions(), &ListOrder());
    return Select(query);
  }

  // Positions of the records a query selects, in its order. The last few
  // selections are kept, so paging through one costs nothing more.
  Positions Select(const ListQuery& query) const {
    const std::string key = query.SelectionKey();
    {
      std::lock_guard lock(recentMutex_);
      for (const auto& [k, positions] : recent_) {
        if (k == key) return positions;
      }
    }
    auto positions = std::make_shared<const std::vector<size_t>>(Compute(query));
    std::lock_guard lock(recentMutex_);
    recent_.emplace_front(key, positions);
    if (recent_.size() > kRecentSelections) recent_.pop_back();
    return positions;
  }

 private:
  static constexpr size_t kRecentSelections = 8;

  // All positions ascending by one field's key, equal keys in list order,
  // and where each run of equal keys begins (with the size at the end).
  struct FieldOrder {
    std::vector<size_t> positions;
    std::vector<size_t> runStarts;
  };

  std::vector<size_t> Compute(const ListQuery& query) const {
    const bool filtered = !query.words.empty() || query.from || query.to || query.done || !query.equals.empty() ||
                          !query.ids.empty();
    std::vector<char> keep;
    if (!query.words.empty()) keep = search_.Matches(query.words, entries_.size());
    const auto equals = TextConditions(query.equals);
    const std::unordered_set<std::string_view> ids(query.ids.begin(), query.ids.end());
    auto selected = [&](size_t k) {
      if (!keep.empty() && !keep[k]) return false;
      if (!ids.empty() && !ids.contains(entries_[k]->record.id)) return false;
      for (const auto& [member, value] : equals) {
        if (!member.Holds(entries_[k]->record, *value)) return false;
      }
      if (query.from || query.to) {
        const Timestamp& t = ListTime(entries_[k]->record);
        if (query.from && t < *query.from) return false;
        if (query.to && !(t < *query.to)) return false;
      }
      if (query.done && !SelectedByDone(entries_[k]->record, *query.done)) return false;
      return true;
    };
    std::vector<size_t> out;
    if (!query.sortField) {
      for (size_t k : ListOrder()) {
        if (selected(k)) out.push_back(k);
      }
      return out;
    }
    // Sorted: walk the field's kept order and take what the filter selects.
    const FieldOrder& order = OrderBy(*query.sortField);
    if (!query.descending) {
      if (!filtered) return order.positions;
      for (size_t k : order.positions) {
        if (selected(k)) out.push_back(k);
      }
      return out;
    }
    // Descending: the runs of equal keys last to first, each still in list
    // order, so equal keys keep the list's usual order in both directions.
    out.reserve(filtered ? 0 : order.positions.size());
    for (size_t r = order.runStarts.size() - 1; r-- > 0;) {
      for (size_t i = order.runStarts[r]; i < order.runStarts[r + 1]; ++i) {
        const size_t k = order.positions[i];
        if (!filtered || selected(k)) out.push_back(k);
      }
    }
    return out;
  }

  // Records that cannot be done are never done.
  static bool SelectedByDone(const Record& r, bool done) {
    if constexpr (requires { r.Completed(); }) {
      return r.Completed() == done;
    } else {
      return !done;
    }
  }

  // The record members the exact matches compare; nothing matches on a
  // field that is no text.
  static std::vector<std::pair<FieldText<Record>, const std::string*>> TextConditions(
      const std::vector<FieldEquals>& equals) {
    std::vector<std::pair<FieldText<Record>, const std::string*>> out;
    for (const auto& e : equals) {
      out.emplace_back(FieldText<Record>(Traits::Fields()[e.field].member), &e.value);
    }
    return out;
  }

  const FieldOrder& OrderBy(size_t field) const {
    std::lock_guard lock(fieldMutex_);
    if (fieldOrders_.size() <= field) fieldOrders_.resize(field + 1);
    auto& slot = fieldOrders_[field];
    if (!slot) {
      // Lists hold many equal values (a type, a name met again), and equal
      // keys are the costliest to compare: each distinct key is ordered
      // once, then the records are counted into place by its rank, which
      // also keeps equal keys in list order.
      std::unordered_map<std::string_view, uint32_t> ids(entries_.size());
      std::vector<std::string_view> distinct;
      std::vector<uint32_t> keyId(entries_.size());
      for (size_t k = 0; k < entries_.size(); ++k) {
        const std::string_view key = SortKeyOf(*entries_[k], field);
        auto [it, fresh] = ids.try_emplace(key, static_cast<uint32_t>(distinct.size()));
        if (fresh) distinct.push_back(key);
        keyId[k] = it->second;
      }
      std::vector<uint32_t> byKey(distinct.size());
      for (uint32_t i = 0; i < byKey.size(); ++i) byKey[i] = i;
      std::sort(byKey.begin(), byKey.end(), [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; });
      std::vector<uint32_t> rank(distinct.size());
      for (uint32_t i = 0; i < byKey.size(); ++i) rank[byKey[i]] = i;
      auto order = std::make_unique<FieldOrder>();
      // runStarts[r] ends as where the run of rank r begins.
      order->runStarts.assign(distinct.size() + 1, 0);
      for (size_t k = 0; k < entries_.size(); ++k) ++order->runStarts[rank[keyId[k]] + 1];
      for (size_t r = 1; r < order->runStarts.size(); ++r) order->runStarts[r] += order->runStarts[r - 1];
      std::vector<size_t> next(order->runStarts.begin(), order->runStarts.end() - 1);
      order->positions.resize(entries_.size());
      for (size_t k : ListOrder()) order->positions[next[rank[keyId[k]]]++] = k;
      slot = std::move(order);
    }
    return *slot;
  }

 public:
  // The values of a text field ranked as choices (choices.hpp), counted
  // once per state and field; at most `limit` of them.
  std::vector<std::string> Choices(size_t field, size_t limit) const {
    std::lock_guard lock(fieldMutex_);
    if (choices_.size() <= field) choices_.resize(field + 1);
    auto& slot = choices_[field];
    if (!slot) {
      FieldChoiceCount<Record, std::decay_t<decltype(Traits::Fields())>> count(Traits::Fields(), std::span(&field, 1));
      for (const auto& e : entries_) count.Add(e->record);
      slot = std::make_unique<const std::vector<std::string>>(std::move(count.Ranked(SIZE_MAX).front()));
    }
    return {slot->begin(), slot->begin() + static_cast<std::ptrdiff_t>(std::min(limit, slot->size()))};
  }

  // The record's sort key for one field, made once per stored record.
  static_assert(std::tuple_size_v<std::decay_t<decltype(Traits::Fields())>> <= DerivedTexts::kSlots,
                "a sort key slot for every field");
  static const std::string& SortKeyOf(const StoredRecord<Record>& e, size_t field) {
    return e.derived.Get(SortKeySlot(field), [&] { return SortKey(e.record, field); });
  }

 private:
  static std::string SortKey(const Record& r, size_t field) {
    return std::visit(
        [&](auto member) -> std::string {
          const auto& value = r.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return CollationKey(value);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            return InstantSortKey(value);
          } else if constexpr (std::is_same_v<T, models::OptionalText>) {
            return OptionalTextSortKey(value);
          } else if constexpr (std::is_same_v<T, models::TextList>) {
            return TextListSortKey(value);
          } else {
            return FlagSortKey(value);
          }
        },
        Traits::Fields()[field].member);
  }

  std::vector<Entry> entries_;
  mutable std::once_flag orderOnce_;
  mutable std::vector<size_t> order_;
  mutable std::mutex recentMutex_;
  mutable std::deque<std::pair<std::string, Positions>> recent_;
  const SearchIndex<Entry> search_;
  mutable std::mutex fieldMutex_;
  mutable std::vector<std::unique_ptr<const FieldOrder>> fieldOrders_;
  mutable std::vector<std::unique_ptr<const std::vector<std::string>>> choices_;
};

template <class Record>
class JsonFileStore {
 public:
  using Traits = RecordTraits<Record>;
  using Entry = Stored<Record>;
  using State = Snapshot<Record>;
  using SnapshotPtr = std::shared_ptr<const State>;

  // The records of the file during one change: read them, append, replace or
  // erase; the file is rewritten once, at the end, if anything changed. The
  // edit reads the state it began with until its first change, which takes
  // the entries over (`owner`, a state the edit may empty) or copies them.
  class Edit {
   public:
    Edit(const State& base, State* owner) : base_(base), owner_(owner), baseSize_(base.Size()), kept_(baseSize_) {}
    const std::vector<Entry>& Entries() const { return own_ ? entries_ : base_.Entries(); }
    Entry Append(Record record) {
      Own();
      return Put(entries_.emplace_back(), std::move(record));
    }
    Entry Replace(size_t i, Record record) {
      Own();
      kept_ = std::min(kept_, i);
      // The record replaced lives on until the edit ends: the state made
      // next tells records apart by address, so none may be reused meanwhile.
      removed_.push_back(entries_[i]);
      return Put(entries_[i], std::move(record));
    }
    void Erase(size_t i) {
      Own();
      kept_ = std::min(kept_, i);
      removed_.push_back(entries_[i]);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      changed_ = true;
    }
    bool Changed() const { return changed_; }
    // The history entry of the change, saved with it (when the store keeps a history).
    void Note(HistoryEntry entry) { notes_.push_back(std::move(entry)); }
    const std::vector<HistoryEntry>& Notes() const { return notes_; }
    // How many records the edit began with, and how many of them at the
    // start are still there, untouched.
    size_t BaseSize() const { return baseSize_; }
    size_t Kept() const { return kept_; }
    std::vector<Entry>& Take() {
      Own();
      return entries_;
    }

   private:
    void Own() {
      if (own_) return;
      own_ = true;
      if (owner_ != nullptr) {
        entries_ = owner_->TakeEntries();
      } else {
        // With room for one more, the usual change.
        entries_.reserve(base_.Size() + 1);
        entries_.assign(base_.Entries().begin(), base_.Entries().end());
      }
    }
    Entry Put(Entry& slot, Record record) {
      slot = Encode(std::move(record));
      changed_ = true;
      return slot;
    }
    const State& base_;
    State* owner_;
    bool own_ = false;
    std::vector<Entry> entries_;
    std::vector<Entry> removed_;
    size_t baseSize_;
    size_t kept_;
    bool changed_ = false;
    std::vector<HistoryEntry> notes_;
  };

  // With `log`, every save that carries history entries (Edit::Note) is made
  // in one durable step with them (ChangeLog::Record).
  explicit JsonFileStore(std::string filePath, std::shared_ptr<ChangeLog> log = nullptr)
      : filePath_(filePath), log_(std::move(log)), watch_(std::move(filePath)) {}
  JsonFileStore(const JsonFileStore&) = delete;
  JsonFileStore& operator=(const JsonFileStore&) = delete;

  // Runs `read(const Snapshot&)` on the current content under the shared lock.
  template <class Read>
  auto Inspect(Read read) const -> Result<decltype(read(std::declval<const State&>()))> {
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
    // With the lock ours, no reader holds the state (readers hold it only
    // under the shared lock), so unless someone else still does, the cache
    // lets go of it and the edit takes its entries over instead of copying
    // them. Whatever happens to the edit, the cache then holds the state
    // saved next, or nothing, which makes the next call read the file.
    Previous base;
    {
      std::lock_guard cacheLock(cacheMutex_);
      base.file = cacheFile_;
      if (cache_ == *current && cache_.use_count() == 2) {
        base.owned = std::move(cache_);  // leaves cache_ empty
        cacheFile_.reset();
        current->reset();
        base.state = base.owned.get();
      } else {
        base.state = current->get();
      }
    }
    Edit edit(*base.state, base.owned.get());
    change(edit);
    // An edit that changed no record but noted an entry is saved all the
    // same: the entry is durable only with a save.
    if (!edit.Changed() && edit.Notes().empty()) {
      if (base.owned) {
        std::lock_guard cacheLock(cacheMutex_);
        if (!cache_) {
          cache_ = std::move(base.owned);
          cacheFile_ = base.file;
        }
      }
      return {};
    }
    return Commit(edit, base);
  }

  // ---- The operations of every record type. Records are found by
  // identifier, the first in file order that is byte-identical; an
  // identifier that matches nothing is no error and leaves the file untouched.

  // Appends the record; an empty identifier gets `newId()`, an unset
  // creation time the current time. Returns the record as stored.
  template <class NewId>
  Result<Entry> Append(Record record, NewId newId) {
    if (record.id.empty()) record.id = newId();
    if (record.createdAt.IsZero()) record.createdAt = Timestamp::Now();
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
    return Inspect([&](const State& s) -> Entry {
      auto i = IndexOf(s.Entries(), id);
      return i ? s.Entries()[*i] : nullptr;
    });
  }

  // Copies of the records that satisfy `keep`, in file order.
  template <class Keep>
  Result<std::vector<Record>> Select(Keep keep) const {
    return Inspect([&](const State& s) {
      std::vector<Record> out;
      for (const auto& e : s.Entries()) {
        if (keep(e->record)) out.push_back(e->record);
      }
      return out;
    });
  }

  // One page of the records a query selects, in its order; without search,
  // range or sort the list order (latest key first).
  Result<Page<Record>> List(const ListQuery& query) const {
    return Inspect([&](const State& s) {
      const typename State::Positions order = s.Ordered(query);
      Page<Record> page;
      page.total = order->size();
      const PageSlice slice = CutPage(order->size(), query.page);
      page.totalPages = slice.totalPages;
      page.records.reserve(slice.end - slice.begin);
      for (size_t k = slice.begin; k < slice.end; ++k) page.records.push_back(s.Entries()[(*order)[k]]);
      return page;
    });
  }

  // Every record a query selects, in its order (its page ignored), for
  // callers that go through all of them (exports).
  Result<std::vector<Entry>> SelectAll(const ListQuery& query) const {
    return Inspect([&](const State& s) {
      const typename State::Positions order = s.Ordered(query);
      std::vector<Entry> out;
      out.reserve(order->size());
      for (size_t k : *order) out.push_back(s.Entries()[k]);
      return out;
    });
  }

  // The ranked choices of these text fields, from one state of the file.
  Result<ChoiceLists> Choices(std::span<const size_t> fields, size_t limit) const {
    return Inspect([&](const State& s) {
      ChoiceLists lists;
      for (size_t field : fields) lists.push_back(s.Choices(field, limit));
      return lists;
    });
  }

  // The record with its file encoding, as a save would write it.
  static Entry Encode(Record record) {
    auto entry = EncodeStored(std::move(record), [](json::Writer& w, const Record& r) { Traits::Write(w, r); });
    // Made now, while the record is at hand, so that the first sort by name
    // after a load does not collate every record of the list at once
    // (records named otherwise, views say, have no such sort to prepare).
    if constexpr (requires(const Record& r) { r.customerName; }) State::SortKeyOf(*entry, kNameField<Record>);
    return entry;
  }

 private:
  static std::optional<size_t> IndexOf(const std::vector<Entry>& entries, const std::string& id) {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i]->record.id == id) return i;
    }
    return std::nullopt;
  }

  // The file's current content; a missing file is an empty list. Callers
  // hold the store lock; this takes only the cache's own.
  Result<SnapshotPtr> Current() const {
    std::lock_guard lock(cacheMutex_);
    if (!watch_.Changed() && cache_) return SnapshotPtr(cache_);
    cache_.reset();
    cacheFile_.reset();
    auto entries = ReadEntries(filePath_);
    if (!entries) return entries.error();
    std::shared_ptr<State> fresh = MakeSnapshot(std::move(*entries), nullptr);
    cache_ = fresh;
    return SnapshotPtr(fresh);
  }

  // The state an edit began with: what its next state is made from.
  struct Previous {
    const State* state = nullptr;
    std::shared_ptr<State> owned;  // when the edit took it over from the cache
    std::optional<FileIdentity> file;  // the file as this process wrote it, if it did
  };

  // Rewrites the file with the edit's entries (unchanged ones keep their encoding)
  // and makes them the cached state when the file is proven to be ours.
  // When the entries begin with all of the previous state's, which this
  // process wrote, the file begins with their text: a save that only adds
  // records at the end has the kernel copy that start from the old file.
  Status Commit(Edit& edit, const Previous& previous) const {
    std::vector<Entry>& entries = edit.Take();
    std::lock_guard lock(cacheMutex_);
    std::optional<KeptRecords> kept;
    if (edit.Kept() == edit.BaseSize() && previous.file) kept = KeptRecords{*previous.file, edit.Kept()};
    auto save = [&] {
      return WriteDataFile(
          filePath_, entries.size(), [&](size_t k) { return std::string_view(entries[k]->fileJson); }, kept);
    };
    std::optional<Result<FileIdentity>> saved;
    if (log_ && !edit.Notes().empty()) {
      Status recorded = log_->Record(edit.Notes(), [&]() -> Status {
        saved = save();
        if (!*saved) return saved->error();
        return {};
      });
      if (!recorded && (!saved || *saved)) saved = recorded.error();  // the log failed, not the save
    } else {
      saved = save();
    }
    Result<FileIdentity>& written = *saved;
    // Our own write shows up as a change: take those notifications now, then
    // check that the file on disk is still the one just written, so that a
    // change by someone else right after it is never mistaken for ours.
    watch_.Changed();
    cache_.reset();
    cacheFile_.reset();
    if (!written) return written.error();
    if (IdentifyFile(filePath_) == std::optional<FileIdentity>(*written)) {
      cache_ = MakeSnapshot(std::move(entries), previous.state);
      cacheFile_ = *written;
    }
    return {};
  }

  // Reads and decodes the file, encoding each record as soon as it is
  // complete: the file's text is never held whole. A missing file is an
  // empty list.
  static Result<std::vector<Entry>> ReadEntries(const std::string& path) {
    std::vector<Entry> entries;
    if (Status s = ReadDataFile<Record>(path, [&](Record&& r) { entries.push_back(Encode(std::move(r))); }); !s) {
      return s.error();
    }
    return entries;
  }

  static std::shared_ptr<State> MakeSnapshot(std::vector<Entry> entries, const State* previous) {
    return std::make_shared<State>(std::move(entries), previous);
  }

  const std::string filePath_;
  const std::shared_ptr<ChangeLog> log_;
  mutable RwLock mutex_;
  mutable std::mutex cacheMutex_;
  mutable FileWatch watch_;
  mutable std::shared_ptr<State> cache_;
  // The file as this process wrote it, while cache_ is what it holds; unset
  // when cache_ was read from the file (whose text may be laid out otherwise).
  mutable std::optional<FileIdentity> cacheFile_;
};

}  // namespace crm::storage
