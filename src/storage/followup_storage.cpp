#include "storage/followup_storage.hpp"

#include <mutex>

#include "storage/exchange_sort.hpp"
#include "storage/json_file_store.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace {

using models::FollowUp;

struct FollowUpTraits {
  static void Write(json::Writer& w, const FollowUp& f) { models::WriteFollowUp(w, f); }
  static Status Read(const boost::json::value& v, FollowUp& f) { return models::ReadFollowUp(v, f); }
};

std::string generateFollowUpUUID() { return GenerateRecordId(); }

class followUpStorage final : public FollowUpStorage {
 public:
  explicit followUpStorage(std::string filePath) : store_(std::move(filePath)) {}

  Result<std::vector<FollowUp>> LoadFollowUps() override { return store_.Load(); }

  Status SaveFollowUps(const std::vector<FollowUp>& followUps) override {
    return store_.Save(followUps);
  }

  Status CreateFollowUp(FollowUp followUp) override {
    std::unique_lock lock(store_.Mutex());
    if (followUp.ID.empty()) followUp.ID = generateFollowUpUUID();
    if (followUp.CreatedAt.IsZero()) followUp.CreatedAt = Timestamp::Now();
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    followUps->push_back(std::move(followUp));
    return SaveFollowUps(*followUps);
  }

  Status DeleteFollowUp(const std::string& id) override {
    std::unique_lock lock(store_.Mutex());
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    for (auto it = followUps->begin(); it != followUps->end(); ++it) {
      if (it->ID == id) {
        followUps->erase(it);
        return SaveFollowUps(*followUps);
      }
    }
    return {};
  }

  Result<std::vector<FollowUp>> GetAllFollowUps() override {
    std::shared_lock lock(store_.Mutex());
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    ExchangeSort(*followUps, [](const FollowUp& f) { return f.FollowUpTime; });
    return followUps;
  }

  Result<std::optional<FollowUp>> GetFollowUpByID(const std::string& id) override {
    std::shared_lock lock(store_.Mutex());
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    for (auto& f : *followUps) {
      if (f.ID == id) return std::optional<FollowUp>(std::move(f));
    }
    return std::optional<FollowUp>();
  }

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    std::shared_lock lock(store_.Mutex());
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    const Timestamp now = Timestamp::Now();
    std::vector<FollowUp> pending;
    for (auto& f : *followUps) {
      if (!f.NotificationSent && f.FollowUpTime < now) pending.push_back(std::move(f));
    }
    return pending;
  }

  Status MarkNotificationSent(const std::string& id) override {
    std::unique_lock lock(store_.Mutex());
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    for (auto& f : *followUps) {
      if (f.ID == id) {
        f.NotificationSent = true;
        return SaveFollowUps(*followUps);
      }
    }
    return {};
  }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& u) override {
    std::unique_lock lock(store_.Mutex());
    auto followUps = LoadFollowUps();
    if (!followUps) return followUps.error();
    for (auto& f : *followUps) {
      if (f.ID != id) continue;
      if (u.CustomerName) f.CustomerName = *u.CustomerName;
      if (u.DealStatus) f.DealStatus = *u.DealStatus;
      if (u.CustomerLevel) f.CustomerLevel = *u.CustomerLevel;
      if (u.Industry) f.Industry = *u.Industry;
      // A time that does not read keeps the stored one; the endpoint refuses
      // such texts before they get here, other callers keep this leniency.
      if (u.FollowUpTime) {
        if (auto t = ParseRFC3339(*u.FollowUpTime)) f.FollowUpTime = *t;
      }
      if (u.NotificationSent) f.NotificationSent = *u.NotificationSent;
      return SaveFollowUps(*followUps);
    }
    return {};
  }

 private:
  JsonFileStore<FollowUp, FollowUpTraits> store_;
};

}  // namespace

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath) {
  return std::make_shared<followUpStorage>(filePath);
}

}  // namespace crm::storage
