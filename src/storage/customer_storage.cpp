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
  static Status Read(const boost::json::value& v, Customer& c) { return models::ReadCustomer(v, c); }
};

std::string generateUUID() { return GenerateRecordId(); }

class customerStorage final : public CustomerStorage {
 public:
  explicit customerStorage(std::string filePath) : store_(std::move(filePath)) {}

  Result<std::vector<Customer>> LoadCustomers() override { return store_.Load(); }

  Status SaveCustomers(const std::vector<Customer>& customers) override {
    return store_.Save(customers);
  }

  Status CreateCustomer(Customer customer) override {
    std::unique_lock lock(store_.Mutex());
    if (customer.ID.empty()) customer.ID = generateUUID();
    if (customer.CreatedAt.IsZero()) customer.CreatedAt = Timestamp::Now();
    auto customers = LoadCustomers();
    if (!customers) return customers.error();
    customers->push_back(std::move(customer));
    return SaveCustomers(*customers);
  }

  Result<bool> CustomerExists(Customer customer) override {
    std::shared_lock lock(store_.Mutex());
    auto customers = LoadCustomers();
    if (!customers) return customers.error();
    for (const auto& c : *customers) {
      if (c.Description == customer.Description) return true;
    }
    return false;
  }

  Status DeleteCustomer(const std::string& id) override {
    std::unique_lock lock(store_.Mutex());
    auto customers = LoadCustomers();
    if (!customers) return customers.error();
    for (auto it = customers->begin(); it != customers->end(); ++it) {
      if (it->ID == id) {
        customers->erase(it);
        return SaveCustomers(*customers);
      }
    }
    return {};
  }

  Result<std::vector<Customer>> GetAllCustomers() override {
    std::shared_lock lock(store_.Mutex());
    auto customers = LoadCustomers();
    if (!customers) return customers.error();
    ExchangeSort(*customers, [](const Customer& c) { return c.CreatedAt; });
    return customers;
  }

  Result<std::optional<Customer>> GetCustomerByID(const std::string& id) override {
    std::shared_lock lock(store_.Mutex());
    auto customers = LoadCustomers();
    if (!customers) return customers.error();
    for (auto& c : *customers) {
      if (c.ID == id) return std::optional<Customer>(std::move(c));
    }
    return std::optional<Customer>();
  }

  Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& u) override {
    std::unique_lock lock(store_.Mutex());
    auto customers = LoadCustomers();
    if (!customers) return customers.error();
    for (auto& c : *customers) {
      if (c.ID != id) continue;
      const std::pair<const std::optional<std::string>*, std::string*> fields[] = {
          {&u.CustomerName, &c.CustomerName}, {&u.IntendedProduct, &c.IntendedProduct},
          {&u.Version, &c.Version},           {&u.Description, &c.Description},
          {&u.Solution, &c.Solution},         {&u.Type, &c.Type},
          {&u.Module, &c.Module},             {&u.StatusProgress, &c.StatusProgress},
          {&u.Reporter, &c.Reporter}};
      for (const auto& [from, to] : fields) {
        if (from->has_value()) *to = **from;
      }
      return SaveCustomers(*customers);
    }
    return {};
  }

  ImportOutcome ImportCustomers(std::vector<Customer> candidates) override {
    {
      std::unique_lock lock(store_.Mutex());
      auto customers = LoadCustomers();
      if (!customers) return {{}, ImportFailure::CheckingDuplicate};
      std::unordered_set<std::string> descriptions;
      descriptions.reserve(customers->size() + candidates.size());
      for (const auto& c : *customers) descriptions.insert(c.Description);

      ImportOutcome outcome;
      const size_t before = customers->size();
      for (auto& candidate : candidates) {
        if (candidate.CreatedAt.IsZero()) candidate.CreatedAt = Timestamp::Now();
        if (!descriptions.insert(candidate.Description).second) {
          ++outcome.counts.duplicates;
          continue;
        }
        Customer stored = candidate;
        if (stored.ID.empty()) stored.ID = generateUUID();
        customers->push_back(std::move(stored));
        ++outcome.counts.imported;
      }
      if (customers->size() == before) return outcome;  // nothing new: no rewrite
      if (SaveCustomers(*customers)) return outcome;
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
  JsonFileStore<Customer, CustomerTraits> store_;
};

}  // namespace

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath) {
  return std::make_shared<customerStorage>(filePath);
}

}  // namespace crm::storage
