#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/followup.hpp"
#include "storage/choices.hpp"
#include "storage/list_query.hpp"
#include "storage/record_page.hpp"
#include "util/result.hpp"

namespace crm::storage {

using StoredFollowUp = Stored<models::FollowUp>;

// The follow-up records; identifiers behave as in CustomerStorage.
class FollowUpStorage {
 public:
  virtual ~FollowUpStorage() = default;
  // Succeeds when the store can be read right now (for health checks).
  virtual Status Ping() {
    auto page = ListFollowUps(ListQuery::ForPage(1, 1));
    if (!page) return page.error();
    return {};
  }
  // Stores the record (an empty identifier gets a fresh one, an unset
  // creation time the current time) and returns it as stored.
  virtual Result<StoredFollowUp> CreateFollowUp(models::FollowUp followUp) = 0;
  virtual Status DeleteFollowUp(const std::string& id) = 0;
  // One page of the records the query selects; a plain query lists them all, latest FollowUpTime first.
  virtual Result<Page<models::FollowUp>> ListFollowUps(const ListQuery& query) = 0;
  // Calls `visit` on every record the query selects, in its order (its page
  // ignored), until a call fails.
  virtual Status EachFollowUp(const ListQuery& query, const std::function<Status(const models::FollowUp&)>& visit) = 0;
  // The record, or nullptr.
  virtual Result<StoredFollowUp> GetFollowUpByID(const std::string& id) = 0;
  virtual Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& updates) = 0;
  // Not done, not yet announced and due strictly before one "now" taken
  // after the load, in file order.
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

  // The values stored in these text fields (positions in kFollowUpFields),
  // ranked as choices (choices.hpp), at most `limit` of each. The default
  // counts them through EachFollowUp on every call.
  virtual Result<ChoiceLists> FollowUpChoices(std::span<const size_t> fields, size_t limit);
};

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath);

}  // namespace crm::storage
