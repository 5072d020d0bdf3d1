#pragma once
// Both record stores in one PostgreSQL database (DATABASE_URL), sharing one
// pool of connections. Opening connects once, brings the schema up to date
// and checks that every table has a column for each field; a failure there
// (database unreachable, schema newer than this server, a column missing)
// is returned so the server can refuse to start with one line.
#include <memory>
#include <string>

#include "storage/customer_links.hpp"
#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "storage/history.hpp"
#include "storage/stage_storage.hpp"
#include "storage/user_storage.hpp"
#include "storage/view_storage.hpp"
#include "util/result.hpp"

namespace crm::storage {

struct PostgresStores {
  std::shared_ptr<CustomerStorage> customers;
  std::shared_ptr<FollowUpStorage> followUps;
  std::shared_ptr<HistoryStorage> history;
  std::shared_ptr<UserStorage> users;
  // A customer's rename and delete with its follow-ups, each one transaction.
  std::shared_ptr<CustomerCascade> cascade;
  // The lists' saved views.
  std::shared_ptr<ViewStorage> views;
  // The pipeline's stage list.
  std::shared_ptr<StageStorage> stages;
};

namespace pg {
struct PoolLimits;
}

// `connections`: how many requests may use the database at once; `limits`:
// how long they may take and wait (pool.hpp).
Result<PostgresStores> OpenPostgresStores(const std::string& url, size_t connections);
Result<PostgresStores> OpenPostgresStores(const std::string& url, size_t connections, const pg::PoolLimits& limits);

// Connects and reads the schema's version without changing anything (for
// `crm-server check`): one line saying what a start would find, or the
// failure that would stop it.
Result<std::string> ProbeDatabase(const std::string& url);

namespace pg {
class Pool;
std::shared_ptr<CustomerStorage> NewPostgresCustomerStorage(std::shared_ptr<Pool> pool);
std::shared_ptr<FollowUpStorage> NewPostgresFollowUpStorage(std::shared_ptr<Pool> pool);
std::shared_ptr<UserStorage> NewPostgresUserStorage(std::shared_ptr<Pool> pool);
std::shared_ptr<CustomerCascade> NewPostgresCustomerCascade(std::shared_ptr<Pool> pool);
std::shared_ptr<ViewStorage> NewPostgresViewStorage(std::shared_ptr<Pool> pool);
std::shared_ptr<StageStorage> NewPostgresStageStorage(std::shared_ptr<Pool> pool);
}  // namespace pg

}  // namespace crm::storage
