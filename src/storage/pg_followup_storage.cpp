// The follow-up records in PostgreSQL (see pg_record_table.hpp).
#include "storage/pg_reminder_claims.hpp"
#include "storage/pg_storage.hpp"
#include "storage/pg_tables.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace pg {

using Table = FollowUpTable;

// Record operations go to table_, and the sending state of reminders (sent, claimed, released)
// goes to claims_. Both work through the same pool.
class PostgresFollowUpStorage final : public FollowUpStorage {
 public:
  // Members are initialised in the order they are declared, so table_ copies the pool before
  // claims_ takes it by move. Declaring claims_ first would leave table_ with an empty pointer.
  explicit PostgresFollowUpStorage(std::shared_ptr<Pool> pool) : table_(pool), claims_(std::move(pool)) {}

  Result<StoredFollowUp> CreateFollowUp(FollowUp followUp) override {
    return table_.Append(std::move(followUp), GenerateRecordId);
  }

  Status DeleteFollowUp(const std::string& id) override { return table_.RemoveFirst(id); }

  Result<Page<FollowUp>> ListFollowUps(const ListQuery& query) override { return table_.List(query); }

  Status EachFollowUp(const ListQuery& query, const std::function<Status(const FollowUp&)>& visit) override {
    return table_.Each(query, [&](const Table::Entry& e) { return visit(e->record); });
  }

  Result<ChoiceLists> FollowUpChoices(std::span<const size_t> fields, size_t limit) override {
    return table_.Choices(fields, limit);
  }

  Result<StoredFollowUp> GetFollowUpByID(const std::string& id) override { return table_.Find(id); }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& u) override {
    return table_.ChangeFirst(id, [&u](FollowUp& f) { models::ApplyFollowUpUpdate(f, u); });
  }

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    // The same sort key that is written to the time columns, so comparing bytes compares instants.
    // The bound is strict: a follow-up due at exactly this instant waits for the next call.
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

  // Only the identifier of `due` is passed on, so the other fields of the caller's copy, which may
  // be out of date by now, have no say in the claim.
  Result<std::optional<FollowUp>> ClaimNotification(const FollowUp& due, std::chrono::milliseconds lease) override {
    return claims_.Claim(due.id, lease);
  }

  Status ReleaseNotification(const std::string& id) override { return claims_.Release(id); }

  Status Ping() override { return table_.Ping(); }

 private:
  Table table_;
  ReminderClaims claims_;
};

std::shared_ptr<FollowUpStorage> NewPostgresFollowUpStorage(std::shared_ptr<Pool> pool) {
  return std::make_shared<PostgresFollowUpStorage>(std::move(pool));
}

}  // namespace pg
}  // namespace crm::storage
