#include "handlers/bulk_handler.hpp"

#include <boost/json.hpp>

#include <unordered_map>
#include <unordered_set>

#include "handlers/json_reply.hpp"
#include "http/url.hpp"
#include "json/json_reader.hpp"
#include "models/user.hpp"
#include "storage/data_file.hpp"
#include "util/error_codes.hpp"
#include "util/ids.hpp"

namespace crm::handlers {
namespace {

using storage::BulkStep;
using storage::HistoryEntry;
using storage::kBulkAction;
using storage::kUndoAction;

// Far more than the entries of one batch (one a customer, and its mark).
constexpr int64_t kBatchEntriesPage = 1 << 20;

Error InvalidBody(std::string_view why) {
  return Error{"Invalid bulk request: " + std::string(why), ErrorKind::Invalid, codes::kInvalidBody};
}

// A bulk request's body, read and checked before anything is stored.
struct BulkBody {
  std::vector<std::string> ids;  // distinct, in the body's order
  bool remove = false;
  models::UpdateCustomerRequest set;
  std::string setJson;  // the "set" object as sent, for the batch's entry
};

Result<BulkBody> ReadBulkBody(std::string_view text) {
  auto parsed = json::ParseFirstValue(text);
  if (!parsed || !parsed->is_object()) return InvalidBody("the body is no JSON object");
  const auto& o = parsed->get_object();
  for (const auto& member : o) {
    const std::string_view key = member.key();
    if (key != "ids" && key != "set" && key != "delete") {
      return InvalidBody("unknown member \"" + std::string(key) + "\"");
    }
  }
  BulkBody body;
  const auto* ids = o.if_contains("ids");
  if (ids == nullptr || !ids->is_array()) return InvalidBody("\"ids\" must be an array of identifiers");
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids->get_array()) {
    if (!id.is_string() || id.get_string().empty()) return InvalidBody("each identifier must be a non-empty text");
    if (seen.insert(std::string_view(id.get_string())).second) body.ids.emplace_back(id.get_string());
  }
  if (body.ids.empty()) return InvalidBody("\"ids\" names no customer");
  if (body.ids.size() > kMaxBulkIds) return InvalidBody("\"ids\" names more than 1000 customers");
  const auto* set = o.if_contains("set");
  const auto* remove = o.if_contains("delete");
  if ((set != nullptr) == (remove != nullptr)) return InvalidBody("give either \"set\" or \"delete\"");
  if (remove != nullptr) {
    if (!remove->is_bool() || !remove->get_bool()) return InvalidBody("\"delete\" must be true");
    body.remove = true;
    return body;
  }
  if (!set->is_object() || set->get_object().empty()) return InvalidBody("\"set\" must be an object naming fields");
  if (!models::ReadUpdateCustomerRequest(*set, body.set)) return InvalidBody("\"set\" is no customer update");
  body.setJson = boost::json::serialize(*set);
  return body;
}

// The mark of a bulk action: what was asked, and how many customers it changed.
HistoryEntry BulkMark(const std::string& batch, const BulkBody& body, const storage::BulkOutcome& outcome) {
  json::Writer w;
  w.BeginObject();
  w.Key("ids").BeginArray();
  for (const auto& id : body.ids) w.String(id);
  w.EndArray();
  if (body.remove) {
    w.Key("delete").Bool(true);
    w.Key("deleted").Int(outcome.done);
  } else {
    w.Key("set").Raw(body.setJson);
    w.Key("changed").Int(outcome.done);
  }
  w.EndObject();
  return storage::NewHistoryEntry(kBulkAction, storage::HistoryRecordType<models::Customer>(), batch, w.Take());
}

Result<boost::json::object> ChangesOf(const HistoryEntry& entry) {
  auto changes = json::ParseDocument(entry.changes);
  if (!changes || !changes->is_object()) return Error{"history entry " + entry.id + " has no changes object"};
  return std::move(changes->get_object());
}

// How the undo puts one customer back, from the entry the batch wrote for it.
struct Reversal {
  const HistoryEntry* entry = nullptr;
  models::Customer record;              // delete, restore: the record the entry holds
  models::UpdateCustomerRequest toOld;  // update: every changed field back to its old value
};

Result<Reversal> ReversalOf(const HistoryEntry& entry) {
  Reversal r{&entry, {}, {}};
  auto changes = ChangesOf(entry);
  if (!changes) return changes.error();
  if (entry.action == "update") {
    boost::json::object old;
    for (const auto& [key, change] : *changes) {
      const auto* value = change.is_object() ? change.get_object().if_contains("old") : nullptr;
      if (value == nullptr) return Error{"history entry " + entry.id + " has no old value of " + std::string(key)};
      old[key] = *value;
    }
    if (Status s = models::ReadUpdateCustomerRequest(old, r.toOld); !s) return s.error();
    return r;
  }
  const auto* record = changes->if_contains("record");
  if (record == nullptr || !record->is_object()) return Error{"history entry " + entry.id + " holds no record"};
  auto decoded = storage::DecodeRecord<models::Customer>(boost::json::serialize(*record));
  if (!decoded) return decoded.error();
  r.record = std::move(*decoded);
  return r;
}

// What the undo does with the customer as it is stored now: a changed
// customer goes back to its old values while it still holds the batch's new
// ones; a deleted one comes back while its identifier is free; one the batch
// stored again (an undo being undone) goes again while it is as the batch
// left it. Anything else was changed since and is left alone.
BulkStep Revert(const Reversal& r, const models::Customer* stored) {
  BulkStep step;
  const std::string& action = r.entry->action;
  if (action == "update") {
    if (stored == nullptr) return step;
    const std::string now = storage::RecordJson(*stored);
    if (!storage::ChangeShows(*r.entry, &now)) return step;
    step.kind = BulkStep::Kind::Put;
    step.record = *stored;
    models::ApplyCustomerUpdate(step.record, r.toOld);
  } else if (action == "delete") {
    if (stored != nullptr) return step;
    step.kind = BulkStep::Kind::Put;
    step.record = r.record;
    step.restoredFrom = r.entry->id;
  } else if (stored != nullptr && storage::RecordJson(*stored) == storage::RecordJson(r.record)) {
    step.kind = BulkStep::Kind::Remove;
  }
  return step;
}

void WriteIds(json::Writer& w, const std::vector<std::string>& ids) {
  w.BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray();
}

const Error kNoHistory{"Bulk actions need the history of changes, which this server does not keep",
                       ErrorKind::Unavailable, codes::kNoHistory};

}  // namespace

Result<std::vector<std::string>> ReadIdsParameter(std::string_view rawQuery) {
  std::vector<std::string> ids;
  auto value = http::FirstQueryValue(rawQuery, "ids");
  if (!value) return ids;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view id = rest.substr(0, comma);
    if (!id.empty()) ids.emplace_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ids.size() > kMaxBulkIds) {
    return Error{"Too many ids: a list names at most 1000 (" + std::to_string(ids.size()) + " given)",
                 ErrorKind::Invalid, codes::kTooManyIds};
  }
  return ids;
}

void BulkHandler::Bulk(http::Request& req, http::Response& res) const {
  if (!history_) return http::WriteError(res, kNoHistory);
  auto body = ReadBulkBody(req.body);
  if (!body) return http::WriteError(res, body.error());
  if (!body->remove) {
    if (Status s = owners_->CheckUpdate(body->set.owner); !s) return http::WriteError(res, s.error());
  }
  const std::string batch = GenerateRecordId();
  storage::ActingBatch acting(batch);
  const auto judge = [&](const std::string&, const models::Customer* stored) {
    BulkStep step;
    if (stored == nullptr) {
      step.kind = BulkStep::Kind::Missing;
    } else if (body->remove) {
      step.kind = BulkStep::Kind::Remove;
    } else {
      step.kind = BulkStep::Kind::Put;
      step.record = *stored;
      models::ApplyCustomerUpdate(step.record, body->set);
    }
    return step;
  };
  auto outcome = customers_->ApplyBulk(body->ids, judge,
                                       [&](const storage::BulkOutcome& o) { return BulkMark(batch, *body, o); });
  if (!outcome && outcome.error().kind == ErrorKind::NotFound) {
    return http::WriteError(res, Error{outcome.error().message, ErrorKind::NotFound, codes::kCustomerNotFound});
  }
  if (!outcome) return http::WriteError(res, StoreFailed(outcome.error()));
  json::Writer w;
  w.BeginObject();
  w.Key("batch").String(batch);
  w.Key(body->remove ? "deleted" : "changed").Int(outcome->done);
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

void BulkHandler::Undo(http::Request& req, http::Response& res) const {
  if (!history_) return http::WriteError(res, kNoHistory);
  const std::string batch(req.PathValue("batch"));
  storage::HistoryQuery query;
  query.batch = batch;
  query.page = {1, kBatchEntriesPage};
  auto page = history_->List(query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  // The page is newest first: the batch's entries in the order it wrote them.
  const std::vector<HistoryEntry> entries(page->entries.rbegin(), page->entries.rend());
  const HistoryEntry* mark = nullptr;
  for (const auto& e : entries) {
    if (e.action == kBulkAction || e.action == kUndoAction) mark = &e;
  }
  if (mark == nullptr) {
    return http::WriteError(res,
                            Error{"Batch \"" + batch + "\" not found", ErrorKind::NotFound, codes::kBatchNotFound});
  }
  if (mark->user != Caller(req) && req.role != models::kRoleAdmin) {
    return http::WriteError(
        res, Error{"Only the user who made a bulk action, or an administrator, may undo it", ErrorKind::Forbidden,
                   codes::kForbidden});
  }
  storage::HistoryQuery undone;
  undone.action = kUndoAction;
  undone.recordType = storage::HistoryRecordType<models::Customer>();
  undone.recordId = batch;
  undone.page = {1, 1};
  auto earlier = history_->List(undone);
  if (!earlier) return http::WriteError(res, StoreFailed(earlier.error()));
  if (earlier->total > 0) {
    return http::WriteError(
        res, Error{"Batch \"" + batch + "\" has been undone already", ErrorKind::Conflict, codes::kAlreadyUndone});
  }

  std::vector<std::string> ids;
  std::unordered_map<std::string, Reversal> reversals;
  for (const auto& e : entries) {
    if (e.recordType != storage::HistoryRecordType<models::Customer>()) continue;
    if (e.action != "update" && e.action != "delete" && e.action != "restore") continue;
    if (reversals.contains(e.recordId)) continue;  // a batch changes a customer once
    auto reversal = ReversalOf(e);
    if (!reversal) return http::WriteError(res, StoreFailed(reversal.error()));
    ids.push_back(e.recordId);
    reversals.emplace(e.recordId, std::move(*reversal));
  }

  const std::string undoBatch = GenerateRecordId();
  storage::ActingBatch acting(undoBatch);
  auto outcome = customers_->ApplyBulk(
      ids, [&](const std::string& id, const models::Customer* stored) { return Revert(reversals.at(id), stored); },
      [&](const storage::BulkOutcome& o) {
        json::Writer w;
        w.BeginObject();
        w.Key("restored").Int(o.done);
        w.Key("skipped");
        WriteIds(w, o.kept);
        w.EndObject();
        return storage::NewHistoryEntry(kUndoAction, storage::HistoryRecordType<models::Customer>(), batch, w.Take());
      });
  if (!outcome) return http::WriteError(res, StoreFailed(outcome.error()));
  json::Writer w;
  w.BeginObject();
  w.Key("batch").String(undoBatch);
  w.Key("restored").Int(outcome->done);
  w.Key("skipped");
  WriteIds(w, outcome->kept);
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
