#include "storage/customer_storage.hpp"

#include <mutex>
#include <unordered_set>

#include "storage/exchange_sort.hpp"
#include "storage/json_file_store.hpp"
#include "util/ids.hpp"

namespace crm::storage {
namespace {

using models::Customer;

struct CustomerTraits {
  static void Write(json::Writer& w, const Customer& c) { models::WriteCustomer(w, c); }
  static std::span<const std::string_view> Keys() { return models::CustomerKeys(); }
  static Status SetField(Customer& r, size_t i, const json::FieldValue& v) { return models::SetCustomerField(r, i, v); }
  static Timestamp SortKey(const Customer& c) { return c.CreatedAt; }
};

using Store = JsonFileStore<Customer, CustomerTraits>;

std::string generateUUID() { return GenerateRecordId(); }

class customerStorage final : public CustomerStorage {
 public:
  explicit customerStorage(std::string filePath) : store_(std::move(filePath)) {}

  Result<std::vector<Customer>> LoadCustomers() override { return store_.Load(); }

  Status SaveCustomers(const std::vector<Customer>& customers) override {
    return store_.Save(customers);
  }

  Status CreateCustomer(Customer customer) override {
    return store_.Append(std::move(customer), generateUUID);
  }

  Result<bool> CustomerExists(Customer customer) override {
    std::shared_lock lock(store_.Mutex());
    auto current = store_.Current();
    if (!current) return current.error();
    for (const auto& e : (*current)->Entries()) {
      if (e->record.Description == customer.Description) return true;
    }
    return false;
  }

  Status DeleteCustomer(const std::string& id) override { return store_.RemoveFirst(id); }

  Result<std::vector<Customer>> GetAllCustomers() override { return store_.ListCopies(); }

  Result<RecordList<Customer>> ListCustomers() override { return store_.List(); }

  Result<std::optional<Customer>> GetCustomerByID(const std::string& id) override {
    return store_.FindFirst(id);
  }

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& u) override {
    return store_.ChangeFirst(id, [&u](Customer& c) {
      const std::pair<const std::optional<std::string>*, std::string*> fields[] = {
          {&u.CustomerName, &c.CustomerName}, {&u.IntendedProduct, &c.IntendedProduct},
          {&u.Version, &c.Version},           {&u.Description, &c.Description},
          {&u.Solution, &c.Solution},         {&u.Type, &c.Type},
          {&u.Module, &c.Module},             {&u.StatusProgress, &c.StatusProgress},
          {&u.Reporter, &c.Reporter}};
      for (const auto& [from, to] : fields) {
        if (from->has_value()) *to = **from;
      }
    });
  }

  ImportOutcome ImportCustomers(std::vector<Customer> candidates) override {
    {
      std::unique_lock lock(store_.Mutex());
      auto current = store_.Current();
      if (!current) return {{}, ImportFailure::CheckingDuplicate};
      auto entries = (*current)->Entries();
      std::unordered_set<std::string_view> descriptions;
      descriptions.reserve(entries.size() + candidates.size());
      for (const auto& e : entries) descriptions.insert(e->record.Description);

      ImportOutcome outcome;
      const size_t before = entries.size();
      for (auto& candidate : candidates) {
        if (candidate.CreatedAt.IsZero()) candidate.CreatedAt = Timestamp::Now();
        if (descriptions.count(candidate.Description) > 0) {
          ++outcome.counts.duplicates;
          continue;
        }
        Customer stored = candidate;
        if (stored.ID.empty()) stored.ID = generateUUID();
        entries.push_back(Store::MakeEntry(std::move(stored)));
        descriptions.insert(entries.back()->record.Description);
        ++outcome.counts.imported;
      }
      if (entries.size() == before) return outcome;  // nothing new: no rewrite
      if (store_.Commit(std::move(entries))) return outcome;
    }
    // The single save failed: go row by row on the unchanged file so that the
    // rows before a failing one stay saved, exactly as separate creates would.
    ImportOutcome outcome;
    for (auto& candidate : candidates) {
      auto exists = CustomerExists(candidate);
      if (!exists) {
        outcome.failure = ImportFailure::CheckingDuplicate;
        return outcome;
      }
      if (*exists) {
        ++outcome.counts.duplicates;
        continue;
      }
      if (!CreateCustomer(candidate)) {
        outcome.failure = ImportFailure::Saving;
        return outcome;
      }
      ++outcome.counts.imported;
    }
    return outcome;
  }

 private:
  Store store_;
};

}  // namespace

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath) {
  return std::make_shared<customerStorage>(filePath);
}

}  // namespace crm::storage
