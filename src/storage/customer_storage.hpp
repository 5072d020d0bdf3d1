#pragma once
// The customer records: the operations of every record store
// (record_store.hpp) and what only customers do, the bulk import with its
// duplicate rule and the list of customer names. The names the handlers
// call (CreateCustomer, ListCustomers, ...) stand here for the generic ones.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "models/customer.hpp"
#include "storage/duplicate_rule.hpp"
#include "storage/history.hpp"
#include "storage/record_store.hpp"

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

// ---- Bulk actions: what to do with each customer a bulk action names,
// decided against the customer as stored when the action runs.
struct BulkStep {
  enum class Kind {
    Keep,     // leave it as it is (counted as kept)
    Missing,  // the action names a customer that is not there: the whole action fails
    Put,      // store `record` in its place, or anew when there is none
    Remove,   // delete it
  };
  Kind kind = Kind::Keep;
  models::Customer record;
  // Put where no customer is stored: the history entry of its deletion
  // (noted as a restore from it).
  std::string restoredFrom;
};
// What the action does with the customer under `id` (nullptr: none is stored).
using BulkJudge = std::function<BulkStep(const std::string& id, const models::Customer* stored)>;

struct BulkOutcome {
  int64_t done = 0;               // customers changed, deleted or stored again
  std::vector<std::string> kept;  // those left as they were, in the action's order
};
// The action's own history entry, made once its outcome is known.
using BulkMark = std::function<HistoryEntry(const BulkOutcome&)>;

class CustomerStorage : public RecordStore<models::Customer> {
 public:
  // What one all-or-nothing save of an import did.
  struct BatchImport {
    bool judged = false;  // the store was read and the candidates judged
    bool saved = false;   // and every accepted candidate saved
    ImportCounts counts;
  };

  // Imports candidates in order with the outcome of testing and creating them
  // one at a time (a candidate whose description is stored, or was accepted
  // earlier in the same batch, is a duplicate; CreatedAt is taken per row),
  // in one save through ImportAtOnce. When that save fails, the rows are
  // tested and created one by one, so the rows before a failing one stay saved.
  ImportOutcome ImportCustomers(std::vector<models::Customer> candidates);

  // Judges the candidates (identifiers and creation times set) against one
  // state of the store and saves those accepted, all of them or none.
  virtual BatchImport ImportAtOnce(const std::vector<models::Customer>& candidates) = 0;

  // What ImportCustomers would do with each candidate, from one state of the
  // store, saving nothing. The default reads every record through Each.
  virtual Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<models::Customer>& candidates);

  // Judges the customer under each identifier (distinct ones) and does what
  // the judge decides, all of it or nothing, in one durable step with the
  // entries of its changes and the action's own entry (the mark). A Missing
  // verdict fails the action with a NotFound error naming the identifier,
  // changing nothing. A Put that changes nothing counts as kept.
  virtual Result<BulkOutcome> ApplyBulk(const std::vector<std::string>& ids, const BulkJudge& judge,
                                        const BulkMark& mark) = 0;

  // The distinct non-empty customer names, in list order.
  virtual Result<std::vector<std::string>> CustomerNames() = 0;

  // ---- The generic operations under the names the handlers use.
  Result<StoredCustomer> CreateCustomer(models::Customer customer) { return Create(std::move(customer)); }
  Result<StoredCustomer> GetCustomerByID(const std::string& id) { return Get(id); }
  Status UpdateCustomer(const std::string& id, const Update& update) { return Change(id, update); }
  Status DeleteCustomer(const std::string& id) { return Delete(id); }
  Result<Page<models::Customer>> ListCustomers(const ListQuery& query) { return List(query); }
  Status EachCustomer(const ListQuery& query, const Visit& visit) { return Each(query, visit); }
  Result<ChoiceLists> CustomerChoices(std::span<const size_t> fields, size_t limit) { return Choices(fields, limit); }
};

}  // namespace crm::storage
