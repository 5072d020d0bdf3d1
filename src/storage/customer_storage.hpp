#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "models/customer.hpp"
#include "storage/choices.hpp"
#include "storage/duplicate_rule.hpp"
#include "storage/list_query.hpp"
#include "storage/record_page.hpp"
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

using StoredCustomer = Stored<models::Customer>;

// The customer records. Identifiers are compared byte for byte and act on
// the first record, in file order, that carries them; an identifier that
// matches nothing is no error and changes nothing.
class CustomerStorage {
 public:
  virtual ~CustomerStorage() = default;
  // Succeeds when the store can be read right now (for health checks).
  virtual Status Ping() {
    auto page = ListCustomers(ListQuery::ForPage(1, 1));
    if (!page) return page.error();
    return {};
  }
  // Stores the record (an empty identifier gets a fresh one, an unset
  // creation time the current time) and returns it as stored.
  virtual Result<StoredCustomer> CreateCustomer(models::Customer customer) = 0;
  virtual Status DeleteCustomer(const std::string& id) = 0;
  // One page of the records the query selects; a plain query lists them all, newest CreatedAt first.
  virtual Result<Page<models::Customer>> ListCustomers(const ListQuery& query) = 0;
  // Calls `visit` on every record the query selects, in its order (its page
  // ignored), until a call fails.
  virtual Status EachCustomer(const ListQuery& query, const std::function<Status(const models::Customer&)>& visit) = 0;
  // The record, or nullptr.
  virtual Result<StoredCustomer> GetCustomerByID(const std::string& id) = 0;
  virtual Status UpdateCustomer(const std::string& id, const models::UpdateCustomerRequest& updates) = 0;
  // The distinct non-empty customer names, in list order.
  virtual Result<std::vector<std::string>> CustomerNames() = 0;

  // Imports candidates in order with the outcome of testing and creating them
  // one at a time (a candidate whose description is stored, or was accepted
  // earlier in the same batch, is a duplicate; CreatedAt is taken per row),
  // at the cost of one load and one save. When that save fails, the rows are
  // tested and created one by one, so the rows before a failing one stay saved.
  virtual ImportOutcome ImportCustomers(std::vector<models::Customer> candidates) = 0;

  // What ImportCustomers would do with each candidate, from one state of the
  // store, saving nothing. The default reads every record through EachCustomer.
  virtual Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<models::Customer>& candidates);

  // The values stored in these text fields (positions in kCustomerFields),
  // ranked as choices (choices.hpp), at most `limit` of each. The default
  // counts them through EachCustomer on every call.
  virtual Result<ChoiceLists> CustomerChoices(std::span<const size_t> fields, size_t limit);
};

std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath);

}  // namespace crm::storage
