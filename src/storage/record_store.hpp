#pragma once
// The operations every record store offers, whatever the record and the
// backend: create, read, change, delete, a page of a list, a walk through
// one, the ranked choices of some fields, and a health probe. Each backend
// implements them once, as a template over the record's traits
// (files/file_store.hpp, pg/table_store.hpp); what only one record type
// does (the customers' import, the follow-ups' reminders) is a small
// extension beside this (customer_storage.hpp, followup_storage.hpp).
//
// Identifiers are compared byte for byte and act on the first record, in
// storing order, that carries them; an identifier that matches nothing is
// no error and changes nothing.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/choices.hpp"
#include "storage/history.hpp"
#include "storage/list_query.hpp"
#include "storage/record_page.hpp"
#include "storage/record_traits.hpp"
#include "util/result.hpp"

namespace crm::storage {

// Several records changed and deleted in one durable step (RecordStore::ApplyBatch).
template <class R>
struct RecordBatch {
  using Update = typename RecordTraits<R>::Update;
  // One record's change: the update body (as Change applies it), then
  // `also`, when set, on the result; either may be left empty.
  struct Change {
    std::string id;
    Update update{};
    std::function<void(R&)> also;
  };
  std::vector<Change> changes;
  std::vector<std::string> deletes;
  // Records deleted earlier, stored again after the deletes under their own
  // identifier and creation time, each with the "restore" entry Restore
  // writes (from `fromEntry`, the entry of its deletion). A record holding
  // the identifier then fails the whole batch (Conflict, naming it).
  struct Restore {
    R record;
    std::string fromEntry;
  };
  std::vector<Restore> restores;
  // New records, stored last, in their order, each with the "create" entry
  // Create writes (identifier and creation time already set).
  std::vector<R> creates;
  // Entries about the batch as a whole (a bulk action's own), saved with it
  // before the entries of its steps, even when no step changes a record.
  std::vector<HistoryEntry> notes;

  bool Empty() const {
    return changes.empty() && deletes.empty() && restores.empty() && creates.empty() && notes.empty();
  }
};

// The failure of a batch that would restore a record under an identifier in use.
inline Error IdInUseInBatch(const std::string& id) {
  return Error{"Record \"" + id + "\" exists", ErrorKind::Conflict};
}

// The failure of a batch whose identifier names no record.
inline Error NoRecordInBatch(const std::string& id) {
  return Error{"Record \"" + id + "\" not found", ErrorKind::NotFound};
}

template <class R>
class RecordStore {
 public:
  using Record = R;
  using Update = typename RecordTraits<Record>::Update;
  using Visit = std::function<Status(const Record&)>;

  virtual ~RecordStore() = default;

  // Stores the record (an empty identifier gets a fresh one, an unset
  // creation time the current time) and returns it as stored.
  virtual Result<Stored<Record>> Create(Record record) = 0;
  // The record, or nullptr.
  virtual Result<Stored<Record>> Get(const std::string& id) = 0;
  virtual Status Change(const std::string& id, const Update& update) = 0;
  virtual Status Delete(const std::string& id) = 0;
  // Applies the batch's changes, then its deletes, in their order, each
  // acting on the first record with its identifier in what the steps before
  // it left, and each with the history entry Change or Delete would write,
  // all in one durable step (one save of the data file, one transaction):
  // every step or none is kept. An identifier that names no record there
  // fails the whole batch (NotFound, naming it) and changes nothing, unlike
  // the single-record operations. Returns the records as they were before
  // their step, in the batch's order: the changed ones, then the deleted.
  virtual Result<std::vector<Record>> ApplyBatch(const RecordBatch<Record>& batch) = 0;
  // Stores a record deleted earlier again, under its own identifier and
  // creation time, noting `fromEntry` (the history entry of its deletion);
  // a Conflict error when a record holds the identifier. A store that keeps
  // no history cannot.
  virtual Result<Stored<Record>> Restore(Record /*record*/, const std::string& /*fromEntry*/) {
    return Error{"this store cannot restore records", ErrorKind::Internal};
  }
  // One page of the records the query selects; a plain query lists them
  // all, latest list instant (RecordTraits::kListKey) first.
  virtual Result<Page<Record>> List(const ListQuery& query) = 0;
  // Calls `visit` on every record the query selects, in its order (its page
  // ignored), until a call fails.
  virtual Status Each(const ListQuery& query, const Visit& visit) = 0;

  // The values stored in these text fields (positions in the field table),
  // ranked as choices (choices.hpp), at most `limit` of each. The default
  // counts them through Each on every call.
  virtual Result<ChoiceLists> Choices(std::span<const size_t> fields, size_t limit) {
    FieldChoiceCount<Record, std::decay_t<decltype(RecordTraits<Record>::Fields())>> count(
        RecordTraits<Record>::Fields(), fields);
    Status listed = Each(ListQuery{}, [&](const Record& r) -> Status {
      count.Add(r);
      return {};
    });
    if (!listed) return listed.error();
    return count.Ranked(limit);
  }

  // Succeeds when the store can be read right now (for health checks).
  virtual Status Ping() {
    auto page = List(ListQuery::ForPage(1, 1));
    if (!page) return page.error();
    return {};
  }
};

}  // namespace crm::storage
