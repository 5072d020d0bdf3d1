#pragma once
// Reading history entries back to reverse what they record: the undo of a
// bulk action and of an import.
#include <string_view>
#include <vector>

#include "models/customer.hpp"
#include "storage/history.hpp"
#include "util/result.hpp"

namespace crm::handlers {

// Every field an update entry changed, back to its old value.
Result<models::UpdateCustomerRequest> OldValues(const storage::HistoryEntry& entry);
// The customer a create or delete entry holds.
Result<models::Customer> RecordInEntry(const storage::HistoryEntry& entry);
// Whether the customer still holds every new value the update entry gave it.
bool StillAsChanged(const storage::HistoryEntry& entry, const models::Customer& customer);

// What one entry of a batch did to a customer, read back for its undo.
struct Reversal {
  const storage::HistoryEntry* entry;
  models::UpdateCustomerRequest toOld;  // an update's: the old values
  models::Customer record;              // a create's or a deletion's: the record it holds
};
// The batch's customer updates and its entries of `recordAction` ("create"
// or "delete"), in the batch's order; the entries must outlive the result.
Result<std::vector<Reversal>> CustomerReversals(const std::vector<storage::HistoryEntry>& entries,
                                                std::string_view recordAction);

}  // namespace crm::handlers
