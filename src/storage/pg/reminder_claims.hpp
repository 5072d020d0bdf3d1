#pragma once
// Claims on due follow-ups, so that servers sharing one database post each
// reminder card once. A claim is a lease: the follow-up's
// notify_lease_until column holds the end of the claiming server's time
// with it, on the database's clock (now()), so the servers' own clocks
// never have to agree. A row is claimed under its row lock, and only when
// its lease is unset or over: two servers can never hold one follow-up, and
// one killed while posting holds it only until the lease ends. Row locks and
// a column, not advisory locks, so the statements also run on engines that
// speak PostgreSQL without having those.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "models/followup.hpp"
#include "storage/pg/pool.hpp"
#include "util/result.hpp"

namespace crm::storage::pg {

class ReminderClaims {
 public:
  explicit ReminderClaims(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Takes the first record with the identifier for `lease` when it is still
  // due (not announced, not done, its time before now) and nobody holds it;
  // gives it as stored now, or nullopt.
  Result<std::optional<models::FollowUp>> Claim(const std::string& id, std::chrono::milliseconds lease);
  // Ends this server's claim on the first record with the identifier; a
  // claim another server took once this one's lease was over stays.
  Status Release(const std::string& id);
  // Marks the first record with the identifier announced and ends its claim, in one transaction.
  Status MarkSent(const std::string& id);

 private:
  std::shared_ptr<Pool> pool_;
  // The end of each lease this server holds, as the database wrote it: the
  // claim a release may end is the one that still carries it.
  std::mutex heldMutex_;
  std::unordered_map<std::string, std::string> held_;
};

}  // namespace crm::storage::pg
