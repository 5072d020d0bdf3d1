#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/followup.hpp"
#include "storage/json_file_store.hpp"
#include "util/result.hpp"

namespace crm::storage {

class FollowUpStorage {
 public:
  virtual ~FollowUpStorage() = default;
  virtual Status CreateFollowUp(models::FollowUp followUp) = 0;
  virtual Status DeleteFollowUp(const std::string& id) = 0;
  // Latest FollowUpTime first.
  virtual Result<std::vector<models::FollowUp>> GetAllFollowUps() = 0;
  // The same list as a read-only view, without copying the records.
  virtual Result<RecordList<models::FollowUp>> ListFollowUps() = 0;
  virtual Result<std::optional<models::FollowUp>> GetFollowUpByID(const std::string& id) = 0;
  // Not yet announced and due strictly before one "now" taken after the load, in file order.
  virtual Result<std::vector<models::FollowUp>> GetPendingNotifications() = 0;
  virtual Result<std::vector<models::FollowUp>> LoadFollowUps() = 0;
  virtual Status MarkNotificationSent(const std::string& id) = 0;
  virtual Status SaveFollowUps(const std::vector<models::FollowUp>& followUps) = 0;
  virtual Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& updates) = 0;
};

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath);

}  // namespace crm::storage
