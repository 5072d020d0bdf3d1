/*
 * Keeps follow-ups in one JSON file by binding the generic file store to the follow-up record and
 * giving its operations the follow-up names. Reads work on one snapshot taken under the store's
 * shared lock; changes load, edit and rewrite the file under its exclusive lock, so two of them in
 * this process cannot overwrite each other. The reminder queue uses both paths: a selection of due
 * records, then a change that sets the flag which keeps a record out of the next selection.
 */
#include "storage/followup_storage.hpp"

#include "storage/json_file_store.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace {

using models::FollowUp;

struct FollowUpTraits {
  static void Write(json::Writer& w, const FollowUp& f) { models::WriteFollowUp(w, f); }
  static std::span<const std::string_view> Keys() { return models::FollowUpKeys(); }
  static Status SetField(FollowUp& r, size_t i, const json::FieldValue& v) { return models::SetFollowUpField(r, i, v); }
  static Timestamp SortKey(const FollowUp& f) { return f.followUpTime; }
  static constexpr const auto& Fields() { return models::kFollowUpFields; }
  static constexpr size_t kNameField = models::FieldPosition(models::kFollowUpFields, "customerName");
};

using Store = JsonFileStore<FollowUp, FollowUpTraits>;

std::string generateFollowUpUUID() { return GenerateRecordId(); }

class followUpStorage final : public FollowUpStorage {
 public:
  explicit followUpStorage(std::string filePath) : store_(std::move(filePath)) {}

  Result<StoredFollowUp> CreateFollowUp(FollowUp followUp) override {
    // The generator is passed, not called: it runs only for a record that arrives without an
    // identifier.
    return store_.Append(std::move(followUp), generateFollowUpUUID);
  }

  Status DeleteFollowUp(const std::string& id) override { return store_.RemoveFirst(id); }

  Result<Page<FollowUp>> ListFollowUps(const ListQuery& query) override { return store_.List(query); }

  Status EachFollowUp(const ListQuery& query, const std::function<Status(const FollowUp&)>& visit) override {
    auto all = store_.SelectAll(query);
    if (!all) return all.error();
    // The records stay alive through their shared entries: no lock is held while visiting.
    for (const auto& e : *all) {
      // The first visit that fails ends the walk, and its error becomes the result.
      if (Status s = visit(e->record); !s) return s;
    }
    return {};
  }

  Result<StoredFollowUp> GetFollowUpByID(const std::string& id) override { return store_.FindFirst(id); }

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    // One "now" for the whole list, taken after the file is read.
    std::optional<Timestamp> now;
    return store_.Select([&now](const FollowUp& f) {
      // The store calls this only once the records are loaded, so the first call is surely after
      // the read; with no records the clock is not read at all.
      if (!now) now = Timestamp::Now();
      // A follow-up already done needs no reminder, whatever its flag says.
      return !f.notificationSent && !f.Completed() && f.followUpTime < *now;
    });
  }

  Status MarkNotificationSent(const std::string& id) override {
    // Marking a record that is already marked still rewrites the file, as the store counts each
    // replacement as a change.
    return store_.ChangeFirst(id, [](FollowUp& f) { f.notificationSent = true; });
  }

  Result<ChoiceLists> FollowUpChoices(std::span<const size_t> fields, size_t limit) override {
    return store_.Choices(fields, limit);
  }

  Status UpdateFollowUp(const std::string& id, const models::UpdateFollowUpRequest& u) override {
    // Capturing `u` by reference holds because the change runs before this call returns.
    return store_.ChangeFirst(id, [&u](FollowUp& f) { models::ApplyFollowUpUpdate(f, u); });
  }

 private:
  Store store_;
};

}  // namespace

// Counts in memory: one walk over the follow-ups of a default query feeds the counter, and ranking
// waits until the walk has succeeded, so a failed read never gives a partial list.
Result<ChoiceLists> FollowUpStorage::FollowUpChoices(std::span<const size_t> fields, size_t limit) {
  FieldChoiceCount<FollowUp, decltype(models::kFollowUpFields)> count(models::kFollowUpFields, fields);
  Status listed = EachFollowUp(ListQuery{}, [&](const FollowUp& f) -> Status {
    count.Add(f);
    return {};
  });
  if (!listed) return listed.error();
  return count.Ranked(limit);
}

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath) {
  return std::make_shared<followUpStorage>(filePath);
}

}  // namespace crm::storage
