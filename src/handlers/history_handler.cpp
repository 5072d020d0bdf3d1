/*
 * Serves the change history as pages of JSON and brings a deleted customer back from its history
 * entry. The list requests fill a HistoryQuery, ask the history store for a page and share one
 * writer for the reply. Restoring goes the other way: it finds a single entry, rebuilds the
 * customer from the JSON kept in it and hands the result to the customer store.
 */
#include "handlers/history_handler.hpp"

#include <boost/json.hpp>

#include "handlers/json_reply.hpp"
#include "http/url.hpp"
#include "storage/data_file.hpp"

namespace crm::handlers {
namespace {

void WriteHistoryPage(http::Response& res, const storage::HistoryPage& page, const PageRequest& request) {
  json::Writer w;
  w.BeginObject();
  w.Key("history").BeginArray();
  // The entry is already JSON text, so it goes in raw; written as a string it would be quoted and
  // escaped.
  for (const auto& entry : page.entries) w.Raw(storage::HistoryEntryJson(entry));
  w.EndArray();
  EndPageReply(res, w, request, page.total, page.totalPages);
}

// The customer a deletion entry holds.
Result<models::Customer> DeletedCustomer(const storage::HistoryEntry& entry) {
  // Unparsable text, a non-object and a missing or non-object "record" end in the same error. The
  // record pointer looks into changes, which must therefore outlive it.
  auto changes = json::ParseDocument(entry.changes);
  const boost::json::value* record = nullptr;
  if (changes && changes->is_object()) record = changes->get_object().if_contains("record");
  if (record == nullptr || !record->is_object()) return Error{"history entry without its record"};
  return storage::DecodeRecord<models::Customer>(boost::json::serialize(*record));
}

}  // namespace

void HistoryHandler::ReplyRecordHistory(http::Request& req, http::Response& res, std::string_view recordType) const {
  storage::HistoryQuery query;
  query.recordType = recordType;
  query.recordId = req.PathValue("id");
  query.page = ReadPageRequest(req.rawQuery);
  auto page = history_->List(query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  WriteHistoryPage(res, *page, query.page);
}

void HistoryHandler::GetCustomerHistory(http::Request& req, http::Response& res) const {
  ReplyRecordHistory(req, res, storage::HistoryRecordType<models::Customer>());
}

void HistoryHandler::GetFollowUpHistory(http::Request& req, http::Response& res) const {
  ReplyRecordHistory(req, res, storage::HistoryRecordType<models::FollowUp>());
}

void HistoryHandler::GetHistory(http::Request& req, http::Response& res) const {
  storage::HistoryQuery query;
  query.page = ReadPageRequest(req.rawQuery);
  query.user = http::FirstQueryValue(req.rawQuery, "user").value_or("");
  query.action = http::FirstQueryValue(req.rawQuery, "action").value_or("");
  struct Bound {
    std::string_view name;
    std::optional<Timestamp>* out;
    std::string_view code;
  };
  // An absent or empty bound leaves its side of the range unset. With from=yesterday the reply is
  // an error carrying the code for from, and to is not looked at.
  for (auto [name, out, code] :
       {Bound{"from", &query.from, codes::kInvalidFromTime}, Bound{"to", &query.to, codes::kInvalidToTime}}) {
    auto text = http::FirstQueryValue(req.rawQuery, name);
    if (!text || text->empty()) continue;
    *out = ParseRFC3339(*text);
    if (!*out) {
      return http::WriteError(res, Error{"Invalid " + std::string(name) + " time \"" + *text + "\": use RFC 3339",
                                         ErrorKind::Invalid, code});
    }
  }
  auto page = history_->List(query);
  if (!page) return http::WriteError(res, StoreFailed(page.error()));
  WriteHistoryPage(res, *page, query.page);
}

void HistoryHandler::RestoreFromHistory(http::Request& req, http::Response& res) const {
  const std::string id(req.PathValue("id"));
  auto entry = history_->Find(id);
  if (!entry) return http::WriteError(res, StoreFailed(entry.error()));
  // Two layers: the outer result fails when the lookup itself failed, the inner one is empty when
  // no entry has this id.
  if (!*entry) {
    return http::WriteError(
        res, Error{"History entry \"" + id + "\" not found", ErrorKind::NotFound, codes::kHistoryEntryNotFound});
  }
  const storage::HistoryEntry& e = **entry;
  // Both the action and the type must match, so a customer's update is refused just like a
  // follow-up's deletion.
  if (e.action != "delete" || e.recordType != storage::HistoryRecordType<models::Customer>()) {
    return http::WriteError(res, Error{"History entry \"" + id + "\" is no customer's deletion (" + e.recordType +
                                           " " + e.action + "): only a deleted customer can be restored",
                                       ErrorKind::Invalid, codes::kNotRestorable});
  }
  auto customer = DeletedCustomer(e);
  if (!customer) return http::WriteError(res, StoreFailed(customer.error()));
  auto stored = customers_->Restore(std::move(*customer), e.id);
  // Must come before the general failure check below, which would also catch a conflict and hide
  // from the client that the identifier is taken.
  if (!stored && stored.error().kind == ErrorKind::Conflict) {
    return http::WriteError(res, Error{"Customer \"" + e.recordId + "\" exists: its identifier is in use again",
                                       ErrorKind::Conflict, codes::kRecordIdInUse});
  }
  if (!stored) return http::WriteError(res, StoreFailed(stored.error()));
  WriteRecord(res, 201, *stored);
}

}  // namespace crm::handlers
