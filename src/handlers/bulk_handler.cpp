#include "handlers/bulk_handler.hpp"

#include <boost/json.hpp>

#include <unordered_set>

#include "handlers/history_reversal.hpp"
#include "handlers/json_reply.hpp"
#include "http/url.hpp"
#include "json/json_reader.hpp"
#include "models/user.hpp"
#include "storage/data_file.hpp"
#include "util/error_codes.hpp"
#include "util/ids.hpp"

namespace crm::handlers {
namespace {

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
  // A rename carries over to the customer's follow-ups one customer at a
  // time; giving many customers one name at once is no bulk change.
  if (body.set.customerName) return InvalidBody("\"set\" cannot rename customers");
  body.setJson = boost::json::serialize(*set);
  return body;
}

// The entry of the bulk action itself: who asked for what, on which customers.
HistoryEntry BulkMark(const std::string& batch, const BulkBody& body) {
  json::Writer w;
  w.BeginObject();
  w.Key("ids").BeginArray();
  for (const auto& id : body.ids) w.String(id);
  w.EndArray();
  if (body.remove) {
    w.Key("delete").Bool(true);
  } else {
    w.Key("set").Raw(body.setJson);
  }
  w.EndObject();
  return storage::NewHistoryEntry(kBulkAction, storage::HistoryRecordType<models::Customer>(), batch, w.Take());
}

// A store's failure for a batch, as the reply names it: a customer that is
// not there (the store names it a record), or a store failure.
Error BatchFailed(const Error& e) {
  if (e.kind != ErrorKind::NotFound) return StoreFailed(e);
  constexpr std::string_view kRecord = "Record ";
  const std::string_view text = e.message;
  return Error{"Customer " + std::string(text.starts_with(kRecord) ? text.substr(kRecord.size()) : text),
               ErrorKind::NotFound, codes::kCustomerNotFound};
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
    if (Status s = models::CheckCustomerUpdate(body->set); !s) return http::WriteError(res, s.error());
    if (Status s = owners_->CheckUpdate(body->set.owner); !s) return http::WriteError(res, s.error());
  }
  const std::string batchId = GenerateRecordId();
  storage::ActingBatch acting(batchId);
  storage::RecordBatch<models::Customer> batch;
  batch.notes.push_back(BulkMark(batchId, *body));
  if (body->remove) {
    batch.deletes = body->ids;
  } else {
    for (const auto& id : body->ids) batch.changes.push_back({id, body->set, {}});
  }
  auto before = customers_->ApplyBatch(batch);
  if (!before) return http::WriteError(res, BatchFailed(before.error()));
  int64_t count = 0;
  for (const auto& was : *before) {
    models::Customer now = was;
    if (!body->remove) models::ApplyCustomerUpdate(now, body->set);
    if (body->remove || !(now == was)) ++count;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("batch").String(batchId);
  w.Key(body->remove ? "deleted" : "changed").Int(count);
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

void BulkHandler::Undo(http::Request& req, http::Response& res) const {
  if (!history_) return http::WriteError(res, kNoHistory);
  const std::string batchId(req.PathValue("batch"));
  storage::HistoryQuery query;
  query.batch = batchId;
  query.page = {1, kBatchEntriesPage};
  auto page = history_->List(query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  // The page is newest first: the batch's entries in the order it wrote them.
  const std::vector<HistoryEntry> entries(page->entries.rbegin(), page->entries.rend());
  const HistoryEntry* mark = nullptr;
  for (const auto& e : entries) {
    if (e.action == kBulkAction) mark = &e;
  }
  if (mark == nullptr) {
    return http::WriteError(res,
                            Error{"Batch \"" + batchId + "\" not found", ErrorKind::NotFound, codes::kBatchNotFound});
  }
  if (mark->user != Caller(req) && req.role != models::kRoleAdmin) {
    return http::WriteError(
        res, Error{"Only the user who made a bulk action, or an administrator, may undo it", ErrorKind::Forbidden,
                   codes::kForbidden});
  }
  storage::HistoryQuery undone;
  undone.action = kUndoAction;
  undone.recordType = storage::HistoryRecordType<models::Customer>();
  undone.recordId = batchId;
  undone.page = {1, 1};
  auto earlier = history_->List(undone);
  if (!earlier) return http::WriteError(res, StoreFailed(earlier.error()));
  if (earlier->total > 0) {
    return http::WriteError(
        res, Error{"Batch \"" + batchId + "\" has been undone already", ErrorKind::Conflict, codes::kAlreadyUndone});
  }

  auto found = CustomerReversals(entries, "delete");
  if (!found) return http::WriteError(res, StoreFailed(found.error()));
  const std::vector<Reversal>& reversals = *found;

  const std::string undoId = GenerateRecordId();
  storage::ActingBatch acting(undoId);
  // The customers are read first to leave out those deleted since (an update
  // has nothing to revert) or stored again (a deletion nothing to restore);
  // whether a changed one still holds the batch's values is judged in the
  // batch's own step. Should a customer come or go between the read and
  // that step, the batch fails as a whole, and the undo reads again.
  constexpr int kAttempts = 3;
  Error failed{"the customers kept changing while the undo ran"};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    storage::RecordBatch<models::Customer> batch;
    batch.notes.push_back(
        storage::NewHistoryEntry(kUndoAction, storage::HistoryRecordType<models::Customer>(), batchId, "{}"));
    // Which of the batch's customers are stored now, in one pass over the list.
    ListQuery named;
    for (const auto& r : reversals) named.ids.push_back(r.entry->recordId);
    std::unordered_set<std::string> stored;
    if (!named.ids.empty()) {
      Status listed = customers_->EachCustomer(named, [&](const models::Customer& c) -> Status {
        stored.insert(c.id);
        return {};
      });
      if (!listed) return http::WriteError(res, StoreFailed(listed.error()));
    }
    std::vector<std::string> skipped;
    std::vector<const HistoryEntry*> changed;  // the update entries, in the batch's order
    for (const auto& r : reversals) {
      const std::string& id = r.entry->recordId;
      const bool present = stored.contains(id);
      if (r.entry->action == "update" && present) {
        changed.push_back(r.entry);
        batch.changes.push_back({id, {}, [&r](models::Customer& c) {
                                   if (StillAsChanged(*r.entry, c)) models::ApplyCustomerUpdate(c, r.toOld);
                                 }});
      } else if (r.entry->action == "delete" && !present) {
        batch.restores.push_back({r.record, r.entry->id});
      } else {
        skipped.push_back(id);
      }
    }
    auto before = customers_->ApplyBatch(batch);
    if (!before) {
      if (before.error().kind == ErrorKind::NotFound || before.error().kind == ErrorKind::Conflict) {
        failed = before.error();
        continue;
      }
      return http::WriteError(res, StoreFailed(before.error()));
    }
    int64_t restored = static_cast<int64_t>(batch.restores.size());
    for (size_t k = 0; k < changed.size(); ++k) {
      if (StillAsChanged(*changed[k], (*before)[k])) {
        ++restored;
      } else {
        skipped.push_back(changed[k]->recordId);
      }
    }
    json::Writer w;
    w.BeginObject();
    w.Key("batch").String(undoId);
    w.Key("restored").Int(restored);
    w.Key("skipped");
    WriteIds(w, skipped);
    w.EndObject();
    return http::WriteJson(res, 200, w.Output());
  }
  http::WriteError(res, StoreFailed(failed));
}

}  // namespace crm::handlers
