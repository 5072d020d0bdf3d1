// The follow-up records in PostgreSQL: the generic operations come from
// TableStore; here is what only follow-ups have, the reminder queue, with
// claims shared by every server on the database (reminder_claims.hpp).
#include "metrics/metrics.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/reminder_claims.hpp"
#include "storage/pg/table_store.hpp"

namespace crm::storage::pg {
namespace {

using models::FollowUp;

class PostgresFollowUpStorage final : public TableStore<FollowUpStorage> {
 public:
  explicit PostgresFollowUpStorage(std::shared_ptr<Pool> pool) : TableStore(pool), claims_(std::move(pool)) {}

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    metrics::StoreTimer timer(metrics::StoreOp::Pending, metrics::Backend::Postgres);
    std::vector<Param> params{Param::Bytes(InstantSortKey(Timestamp::Now()))};
    // Done follow-ups are never reminded.
    auto due = table_.SelectWhere("pending",
                                  "NOT \"notificationSent\" AND \"completedAt\" = ''::bytea AND \"followUpTime\" < $1",
                                  std::move(params));
    if (!due) return due.error();
    std::vector<FollowUp> out;
    out.reserve(due->size());
    for (const auto& e : *due) out.push_back(e->record);
    return out;
  }

  Status MarkNotificationSent(const std::string& id) override { return claims_.MarkSent(id); }

  Result<std::optional<FollowUp>> ClaimNotification(const FollowUp& due, std::chrono::milliseconds lease) override {
    metrics::StoreTimer timer(metrics::StoreOp::Claim, metrics::Backend::Postgres);
    return claims_.Claim(due.id, lease);
  }

  Status ReleaseNotification(const std::string& id) override { return claims_.Release(id); }

 private:
  ReminderClaims claims_;
};

}  // namespace

std::shared_ptr<FollowUpStorage> NewPostgresFollowUpStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresFollowUpStorage>(std::move(pool));
}

}  // namespace crm::storage::pg
