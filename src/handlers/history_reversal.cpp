/*
 * Turns stored history entries back into values that can be applied to customers. Both readers
 * start from the entry's changes JSON: an update yields its old values as an update request, an
 * entry holding a whole customer yields that record. The batch function filters and decodes a list
 * of entries through them, and one unreadable entry fails the whole list.
 */
#include "handlers/history_reversal.hpp"

#include <boost/json.hpp>

#include "json/json_reader.hpp"
#include "storage/data_file.hpp"

namespace crm::handlers {
namespace {

using storage::HistoryEntry;

Result<boost::json::object> ChangesOf(const HistoryEntry& entry) {
  auto changes = json::ParseDocument(entry.changes);
  if (!changes || !changes->is_object()) return Error{"history entry " + entry.id + " has no changes object"};
  return std::move(changes->get_object());
}

}  // namespace

Result<models::UpdateCustomerRequest> OldValues(const HistoryEntry& entry) {
  auto changes = ChangesOf(entry);
  if (!changes) return changes.error();
  boost::json::object old;
  // Flattens the per-field changes into the shape the ordinary update reader takes: {"phone":
  // {"old": "1", ...}} becomes {"phone": "1"}. An old value of null is kept; only a missing "old"
  // key is an error.
  for (const auto& [key, change] : *changes) {
    const auto* value = change.is_object() ? change.get_object().if_contains("old") : nullptr;
    if (value == nullptr) return Error{"history entry " + entry.id + " has no old value of " + std::string(key)};
    old[key] = *value;
  }
  models::UpdateCustomerRequest update;
  if (Status s = models::ReadUpdateCustomerRequest(old, update); !s) return s.error();
  return update;
}

Result<models::Customer> RecordInEntry(const HistoryEntry& entry) {
  auto changes = ChangesOf(entry);
  if (!changes) return changes.error();
  const auto* record = changes->if_contains("record");
  if (record == nullptr || !record->is_object()) return Error{"history entry " + entry.id + " holds no record"};
  // Serialized again because the storage decoder takes the record as text.
  return storage::DecodeRecord<models::Customer>(boost::json::serialize(*record));
}

bool StillAsChanged(const HistoryEntry& entry, const models::Customer& customer) {
  const std::string now = storage::RecordJson(customer);
  return storage::ChangeShows(entry, &now);
}

Result<std::vector<Reversal>> CustomerReversals(const std::vector<storage::HistoryEntry>& entries,
                                                std::string_view recordAction) {
  std::vector<Reversal> reversals;
  for (const auto& e : entries) {
    if (e.recordType != storage::HistoryRecordType<models::Customer>()) continue;
    // Points into the caller's vector. The action decides which of the two values is filled; the
    // other stays default.
    Reversal r{&e, {}, {}};
    if (e.action == "update") {
      auto old = OldValues(e);
      if (!old) return old.error();
      r.toOld = std::move(*old);
    } else if (e.action == recordAction) {
      auto record = RecordInEntry(e);
      if (!record) return record.error();
      r.record = std::move(*record);
    } else {
      // Other actions are dropped without an error.
      continue;
    }
    reversals.push_back(std::move(r));
  }
  return reversals;
}

}  // namespace crm::handlers
