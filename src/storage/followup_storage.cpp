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
    std::unique_lock lock(store_.Mutex());
    if (followUp.ID.empty()) followUp.ID = generateFollowUpUUID();
    if (followUp.CreatedAt.IsZero()) followUp.CreatedAt = Timestamp::Now();
    auto current = store_.Current();
    if (!current) return current.error();
    auto entries = (*current)->Entries();
    entries.push_back(Store::MakeEntry(std::move(followUp)));
    return store_.Commit(std::move(entries));
  }

  Status DeleteFollowUp(const std::string& id) override {
    std::unique_lock lock(store_.Mutex());
    auto current = store_.Current();
    if (!current) return current.error();
    auto entries = (*current)->Entries();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if ((*it)->record.ID == id) {
        entries.erase(it);
        return store_.Commit(std::move(entries));
      }
    }
    return {};
  }

  Result<std::vector<FollowUp>> GetAllFollowUps() override {
    auto list = ListFollowUps();
    if (!list) return list.error();
    std::vector<FollowUp> followUps;
    followUps.reserve(list->Size());
    for (size_t k = 0; k < list->Size(); ++k) followUps.push_back(list->At(k));
    return followUps;
  }

  Result<RecordList<FollowUp>> ListFollowUps() override {
    std::shared_lock lock(store_.Mutex());
    auto current = store_.Current();
    if (!current) return current.error();
    return RecordList<FollowUp>(*current);
  }

  Result<std::optional<FollowUp>> GetFollowUpByID(const std::string& id) override {
    std::shared_lock lock(store_.Mutex());
    auto current = store_.Current();
    if (!current) return current.error();
    for (const auto& e : (*current)->Entries()) {
      if (e->record.ID == id) return std::optional<FollowUp>(e->record);
    }
    return std::optional<FollowUp>();
  }

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    std::shared_lock lock(store_.Mutex());
    auto current = store_.Current();
    if (!current) return current.error();
    const Timestamp now = Timestamp::Now();
    std::vector<FollowUp> pending;
    for (const auto& e : (*current)->Entries()) {
      if (!e->record.NotificationSent && e->record.FollowUpTime < now) pending.push_back(e->record);
    }
    return pending;
  }

  Status MarkNotificationSent(const std::string& id) override {
    models::UpdateFollowUpRequest mark;
    mark.NotificationSent = true;
    return UpdateFollowUp(id, mark);
  }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& u) override {
    std::unique_lock lock(store_.Mutex());
    auto current = store_.Current();
    if (!current) return current.error();
    auto entries = (*current)->Entries();
    for (auto& entry : entries) {
      if (entry->record.ID != id) continue;
      FollowUp f = entry->record;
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
      entry = Store::MakeEntry(std::move(f));
      return store_.Commit(std::move(entries));
    }
    return {};
  }

 private:
  Store store_;
};

}  // namespace

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath) {
  return std::make_shared<followUpStorage>(filePath);
}

}  // namespace crm::storage
