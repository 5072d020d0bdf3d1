#include "storage/pg/pg_stores.hpp"

#include "storage/pg/history.hpp"
#include "storage/pg/migrations.hpp"
#include "storage/pg/pool.hpp"

namespace crm::storage {

Result<PostgresStores> OpenPostgresStores(const std::string& url, size_t connections) {
  // On a connection of its own: a failure here stops the start and is
  // reported once by the caller, not as an outage.
  {
    pg::Connection conn(url);
    if (Status s = conn.Connect(); !s) return s.error();
    if (Status s = pg::Migrate(conn); !s) return s.error();
    if (Status s = pg::CheckColumns(conn); !s) return s.error();
  }
  auto pool = std::make_shared<pg::Pool>(url, connections);
  PostgresStores stores;
  stores.customers = pg::NewPostgresCustomerStorage(pool);
  stores.followUps = pg::NewPostgresFollowUpStorage(pool);
  stores.history = pg::NewPostgresHistory(pool);
  stores.users = pg::NewPostgresUserStorage(pool);
  stores.cascade = pg::NewPostgresCustomerCascade(pool);
  stores.stages = pg::NewPostgresStageStorage(pool);
  return stores;
}

}  // namespace crm::storage
