#pragma once
// The database schema, created and brought up to date at start. Each
// migration runs once, in its own transaction, and is recorded with its
// version; a database whose schema is newer than this binary knows is
// refused rather than written in a form the binary does not understand.
#include "storage/pg/connection.hpp"
#include "util/result.hpp"

namespace crm::storage::pg {

// The schema version this binary writes.
int KnownSchemaVersion();

// Brings the schema to KnownSchemaVersion(). Several servers starting at once
// take turns: the first migrates, the others then find nothing to do.
Status Migrate(Connection& conn);

// Checks that each record table has a column for every field of its field
// table (and the others the store writes): a field added without its
// migration is refused at start, with one line naming the missing column,
// rather than failing every write.
Status CheckColumns(Connection& conn);

}  // namespace crm::storage::pg
