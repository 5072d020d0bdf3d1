/*
 * Turns a database URL into working stores, or into a one-line report. Opening first migrates and
 * checks the schema on a single connection, then builds one pool that all the stores share. The
 * probe asks the same questions in the same order but only reads, so it reports an older schema
 * where opening would upgrade it.
 */
#include "storage/pg/pg_stores.hpp"

#include "storage/pg/history.hpp"
#include "storage/pg/migrations.hpp"
#include "storage/pg/pool.hpp"

namespace crm::storage {

Result<PostgresStores> OpenPostgresStores(const std::string& url, size_t connections) {
  return OpenPostgresStores(url, connections, pg::PoolLimits{});
}

Result<PostgresStores> OpenPostgresStores(const std::string& url, size_t connections, const pg::PoolLimits& limits) {
  // On a connection of its own: a failure here stops the start and is
  // reported once by the caller, not as an outage.
  {
    pg::Connection conn(url);
    if (Status s = conn.Connect(); !s) return s.error();
    if (Status s = pg::Migrate(conn); !s) return s.error();
    // Comes after the migration, which may add the very columns looked for here.
    if (Status s = pg::CheckColumns(conn); !s) return s.error();
  }
  auto pool = std::make_shared<pg::Pool>(url, connections, limits);
  PostgresStores stores;
  stores.customers = pg::NewPostgresCustomerStorage(pool);
  stores.followUps = pg::NewPostgresFollowUpStorage(pool);
  stores.history = pg::NewPostgresHistory(pool);
  stores.users = pg::NewPostgresUserStorage(pool);
  stores.cascade = pg::NewPostgresCustomerCascade(pool);
  stores.views = pg::NewPostgresViewStorage(pool);
  stores.stages = pg::NewPostgresStageStorage(pool);
  return stores;
}

Result<std::string> ProbeDatabase(const std::string& url) {
  pg::Connection conn(url);
  if (Status s = conn.Connect(); !s) return s.error();
  // to_regclass yields NULL for a missing table instead of an error, so a fresh database gets an
  // answer here rather than failing the version query.
  auto table = conn.Run("SELECT to_regclass('crm_schema_migrations') IS NOT NULL");
  if (!table) return table.error();
  const std::string known = std::to_string(pg::KnownSchemaVersion());
  if (table->Value(0, 0) != "t") return "reached; no schema yet (the first start creates version " + known + ")";
  // max over an empty table is NULL; coalesce makes it 0, so stoi below gets a number.
  auto version = conn.Run("SELECT coalesce(max(version), 0) FROM crm_schema_migrations");
  if (!version) return version.error();
  const std::string at(version->Value(0, 0));
  if (std::stoi(at) > pg::KnownSchemaVersion()) {
    return Error{"the database schema is at version " + at + ", newer than this server knows (" + known + ")"};
  }
  // Newer was refused above, so a difference here means older: if 7 is known, 8 fails, 5 is
  // reported here and 7 goes on to the column check.
  if (at != known) return "reached; schema version " + at + " (the start brings it to " + known + ")";
  if (Status s = pg::CheckColumns(conn); !s) return s.error();
  return "reached; schema version " + at;
}

}  // namespace crm::storage
