/*
 * Grants, ends and settles timed claims on due follow-ups, keeping each claim both in the database
 * row and in this object's memory. Claim writes a lease end into the row and, once the transaction
 * has succeeded, remembers its text in held_ under the record's identifier. Release takes that
 * text out again and clears the row only if it still carries the same one. MarkSent forgets the
 * text and clears the lease whatever its value, since an announced follow-up can't be claimed.
 */
#include "storage/pg/reminder_claims.hpp"

#include "storage/pg/record_table.hpp"

namespace crm::storage::pg {
namespace {

using Table = RecordTable<models::FollowUp>;

// Clears the lease without comparing its value, unlike Release, so it belongs only after the
// record has been marked. It runs on the caller's connection and so joins the transaction already
// open there.
Status EndLease(Connection& conn, int64_t seq) {
  Param p = Param::Text(std::to_string(seq));
  auto r = conn.Execute("crm_followups_end_lease", "UPDATE crm_followups SET notify_lease_until = NULL WHERE seq = $1",
                        std::span(&p, 1));
  if (!r) return r.error();
  return {};
}

}  // namespace

Result<std::optional<models::FollowUp>> ReminderClaims::Claim(const std::string& id, std::chrono::milliseconds lease) {
  return pool_->With([&](Connection& conn) -> Result<std::optional<models::FollowUp>> {
    std::optional<models::FollowUp> claimed;
    // Filled inside the transaction but put into held_ only after it succeeds, so a failed claim
    // leaves no entry behind.
    std::string leaseEnd;
    Status s = Table::InTransaction(conn, [&]() -> Status {
      // The row lock makes a concurrent claim, mark or edit of this record
      // wait for this one, and then see its outcome.
      int64_t seq = 0;
      auto found = Table::FindFirst(conn, id, true, &seq);
      if (!found) return found.error();
      if (!*found) return {};
      const models::FollowUp& f = (*found)->record;
      // Announced or done meanwhile (by another server, or a user), or moved later.
      if (f.notificationSent || f.Completed() || !(f.followUpTime < Timestamp::Now())) return {};
      // The lease travels as a count of milliseconds in text: 30 seconds is sent as "30000" and
      // added to the database's now().
      std::vector<Param> params{Param::Text(std::to_string(seq)), Param::Text(std::to_string(lease.count()))};
      auto taken = conn.Execute("crm_followups_claim",
                                "UPDATE crm_followups SET notify_lease_until = now() + $2::bigint * interval '1 millisecond'"
                                " WHERE seq = $1 AND (notify_lease_until IS NULL OR notify_lease_until <= now())"
                                " RETURNING notify_lease_until::text",
                                params);
      if (!taken) return taken.error();
      // No row back means another claim's lease is still running. That is not an error: claimed
      // stays empty and the caller gets nullopt.
      if (taken->Count() == 1) {
        claimed = f;
        leaseEnd = std::string(taken->Value(0, 0));
      }
      return {};
    });
    if (!s) return s.error();
    if (claimed) {
      std::lock_guard lock(heldMutex_);
      held_[id] = leaseEnd;
    }
    return claimed;
  });
}

Status ReminderClaims::Release(const std::string& id) {
  std::string leaseEnd;
  {
    // The entry goes before the database is asked, so a second Release returns early. If the
    // update fails, the lease stays in the row until its time is over.
    std::lock_guard lock(heldMutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return {};  // nothing of ours to end
    leaseEnd = std::move(it->second);
    held_.erase(it);
  }
  return pool_->With([&](Connection& conn) {
    return Table::InTransaction(conn, [&]() -> Status {
      int64_t seq = 0;
      auto found = Table::FindFirst(conn, id, true, &seq);
      if (!found) return found.error();
      if (!*found) return {};
      std::vector<Param> params{Param::Text(std::to_string(seq)), Param::Text(leaseEnd)};
      auto r = conn.Execute("crm_followups_release_own",
                            "UPDATE crm_followups SET notify_lease_until = NULL"
                            " WHERE seq = $1 AND notify_lease_until::text = $2",
                            params);
      if (!r) return r.error();
      return {};
    });
  });
}

Status ReminderClaims::MarkSent(const std::string& id) {
  {
    std::lock_guard lock(heldMutex_);
    held_.erase(id);
  }
  return pool_->With([&](Connection& conn) {
    return Table::InTransaction(conn, [&]() -> Status {
      // A seq still negative after a successful Change means no row was reported, so there is no
      // lease to end.
      int64_t seq = -1;
      if (Status s = Table::Change(conn, id, [](models::FollowUp& f) { f.notificationSent = true; }, &seq); !s) {
        return s;
      }
      if (seq < 0) return {};
      // Reopened later, the follow-up is due again at once, not after a leftover lease.
      return EndLease(conn, seq);
    });
  });
}

}  // namespace crm::storage::pg
