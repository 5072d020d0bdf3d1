// The customer and follow-up stores on their data files: the generic
// operations come from FileStore; here is only what each record type adds.
#include "storage/files/file_stores.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "storage/files/file_store.hpp"

namespace crm::storage {
namespace {

using models::Customer;
using models::FollowUp;

class customerStorage final : public FileStore<CustomerStorage> {
 public:
  using FileStore::FileStore;

  Result<std::vector<std::string>> CustomerNames() override {
    return store_.Inspect([](const auto& s) {
      std::vector<std::string> names;
      std::unordered_set<std::string_view> seen;
      for (size_t k : s.ListOrder()) {
        const std::string& name = s.Entries()[k]->record.customerName;
        if (!name.empty() && seen.insert(name).second) names.push_back(name);
      }
      return names;
    });
  }

  Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<Customer>& candidates) override {
    // The state stays alive while it is judged against: its texts need no copies.
    return store_.Inspect([&](const auto& s) {
      DuplicateRule rule = StoredRule(s.Entries(), candidates.size());
      return rule.JudgeAll(candidates);
    });
  }

  Result<BulkOutcome> ApplyBulk(const std::vector<std::string>& ids, const BulkJudge& judge,
                                const BulkMark& mark) override {
    BulkOutcome outcome;
    std::optional<std::string> missing;
    Status saved = store_.Modify([&](auto& edit) {
      // Every verdict first, against the records as they are: a Missing one
      // leaves the edit untouched, so nothing is saved.
      std::unordered_map<std::string_view, size_t> at;
      for (size_t k = edit.Entries().size(); k-- > 0;) at[edit.Entries()[k]->record.id] = k;
      struct Verdict {
        BulkStep step;
        std::optional<size_t> at;
      };
      std::vector<Verdict> verdicts;
      verdicts.reserve(ids.size());
      for (const auto& id : ids) {
        auto found = at.find(id);
        const std::optional<size_t> k = found == at.end() ? std::nullopt : std::optional<size_t>(found->second);
        BulkStep step = judge(id, k ? &edit.Entries()[*k]->record : nullptr);
        if (step.kind == BulkStep::Kind::Missing) {
          missing = id;
          return;
        }
        verdicts.push_back({std::move(step), k});
      }
      // Replacements keep every position, removals go from the last position
      // back, and records stored again are appended: no position moves
      // before it is used.
      std::vector<size_t> removals;
      for (size_t v = 0; v < verdicts.size(); ++v) {
        auto& [step, k] = verdicts[v];
        if (step.kind == BulkStep::Kind::Put && k) {
          std::optional<HistoryEntry> note = ChangedEntry(edit.Entries()[*k]->record, step.record);
          if (!note) {
            outcome.kept.push_back(ids[v]);
            continue;
          }
          edit.Replace(*k, std::move(step.record));
          edit.Note(std::move(*note));
          ++outcome.done;
        } else if (step.kind == BulkStep::Kind::Remove && k) {
          removals.push_back(*k);
        } else if (step.kind != BulkStep::Kind::Put) {
          outcome.kept.push_back(ids[v]);
        }
      }
      std::sort(removals.begin(), removals.end(), std::greater<>());
      for (size_t k : removals) {
        edit.Note(DeletedEntry(edit.Entries()[k]->record));
        edit.Erase(k);
        ++outcome.done;
      }
      for (auto& [step, k] : verdicts) {
        if (step.kind != BulkStep::Kind::Put || k) continue;
        const Stored<Customer> stored = edit.Append(std::move(step.record));
        json::Writer from;
        from.String(step.restoredFrom);
        edit.Note(NewHistoryEntry("restore", HistoryRecordType<Customer>(), stored->record.id,
                                  RecordChanges(stored->record, "\"from\":" + from.Take())));
        ++outcome.done;
      }
      // Noted even when no record changed: the action is on record all the same.
      edit.Note(mark(outcome));
    });
    if (!saved) return saved.error();
    if (missing) return Error{"Customer \"" + *missing + "\" not found", ErrorKind::NotFound};
    return outcome;
  }

  BatchImport ImportAtOnce(const std::vector<Customer>& candidates) override {
    BatchImport batch;
    std::string lastId;
    Status saved = store_.Modify([&](auto& edit) {
      batch.judged = true;
      DuplicateRule rule = StoredRule(edit.Entries(), candidates.size());
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (rule.Judge(candidates[i].description, i).duplicate) {
          ++batch.counts.duplicates;
        } else {
          lastId = edit.Append(candidates[i])->record.id;
          ++batch.counts.imported;
        }
      }
      if (batch.counts.imported > 0) edit.Note(ImportEntry(batch.counts.imported, batch.counts.duplicates, lastId));
    });
    batch.saved = batch.judged && saved.ok();
    return batch;
  }

 private:
  // The duplicate rule over the stored descriptions, with room for `more`.
  template <class Entries>
  static DuplicateRule StoredRule(const Entries& entries, size_t more) {
    DuplicateRule rule;
    rule.Reserve(entries.size() + more);
    for (const auto& e : entries) rule.AddStored(e->record.description);
    return rule;
  }
};

class followUpStorage final : public FileStore<FollowUpStorage> {
 public:
  using FileStore::FileStore;

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    // One "now" for the whole list, taken after the file is read.
    std::optional<Timestamp> now;
    return store_.Select([&now](const FollowUp& f) {
      if (!now) now = Timestamp::Now();
      // A follow-up already done needs no reminder, whatever its flag says.
      return !f.notificationSent && !f.Completed() && f.followUpTime < *now;
    });
  }

  Status MarkNotificationSent(const std::string& id) override {
    return store_.ChangeFirst(id, [](FollowUp& f) { f.notificationSent = true; });
  }
};

}  // namespace

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath, std::shared_ptr<ChangeLog> log) {
  return std::make_shared<customerStorage>(filePath, std::move(log));
}

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath, std::shared_ptr<ChangeLog> log) {
  return std::make_shared<followUpStorage>(filePath, std::move(log));
}

}  // namespace crm::storage
