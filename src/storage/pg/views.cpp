// The lists' saved views in PostgreSQL: the generic operations of TableStore
// alone (their changes are kept out of the history by their traits).
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/table_store.hpp"

namespace crm::storage::pg {
namespace {

class PostgresViewStorage final : public TableStore<ViewStorage> {
 public:
  using TableStore::TableStore;
};

}  // namespace

std::shared_ptr<ViewStorage> NewPostgresViewStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresViewStorage>(std::move(pool));
}

}  // namespace crm::storage::pg
