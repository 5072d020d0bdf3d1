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
  static std::span<const std::string_view> Keys() { return models::FollowUpKeys(); }
  static Status SetField(FollowUp& r, size_t i, const json::FieldValue& v) { return models::SetFollowUpField(r, i, v); }
  static Timestamp SortKey(const FollowUp& f) { return f.FollowUpTime; }
};

using Store = JsonFileStore<FollowUp, FollowUpTraits>;

std::string generateFollowUpUUID() { return GenerateRecordId(); }

class followUpStorage final : public FollowUpStorage {
 public:
  explicit followUpStorage(std::string filePath) : store_(std::move(filePath)) {}

  Result<std::vector<FollowUp>> LoadFollowUps() override { return store_.Load(); }

  Status SaveFollowUps(const std::vector<FollowUp>& followUps) override {
    return store_.Save(followUps);
  }

  Status CreateFollowUp(FollowUp followUp) override {
    return store_.Append(std::move(followUp), generateFollowUpUUID);
  }

  Status DeleteFollowUp(const std::string& id) override { return store_.RemoveFirst(id); }

  Result<std::vector<FollowUp>> GetAllFollowUps() override { return store_.ListCopies(); }

  Result<RecordList<FollowUp>> ListFollowUps() override { return store_.List(); }

  Result<std::optional<FollowUp>> GetFollowUpByID(const std::string& id) override {
    return store_.FindFirst(id);
  }

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    // One "now" for the whole list, taken after the file is read.
    std::optional<Timestamp> now;
    return store_.Select([&now](const FollowUp& f) {
      if (!now) now = Timestamp::Now();
      return !f.NotificationSent && f.FollowUpTime < *now;
    });
  }

  Status MarkNotificationSent(const std::string& id) override {
    return store_.ChangeFirst(id, [](FollowUp& f) { f.NotificationSent = true; });
  }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& u) override {
    return store_.ChangeFirst(id, [&u](FollowUp& f) {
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
    });
  }

 private:
  Store store_;
};

}  // namespace

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath) {
  return std::make_shared<followUpStorage>(filePath);
}

}  // namespace crm::storage
