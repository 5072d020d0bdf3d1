// The customer and follow-up stores on their data files: the generic
// operations come from FileStore; here is only what each record type adds.
#include "metrics/metrics.hpp"
#include "storage/files/file_stores.hpp"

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

  // Straight over one state of the file: the whole list in file order (the
  // order does not matter to a count), a selection through its kept positions.
  Result<std::vector<StatusTally>> TallyByStatus(const ListQuery& query) override {
    return store_.Inspect([&](const auto& s) {
      std::unordered_map<std::string_view, StatusTally> by;
      const auto add = [&](const Customer& c) {
        auto [it, fresh] = by.try_emplace(c.statusProgress);
        if (fresh) it->second.status = c.statusProgress;
        ++it->second.count;
        if (c.dealAmount) it->second.cents += AmountCents(*c.dealAmount).value_or(0);
      };
      if (query.Plain()) {
        for (const auto& e : s.Entries()) add(e->record);
      } else {
        const auto positions = s.Ordered(query);
        for (size_t k : *positions) add(s.Entries()[k]->record);
      }
      std::vector<StatusTally> out;
      out.reserve(by.size());
      for (auto& [status, tally] : by) out.push_back(std::move(tally));
      return out;
    });
  }

  // The selection's positions in list order, each column's first n taken as
  // they come (the stored records themselves, no copies).
  Result<std::vector<std::vector<StoredCustomer>>> FirstByStatus(const ListQuery& query,
                                                                 const std::vector<std::string>& statuses,
                                                                 const std::vector<std::string>&,
                                                                 size_t n) override {
    return store_.Inspect([&](const auto& s) {
      std::vector<std::vector<StoredCustomer>> out(statuses.size() + 1);
      std::unordered_map<std::string_view, size_t> column;
      for (size_t i = 0; i < statuses.size(); ++i) column.try_emplace(statuses[i], i);
      size_t full = 0;
      const auto positions = s.Ordered(query);
      for (size_t k : *positions) {
        const StoredCustomer& e = s.Entries()[k];
        auto it = column.find(e->record.statusProgress);
        auto& cards = out[it == column.end() ? statuses.size() : it->second];
        if (cards.size() >= n) continue;
        cards.push_back(e);
        if (cards.size() == n && ++full == out.size()) break;
      }
      return out;
    });
  }

  Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<Customer>& candidates, MatchRule match) override {
    // The state stays alive while it is judged against: its texts need no copies.
    return store_.Inspect([&](const auto& s) {
      DuplicateRule rule = StoredRule(s.Entries(), candidates.size(), match);
      return rule.JudgeAll(candidates);
    });
  }

  BatchImport ImportAtOnce(const std::vector<Customer>& candidates, MatchRule match) override {
    metrics::StoreTimer timer(metrics::StoreOp::Import, metrics::Backend::Files);
    BatchImport batch;
    std::string lastId;
    Status saved = store_.Modify([&](auto& edit) {
      batch.judged = true;
      DuplicateRule rule = StoredRule(edit.Entries(), candidates.size(), match);
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (rule.Judge(candidates[i], i).duplicate) {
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
  // The duplicate rule over the stored customers, with room for `more`.
  template <class Entries>
  static DuplicateRule StoredRule(const Entries& entries, size_t more, MatchRule match) {
    DuplicateRule rule(match);
    rule.Reserve(entries.size() + more);
    for (const auto& e : entries) rule.AddStored(e->record);
    return rule;
  }
};

class followUpStorage final : public FileStore<FollowUpStorage> {
 public:
  using FileStore::FileStore;

  Result<std::vector<FollowUp>> GetPendingNotifications() override {
    metrics::StoreTimer timer(metrics::StoreOp::Pending, metrics::Backend::Files);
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

class ViewFileStore final : public FileStore<ViewStorage> {
 public:
  using FileStore::FileStore;
};

}  // namespace

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath, std::shared_ptr<ChangeLog> log) {
  return std::make_shared<customerStorage>(filePath, std::move(log));
}

std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath, std::shared_ptr<ChangeLog> log) {
  return std::make_shared<followUpStorage>(filePath, std::move(log));
}

std::shared_ptr<ViewStorage> NewViewStorage(const std::string& filePath) {
  return std::make_shared<ViewFileStore>(filePath);
}

}  // namespace crm::storage
