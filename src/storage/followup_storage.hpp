#pragma once
// The follow-up records: the operations of every record store
// (record_store.hpp) and what only follow-ups have, the reminder queue:
// which are due, a claim on one while its reminder is posted, its release
// and its mark. The names the handlers call (CreateFollowUp, ...) stand
// here for the generic ones.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/followup.hpp"
#include "storage/record_store.hpp"

namespace crm::storage {

using StoredFollowUp = Stored<models::FollowUp>;

class FollowUpStorage : public RecordStore<models::FollowUp> {
 public:
  // Not done, not yet announced and due strictly before one "now" taken
  // after the load, in storing order.
  virtual Result<std::vector<models::FollowUp>> GetPendingNotifications() = 0;
  // Marks the first record with the identifier announced, ending any claim on it.
  virtual Status MarkNotificationSent(const std::string& id) = 0;

  // Several servers may share one store and run their reminder checks at the
  // same time; each due follow-up must reach the chat once. A server claims
  // one from its due list right before posting it: the claim gives the
  // record as stored now when it is still due and no other server holds it,
  // nullopt otherwise. A claim lasts `lease` (it must outlast one post) and
  // ends early at MarkNotificationSent or ReleaseNotification; a server that
  // dies while posting leaves the follow-up due to the others once the
  // lease is over. The default, for a store owned by one process, hands
  // `due` back as it is.
  virtual Result<std::optional<models::FollowUp>> ClaimNotification(const models::FollowUp& due,
                                                                     std::chrono::milliseconds /*lease*/) {
    return std::optional<models::FollowUp>(due);
  }
  // Ends this server's claim on the first record with the identifier
  // without marking it (its post failed): due again to every server at once.
  virtual Status ReleaseNotification(const std::string& /*id*/) { return {}; }

  // ---- The generic operations under the names the handlers use.
  Result<StoredFollowUp> CreateFollowUp(models::FollowUp followUp) { return Create(std::move(followUp)); }
  Result<StoredFollowUp> GetFollowUpByID(const std::string& id) { return Get(id); }
  Status UpdateFollowUp(const std::string& id, const Update& update) { return Change(id, update); }
  Status DeleteFollowUp(const std::string& id) { return Delete(id); }
  Result<Page<models::FollowUp>> ListFollowUps(const ListQuery& query) { return List(query); }
  Status EachFollowUp(const ListQuery& query, const Visit& visit) { return Each(query, visit); }
  Result<ChoiceLists> FollowUpChoices(std::span<const size_t> fields, size_t limit) { return Choices(fields, limit); }
};

}  // namespace crm::storage
