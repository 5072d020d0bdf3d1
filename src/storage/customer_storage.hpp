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
#include "storage/import_plan.hpp"
#include "storage/record_store.hpp"
#include "util/amount.hpp"

namespace crm::storage {

// The outcome of a bulk import: how many candidates were saved and how many
// were skipped because their key (the description, unless the import chose
// another MatchRule) was already stored.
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

// The customers of one status (statusProgress, exactly) in a selection: how
// many, and the sum of their deal amounts in cents (an amount that does not
// read as one counts as none).
struct StatusTally {
  std::string status;
  int64_t count = 0;
  CentsSum cents = 0;
};

class CustomerStorage : public RecordStore<models::Customer> {
 public:
  // What one all-or-nothing save of an import did.
  struct BatchImport {
    bool judged = false;  // the store was read and the candidates judged
    bool saved = false;   // and every accepted candidate saved
    ImportCounts counts;
  };

  // Imports candidates in order with the outcome of testing and creating them
  // one at a time (a candidate whose key under `match` is stored, or was
  // accepted earlier in the same batch, is a duplicate; CreatedAt is taken
  // per row), in one save through ImportAtOnce. When that save fails, the
  // rows are tested and created one by one, so the rows before a failing one
  // stay saved.
  ImportOutcome ImportCustomers(std::vector<models::Customer> candidates, MatchRule match = MatchRule::Description);

  // Judges the candidates (identifiers and creation times set) against one
  // state of the store and saves those accepted, all of them or none.
  virtual BatchImport ImportAtOnce(const std::vector<models::Customer>& candidates, MatchRule match) = 0;

  // What ImportCustomers would do with each candidate, from one state of the
  // store, saving nothing. The default reads every record through Each.
  virtual Result<std::vector<ImportVerdict>> JudgeImport(const std::vector<models::Customer>& candidates,
                                                         MatchRule match = MatchRule::Description);

  // ---- The recorded import: rows read through a mapping, matched by any
  // rule, skipped or updating what they match (import_plan.hpp).

  // The plan for the rows against the customers stored now; saves nothing.
  Result<ImportPlan> PlanImportNow(const std::vector<ImportRow>& rows, MatchRule match, ImportMode mode);
  // Plans the rows and saves the plan in one batch (ApplyBatch: one durable
  // step), `note` (given the plan's tally) its own entry before those of
  // its creates and changes. A customer the plan changes that is deleted
  // before the save makes it plan again.
  Result<ImportPlan> ImportPlanned(const std::vector<ImportRow>& rows, MatchRule match, ImportMode mode,
                                   const std::function<HistoryEntry(const ImportTally&)>& note);

  // The distinct non-empty customer names, in list order.
  virtual Result<std::vector<std::string>> CustomerNames() = 0;

  // ---- The pipeline (handlers/pipeline_handler.hpp).
  // Each status the query's selection holds once (the empty status among
  // them), in no particular order. The default walks the selection through Each.
  virtual Result<std::vector<StatusTally>> TallyByStatus(const ListQuery& query);
  // The first `n` customers in list order of each of these statuses, then
  // of all the other statuses together (one more list, the last), from the
  // query's selection. `others` names those other statuses (as TallyByStatus
  // found them), so a store can look each up rather than scan for them. The
  // default walks the selection through Each.
  virtual Result<std::vector<std::vector<StoredCustomer>>> FirstByStatus(const ListQuery& query,
                                                                         const std::vector<std::string>& statuses,
                                                                         const std::vector<std::string>& others,
                                                                         size_t n);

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
