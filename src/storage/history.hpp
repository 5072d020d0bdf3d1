#pragma once
// The history of changes: one entry for every change to a customer, a
// follow-up or an account, written by the store in the same durable step as
// the change itself (the data file's save, or the database transaction), so
// that a change the client saw succeed always has its entry and no entry
// names a change that never happened.
//
// An entry: `id`, `at` (RFC 3339), `user` (who made the change), `action`
// (create, update, complete, reopen, delete, import, restore, bulk, undo; for accounts
// create, role, disable, enable, password), `recordType` (customer,
// followup, user), `recordId` and `changes`, a JSON object:
//   create, restore            {"record": {...}}  (restore adds "from": the delete entry's id)
//   update, complete, reopen   {"<key>": {"old": ..., "new": ...}} for each field that changed
//   delete                     {"record": {...}}  the record as it was
//   import                     {"imported": n, "duplicates": n, "lastId": "..."}; a recorded
//                              import's own entry: see kImportAction
// The entries of one bulk action (and of its undo) also carry `batch`, the
// action's identifier; other entries have no such member.
// A member left out of a record (an unset optional one) reads as null.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_writer.hpp"
#include "models/field_table.hpp"
#include "storage/record_page.hpp"
#include "storage/record_traits.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::storage {

struct HistoryEntry {
  std::string id;
  Timestamp at;
  std::string user;
  std::string action;
  std::string recordType;
  std::string recordId;
  std::string changes;  // a JSON object, compact
  std::string batch;    // the bulk action that made it; empty: none (and not written)
};

// The entry as one compact JSON object (its line in the history file, its
// element in replies).
std::string HistoryEntryJson(const HistoryEntry& entry);
// An entry back from that text; fails on anything else.
Result<HistoryEntry> ReadHistoryEntry(std::string_view text);

// Which entries a history list selects: empty texts and unset times select
// everything. `from` is inclusive, `to` exclusive, like the lists' range.
struct HistoryQuery {
  std::string recordType;
  std::string recordId;
  std::string user;
  std::string action;
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
  std::string batch;
  PageRequest page;

  bool Selects(const HistoryEntry& entry) const;
};

// One page of entries, newest first, and the size of the whole selection.
struct HistoryPage {
  std::vector<HistoryEntry> entries;
  size_t total = 0;
  int64_t totalPages = 0;
};

// The user on whose behalf this thread changes records: the HTTP layer names
// the request's user for the length of the request, and the stores write it
// into the entries they make. Without one in scope the entries name nobody.
class ActingUser {
 public:
  explicit ActingUser(std::string name);
  ~ActingUser();
  ActingUser(const ActingUser&) = delete;
  ActingUser& operator=(const ActingUser&) = delete;
  static const std::string& Name();

 private:
  std::string previous_;
};

// The bulk action on whose behalf this thread changes records, for the
// length of the action: the entries the stores make meanwhile carry its
// identifier, so that the action's changes can be read back together.
class ActingBatch {
 public:
  explicit ActingBatch(std::string id);
  ~ActingBatch();
  ActingBatch(const ActingBatch&) = delete;
  ActingBatch& operator=(const ActingBatch&) = delete;
  static const std::string& Id();

 private:
  std::string previous_;
};

// A change to an account, for the accounts' code to record. Never holds
// password material: a new password is recorded only as having changed.
struct AccountChange {
  enum class What { Created, Role, Disabled, Enabled, PasswordChanged };
  What what = What::Created;
  std::string username;
  std::string oldRole;  // Role: the role before and after; Created: the role given
  std::string newRole;
};
HistoryEntry AccountChangeEntry(const AccountChange& change);

// Where the record stores put the entries of their changes. `save` makes the
// change durable; the entries and the change become durable together or
// not at all (see each backend for how).
class ChangeLog {
 public:
  virtual ~ChangeLog() = default;
  virtual Status Record(const std::vector<HistoryEntry>& entries, const std::function<Status()>& save) = 0;
};

// Reading the history, and recording what the accounts' code changes.
class HistoryStorage {
 public:
  virtual ~HistoryStorage() = default;
  virtual Result<HistoryPage> List(const HistoryQuery& query) = 0;
  virtual Result<std::optional<HistoryEntry>> Find(const std::string& id) = 0;
  // Records the changes one save makes to an account, in the same durable
  // step as `save`, which writes the account (nothing is recorded when it
  // fails).
  virtual Status RecordAccountChanges(const std::vector<AccountChange>& changes,
                                      const std::function<Status()>& save) = 0;
};

// ---- Entries of record changes, made by the stores.

// The record type's name in entries: "customer", "followup".
template <class Record>
constexpr std::string_view HistoryRecordType() {
  return RecordTraits<Record>::kKind.substr(0, RecordTraits<Record>::kKind.size() - 1);
}

// A fresh entry for this moment, the acting user and the acting batch.
HistoryEntry NewHistoryEntry(std::string_view action, std::string_view recordType, std::string recordId,
                             std::string changes);

template <class Record>
std::string RecordJson(const Record& r) {
  json::Writer w;
  RecordTraits<Record>::Write(w, r);
  return w.Take();
}

// {"record": <record>} with `extra` members (already encoded) after it.
template <class Record>
std::string RecordChanges(const Record& r, std::string_view extra = {}) {
  json::Writer w;
  w.BeginObject();
  w.Key("record").Raw(RecordJson(r));
  w.EndObject();
  std::string out = w.Take();
  if (!extra.empty()) out.insert(out.size() - 1, "," + std::string(extra));
  return out;
}

template <class Record>
HistoryEntry CreatedEntry(const Record& r) {
  return NewHistoryEntry("create", HistoryRecordType<Record>(), r.id, RecordChanges(r));
}

template <class Record>
HistoryEntry DeletedEntry(const Record& r) {
  return NewHistoryEntry("delete", HistoryRecordType<Record>(), r.id, RecordChanges(r));
}

// The entry of a record stored again from the entry of its deletion.
template <class Record>
HistoryEntry RestoredEntry(const Record& r, const std::string& fromEntry) {
  json::Writer from;
  from.String(fromEntry);
  return NewHistoryEntry("restore", HistoryRecordType<Record>(), r.id, RecordChanges(r, "\"from\":" + from.Take()));
}

namespace detail {
// One field's value as JSON, null when it is an unset optional text or an
// empty list.
template <class Record, class F>
void WriteFieldValue(json::Writer& w, const Record& r, const F& field) {
  std::visit(
      [&](auto member) {
        const auto& value = r.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, models::OptionalText>) {
          if (value) {
            w.String(*value);
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<T, models::TextList>) {
          if (value.empty()) {
            w.Null();
          } else {
            w.BeginArray();
            for (const auto& item : value) w.String(item);
            w.EndArray();
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(value);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          w.String(FormatRFC3339(value));
        } else {
          w.Bool(value);
        }
      },
      field.member);
}

template <class Record>
bool Completed(const Record& r) {
  if constexpr (requires { r.Completed(); }) {
    return r.Completed();
  } else {
    return false;
  }
}
}  // namespace detail

// The entry of a change from `before` to `after`, naming only the fields
// that changed; nullopt when none did. Marking a follow-up done is
// "complete", undoing that "reopen", anything else "update".
template <class Record>
std::optional<HistoryEntry> ChangedEntry(const Record& before, const Record& after) {
  json::Writer w;
  w.BeginObject();
  bool any = false;
  for (const auto& f : RecordTraits<Record>::Fields()) {
    if (models::FieldsEqual(before, after, std::array<std::decay_t<decltype(f)>, 1>{f})) continue;
    any = true;
    w.Key(f.key).BeginObject();
    w.Key("old");
    detail::WriteFieldValue(w, before, f);
    w.Key("new");
    detail::WriteFieldValue(w, after, f);
    w.EndObject();
  }
  w.EndObject();
  if (!any) return std::nullopt;
  const bool was = detail::Completed(before);
  const bool is = detail::Completed(after);
  const std::string_view action = !was && is ? "complete" : was && !is ? "reopen" : "update";
  return NewHistoryEntry(action, HistoryRecordType<Record>(), after.id, w.Take());
}

HistoryEntry ImportEntry(int64_t imported, int64_t duplicates, const std::string& lastId);

// The actions of a bulk action's own entry, one per batch beside the entries
// of its changes: "bulk" (recordId: the batch; changes: the ids, what was set
// or "delete", and how many changed) and "undo" (recordId: the batch undone;
// changes: "restored" and "skipped").
inline constexpr std::string_view kBulkAction = "bulk";
inline constexpr std::string_view kUndoAction = "undo";

// A recorded import's own entry: action "import", recordId and batch the
// import's identifier, changes {"imported", "duplicates", "updated",
// "unchanged", "file", "match", "mode", "hasHeader", "mapping"} (the mapping
// only when the upload was mapped). Its creates and updates carry the batch;
// its undo is an "undo" entry whose recordId is the import's identifier.
inline constexpr std::string_view kImportAction = "import";
// Whether the entry is a recorded import's own (older imports wrote one
// entry without a batch, naming only their last record).
inline bool IsRecordedImport(const HistoryEntry& e) { return e.action == kImportAction && !e.batch.empty(); }

// Whether the stored record (nullptr: none under the entry's identifier)
// shows the entry's change: the created or restored record is there, the
// deleted one is gone, the changed fields hold their new values, the
// import's last record is there. What the start of the file store asks of
// the last entry, whose save may not have happened (files/history_file.hpp).
bool ChangeShows(const HistoryEntry& entry, const std::string* storedJson);
// The identifier of the record ChangeShows is to be given for the entry.
std::string IdToCheck(const HistoryEntry& entry);

}  // namespace crm::storage
