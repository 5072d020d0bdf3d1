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

// Reading the history. RecordAccountChanges runs `save` (the accounts'
// table, on a connection of its own) and then appends the entries: a crash
// between the two leaves an account change without its entry, never an
// entry without its change.
std::shared_ptr<HistoryStorage> NewPostgresHistory(std::shared_ptr<Pool> pool);

}  // namespace crm::storage::pg
