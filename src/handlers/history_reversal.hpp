#pragma once
// Reading history entries back to reverse what they record: the undo of a
// bulk action and of an import.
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

}  // namespace crm::handlers
