#pragma once
// The history in PostgreSQL: the table crm_history (migrations.cpp), one
// row an entry, written by the record tables inside the transaction of the
// change it records, so an entry and its change commit or roll back together.
#include <memory>

#include "storage/history.hpp"
#include "storage/pg/connection.hpp"

namespace crm::storage::pg {

class Pool;

// Adds the entry inside the caller's transaction.
Status AppendHistory(Connection& conn, const HistoryEntry& entry);

// Reading the history. An account change is recorded in the transaction
// of its own statements when the accounts' table code calls AppendHistory
// itself; RecordAccountChange runs `save` and then the entry in a
// transaction of their own around both only when `save` uses no other connection.
std::shared_ptr<HistoryStorage> NewPostgresHistory(std::shared_ptr<Pool> pool);

}  // namespace crm::storage::pg
