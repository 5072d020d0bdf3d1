/*
 * Opens one connection pool, runs the migrations through it and only then builds the customer and
 * follow-up stores, which share that pool. A failed migration returns its error and no stores.
 */
#include "storage/pg_storage.hpp"

#include "storage/pg_migrations.hpp"
#include "storage/pg_pool.hpp"

namespace crm::storage {

Result<PostgresStores> OpenPostgresStores(const std::string& url, size_t connections) {
  auto pool = std::make_shared<pg::Pool>(url, connections);
  Status migrated = pool->With([](pg::Connection& conn) { return pg::Migrate(conn); });
  if (!migrated) return migrated.error();
  PostgresStores stores;
  stores.customers = pg::NewPostgresCustomerStorage(pool);
  stores.followUps = pg::NewPostgresFollowUpStorage(pool);
  return stores;
}

}  // namespace crm::storage
