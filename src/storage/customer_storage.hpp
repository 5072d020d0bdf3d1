#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/customer.hpp"
#include "storage/json_file_store.hpp"
#include "util/result.hpp"

namespace crm::storage {

// The outcome of a bulk import: how many candidates were saved and how many
// were skipped because their description was already stored.
struct ImportCounts {
  int64_t imported = 0;
  int64_t duplicates = 0;
};

enum class ImportFailure { None, CheckingDuplicate, Saving };

struct ImportOutcome {
  ImportCounts counts;
  ImportFailure failure = ImportFailure::None;
};

class CustomerStorage {
 public:
  virtual ~CustomerStorage() = default;
  virtual Status CreateCustomer(models::Customer customer) = 0;
  virtual Result<bool> CustomerExists(models::Customer customer) = 0;
  virtual Status DeleteCustomer(const std::string& id) = 0;
  // Newest CreatedAt first.
  virtual Result<std::vector<models::Customer>> GetAllCustomers() = 0;
  // The same list as a read-only view, without copying the records.
  virtual Result<RecordList<models::Customer>> ListCustomers() = 0;
  virtual Result<std::optional<models::Customer>> GetCustomerByID(const std::string& id) = 0;
  virtual Result<std::vector<models::Customer>> LoadCustomers() = 0;
  virtual Status SaveCustomers(const std::vector<models::Customer>& customers) = 0;
  virtual Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& updates) = 0;

  // Imports candidates in order with the outcome of testing and creating them
  // one at a time (a candidate whose description is stored, or was accepted
  // earlier in the same batch, is a duplicate; CreatedAt is taken per row),
  // at the cost of one load and one save.
  virtual ImportOutcome ImportCustomers(std::vector<models::Customer> candidates) = 0;
};

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath);

}  // namespace crm::storage
