/*
 * Lists recorded imports and takes one back by reading its history entries. Undo gathers the
 * entries by batch, checks the caller and that no undo entry names the import yet, then turns
 * creates into deletions and updates into old values. These go to the customer store as one batch
 * together with the undo's own entry, which is what the list and a later undo look for. A batch
 * refused as not found or in conflict is rebuilt from a fresh read, up to three attempts in all.
 */
#include "handlers/import_history_handler.hpp"

#include <boost/json.hpp>

#include <unordered_map>

#include "handlers/history_reversal.hpp"
#include "handlers/json_reply.hpp"
#include "json/json_reader.hpp"
#include "models/user.hpp"
#include "util/error_codes.hpp"
#include "util/ids.hpp"

namespace crm::handlers {
namespace {

using storage::HistoryEntry;

// Far more than the entries of one import (one a row, and its own).
constexpr int64_t kEntriesPage = 1 << 22;
// The most imports the list names.
constexpr int64_t kListedImports = 200;

// The query is taken by value, so setting the single large page (4,194,304 entries) replaces its
// paging without touching the caller's copy.
Result<std::vector<HistoryEntry>> Entries(storage::HistoryStorage& history, storage::HistoryQuery query) {
  query.page = {1, kEntriesPage};
  auto page = history.List(query);
  if (!page) return page.error();
  return std::move(page->entries);
}

// The undo entries of imports (and of bulk actions), by what they undid.
Result<std::unordered_map<std::string, HistoryEntry>> Undos(storage::HistoryStorage& history) {
  storage::HistoryQuery query;
  query.action = storage::kUndoAction;
  query.recordType = storage::HistoryRecordType<models::Customer>();
  auto entries = Entries(history, query);
  if (!entries) return entries.error();
  std::unordered_map<std::string, HistoryEntry> undone;
  // Keyed by what was undone, not by the undo's own identifier. Should two entries name the same
  // one, emplace keeps the first it meets.
  for (auto& e : *entries) undone.emplace(e.recordId, std::move(e));
  return undone;
}

void WriteUndone(json::Writer& w, const HistoryEntry& undo) {
  w.BeginObject();
  w.Key("at").String(FormatRFC3339(undo.at));
  w.Key("user").String(undo.user);
  w.EndObject();
}

}  // namespace

void ImportHistoryHandler::List(http::Request& /*req*/, http::Response& res) const {
  storage::HistoryQuery query;
  query.action = storage::kImportAction;
  auto entries = Entries(*history_, query);
  if (!entries) return http::WriteError(res, StoreFailed(entries.error()));
  auto undone = Undos(*history_);
  if (!undone) return http::WriteError(res, StoreFailed(undone.error()));
  json::Writer w;
  w.BeginObject();
  w.Key("imports").BeginArray();
  int64_t listed = 0;
  for (const auto& e : *entries) {  // newest first
    // The cap counts only recorded imports, so entries that fail the first test do not use up the
    // 200.
    if (!storage::IsRecordedImport(e) || listed == kListedImports) continue;
    ++listed;
    auto changes = json::ParseDocument(e.changes);
    w.BeginObject();
    w.Key("id").String(e.recordId);
    w.Key("at").String(FormatRFC3339(e.at));
    w.Key("user").String(e.user);
    // The members of the changes object are copied into the reply under their own keys, so a new
    // key in the entry reaches clients as it is. An entry whose changes do not parse is still
    // listed, with its id, time and user.
    if (changes && changes->is_object()) {
      for (const auto& [key, value] : changes->get_object()) {
        w.Key(std::string_view(key.data(), key.size())).Raw(boost::json::serialize(value));
      }
    }
    if (auto u = undone->find(e.recordId); u != undone->end()) {
      w.Key("undone");
      WriteUndone(w, u->second);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

void ImportHistoryHandler::Undo(http::Request& req, http::Response& res) const {
  const std::string importId(req.PathValue("id"));
  storage::HistoryQuery query;
  query.batch = importId;
  auto page = Entries(*history_, query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  // The page is newest first: the import's entries in the order it wrote them.
  const std::vector<HistoryEntry> entries(page->rbegin(), page->rend());
  // This pointer and the reversals' entry pointers below refer into `entries`, which therefore
  // must stay alive and unmodified until the reply is written.
  const HistoryEntry* mark = nullptr;
  for (const auto& e : entries) {
    if (storage::IsRecordedImport(e) && e.recordId == importId) mark = &e;
  }
  // Entries in the batch are not enough: without a recorded import entry bearing this identifier
  // the answer is 404.
  if (mark == nullptr) {
    return http::WriteError(
        res, Error{"Import \"" + importId + "\" not found", ErrorKind::NotFound, codes::kImportNotFound});
  }
  // A request without a user name counts as the configured administrator name when compared with
  // the import's user.
  if (mark->user != Caller(req) && req.role != models::kRoleAdmin) {
    return http::WriteError(res, Error{"Only the user who made an import, or an administrator, may undo it",
                                       ErrorKind::Forbidden, codes::kForbidden});
  }
  auto undone = Undos(*history_);
  if (!undone) return http::WriteError(res, StoreFailed(undone.error()));
  if (undone->contains(importId)) {
    return http::WriteError(res, Error{"Import \"" + importId + "\" has been undone already", ErrorKind::Conflict,
                                       codes::kAlreadyUndone});
  }

  // Everything is decoded before the first write, so an entry that cannot be read back ends the
  // undo with no customer changed.
  auto found = CustomerReversals(entries, "create");
  if (!found) return http::WriteError(res, StoreFailed(found.error()));
  const std::vector<Reversal>& reversals = *found;

  // Generated once, outside the loop, so that a retry runs under the same undo identifier.
  const std::string undoId = GenerateRecordId();
  storage::ActingBatch acting(undoId);
  // The customers are read first: a created one is removed only while it is
  // as the import made it, one deleted since is left out; whether an updated
  // one still holds the import's values is judged in the batch's own step.
  // Should a customer go between the read and that step, the batch fails
  // whole and the undo reads again.
  constexpr int kAttempts = 3;
  Error failed{"the customers kept changing while the undo ran"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    storage::RecordBatch<models::Customer> batch;
    // The entry's record id is the import's identifier, the key Undos looks up; with another value
    // the import would not show as undone and could be undone again.
    batch.notes.push_back(storage::NewHistoryEntry(storage::kUndoAction,
                                                   storage::HistoryRecordType<models::Customer>(), importId, "{}"));
    ListQuery named;
    for (const auto& r : reversals) named.ids.push_back(r.entry->recordId);
    std::unordered_map<std::string, models::Customer> stored;
    if (!named.ids.empty()) {
      Status listed = customers_->EachCustomer(named, [&](const models::Customer& c) -> Status {
        stored.try_emplace(c.id, c);
        return {};
      });
      if (!listed) return http::WriteError(res, StoreFailed(listed.error()));
    }
    std::vector<std::string> skipped;
    std::vector<const HistoryEntry*> changed;  // the update entries, in the import's order
    for (const auto& r : reversals) {
      const std::string& id = r.entry->recordId;
      auto now = stored.find(id);
      if (now == stored.end()) continue;  // deleted since: nothing to take back
      if (r.entry->action == "create") {
        // Compares the whole record, so an edit to a field the import left empty also keeps the
        // customer and reports it as skipped.
        if (now->second == r.record) {
          batch.deletes.push_back(id);
        } else {
          skipped.push_back(id);
        }
      } else {
        changed.push_back(r.entry);
        // The check runs on the customer handed to the callback, not on the copy read above, and
        // leaves it as it is when a value has moved on. `r` is captured by reference, which holds
        // because `reversals` outlives the ApplyBatch call.
        batch.changes.push_back({id, {}, [&r](models::Customer& c) {
                                   if (StillAsChanged(*r.entry, c)) models::ApplyCustomerUpdate(c, r.toOld);
                                 }});
      }
    }
    auto before = customers_->ApplyBatch(batch);
    if (!before) {
      // Only these two kinds are worth another read; other failures end the undo at once. The
      // batch, `changed` and `skipped` are declared inside the loop, so the next attempt starts
      // with them empty.
      if (before.error().kind == ErrorKind::NotFound || before.error().kind == ErrorKind::Conflict) {
        failed = before.error();
        continue;
      }
      return http::WriteError(res, StoreFailed(before.error()));
    }
    int64_t restored = 0;
    // `changed` and batch.changes were filled side by side, so index k names the same customer in
    // the returned records. Repeating the callback's test on those tells which updates were taken
    // back, since the callback itself reports nothing.
    for (size_t k = 0; k < changed.size(); ++k) {
      if (StillAsChanged(*changed[k], (*before)[k])) {
        ++restored;
      } else {
        skipped.push_back(changed[k]->recordId);
      }
    }
    // The counts need not add up to the import's rows. Of three creates and two updates, with one
    // created customer edited and one updated customer deleted since, the reply has removed 2,
    // restored 1 and one skipped id: the deleted one appears nowhere.
    json::Writer w;
    w.BeginObject();
    w.Key("import").String(importId);
    w.Key("removed").Int(static_cast<int64_t>(batch.deletes.size()));
    w.Key("restored").Int(restored);
    w.Key("skipped").BeginArray();
    for (const auto& id : skipped) w.String(id);
    w.EndArray();
    w.EndObject();
    return http::WriteJson(res, 200, w.Output());
  }
  // Reached only when every attempt was refused; the last refusal is the one passed on.
  http::WriteError(res, StoreFailed(failed));
}

}  // namespace crm::handlers
