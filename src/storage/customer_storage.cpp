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
};

using Store = JsonFileStore<Customer, CustomerTraits>;
using Edit = Store::Edit;

std::string generateUUID() { return GenerateRecordId(); }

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

  ImportOutcome ImportCustomers(std::vector<Customer> candidates) override {
    ImportOutcome outcome;
    bool decided = false;
    Status saved = store_.Modify([&](Edit& edit) {
      decided = true;
      std::unordered_set<std::string_view> descriptions;
      descriptions.reserve(edit.Entries().size() + candidates.size());
      for (const auto& e : edit.Entries()) descriptions.insert(e->record.description);
      for (auto& candidate : candidates) {
        if (candidate.createdAt.IsZero()) candidate.createdAt = Timestamp::Now();
        if (descriptions.count(candidate.description) > 0) {
          ++outcome.counts.duplicates;
          continue;
        }
        Customer stored = candidate;
        if (stored.id.empty()) stored.id = generateUUID();
        descriptions.insert(edit.Append(std::move(stored))->record.description);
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

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath) {
  return std::make_shared<customerStorage>(filePath);
}

}  // namespace crm::storage
