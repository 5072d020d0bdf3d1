#include "storage/customer_storage.hpp"

#include <unordered_set>

#include "storage/json_file_store.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace {

using models::Customer;

struct CustomerTraits {
  static void Write(json::Writer& w, const Customer& c) { models::WriteCustomer(w, c); }
  static std::span<const std::string_view> Keys() { return models::CustomerKeys(); }
  static Status SetField(Customer& r, size_t i, const json::FieldValue& v) { return models::SetCustomerField(r, i, v); }
  static Timestamp SortKey(const Customer& c) { return c.createdAt; }
  static constexpr const auto& Fields() { return models::kCustomerFields; }
  static constexpr size_t kNameField = models::FieldPosition(models::kCustomerFields, "customerName");
};

using Store = JsonFileStore<Customer, CustomerTraits>;
using Edit = Store::Edit;

std::string generateUUID() { return GenerateRecordId(); }

std::vector<ImportVerdict> Judge(DuplicateRule& rule, const std::vector<Customer>& candidates) {
  std::vector<ImportVerdict> verdicts;
  verdicts.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) verdicts.push_back(rule.Judge(candidates[i].description, i));
  return verdicts;
}

class customerStorage final : public CustomerStorage {
 public:
  explicit customerStorage(std::string filePath) : store_(std::move(filePath)) {}

  Result<StoredCustomer> CreateCustomer(Customer customer) override {
    return store_.Append(std::move(customer), generateUUID);
  }

  Status DeleteCustomer(const std::string& id) override { return store_.RemoveFirst(id); }

  Result<Page<Customer>> ListCustomers(const ListQuery& query) override { return store_.List(query); }

  Status EachCustomer(const ListQuery& query, const std::function<Status(const Customer&)>& visit) override {
    auto all = store_.SelectAll(query);
    if (!all) return all.error();
    // The records stay alive through their shared entries: no lock is held while visiting.
    for (const auto& e : *all) {
      if (Status s = visit(e->record); !s) return s;
    }
    return {};
  }

  Result<StoredCustomer> GetCustomerByID(const std::string& id) override { return store_.FindFirst(id); }

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& u) override {
    return store_.ChangeFirst(id, [&u](Customer& c) { models::ApplyCustomerUpdate(c, u); });
  }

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
      DuplicateRule rule;
      rule.Reserve(s.Entries().size() + candidates.size());
      for (const auto& e : s.Entries()) rule.AddStored(e->record.description);
      return Judge(rule, candidates);
    });
  }

  Result<ChoiceLists> CustomerChoices(std::span<const size_t> fields, size_t limit) override {
    return store_.Choices(fields, limit);
  }

  ImportOutcome ImportCustomers(std::vector<Customer> candidates) override {
    ImportOutcome outcome;
    bool decided = false;
    Status saved = store_.Modify([&](Edit& edit) {
      decided = true;
      DuplicateRule rule;
      rule.Reserve(edit.Entries().size() + candidates.size());
      for (const auto& e : edit.Entries()) rule.AddStored(e->record.description);
      for (size_t i = 0; i < candidates.size(); ++i) {
        Customer& candidate = candidates[i];
        if (candidate.createdAt.IsZero()) candidate.createdAt = Timestamp::Now();
        if (rule.Judge(candidate.description, i).duplicate) {
          ++outcome.counts.duplicates;
          continue;
        }
        Customer stored = candidate;
        if (stored.id.empty()) stored.id = generateUUID();
        edit.Append(std::move(stored));
        ++outcome.counts.imported;
      }
    });
    if (!decided) return {{}, ImportFailure::CheckingDuplicate};
    if (saved) return outcome;

    // The single save failed: go row by row on the unchanged file so that the
    // rows before a failing one stay saved, exactly as separate creates would.
    outcome = {};
    for (auto& candidate : candidates) {
      auto exists = DescriptionStored(candidate.description);
      if (!exists) {
        outcome.failure = ImportFailure::CheckingDuplicate;
        return outcome;
      }
      if (*exists) {
        ++outcome.counts.duplicates;
        continue;
      }
      if (!store_.Append(candidate, generateUUID)) {
        outcome.failure = ImportFailure::Saving;
        return outcome;
      }
      ++outcome.counts.imported;
    }
    return outcome;
  }

 private:
  Result<bool> DescriptionStored(const std::string& description) const {
    return store_.Inspect([&](const auto& s) {
      for (const auto& e : s.Entries()) {
        if (e->record.description == description) return true;
      }
      return false;
    });
  }

  Store store_;
};

}  // namespace

Result<std::vector<ImportVerdict>> CustomerStorage::JudgeImport(const std::vector<Customer>& candidates) {
  std::vector<std::string> stored;
  Status listed = EachCustomer(ListQuery{}, [&](const Customer& c) -> Status {
    stored.push_back(c.description);
    return {};
  });
  if (!listed) return listed.error();
  DuplicateRule rule;
  rule.Reserve(stored.size() + candidates.size());
  for (const auto& d : stored) rule.AddStored(d);
  return Judge(rule, candidates);
}

Result<ChoiceLists> CustomerStorage::CustomerChoices(std::span<const size_t> fields, size_t limit) {
  FieldChoiceCount<Customer, decltype(models::kCustomerFields)> count(models::kCustomerFields, fields);
  Status listed = EachCustomer(ListQuery{}, [&](const Customer& c) -> Status {
    count.Add(c);
    return {};
  });
  if (!listed) return listed.error();
  return count.Ranked(limit);
}

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath) {
  return std::make_shared<customerStorage>(filePath);
}

}  // namespace crm::storage
