#pragma once
// What an import does with each row of an upload, worked out against one
// state of the stored customers: create it, update the customer it matches,
// leave that customer as it is (nothing to change), or skip it as a
// duplicate. The same plan answers the preview and is saved by the import,
// as one batch of the customer store (RecordBatch: its creates and changes).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/customer.hpp"
#include "storage/duplicate_rule.hpp"
#include "storage/record_store.hpp"

namespace crm::storage {

// What a row that matches a stored customer does: nothing (skip, the
// default) or fill in that customer's fields from the row (update).
enum class ImportMode { Skip, Update };

// The mode a client names ("skip", "update"); none for another name.
std::optional<ImportMode> ImportModeNamed(std::string_view name);
std::string_view ImportModeName(ImportMode mode);
std::string_view MatchRuleName(MatchRule match);

// One data row as the import read it.
struct ImportRow {
  // The row's texts in their fields; `id` holds the upload's identifier
  // column (our own export's) when one is mapped, else it is empty.
  models::Customer customer;
  // The fields the row fills: positions in kCustomerFields of the columns
  // mapped to a field whose cell is not empty. An update sets these alone.
  std::vector<size_t> given;
};

enum class RowFate { New, Update, Same, Duplicate };

struct RowPlan {
  RowFate fate = RowFate::New;
  std::optional<size_t> earlier;  // Duplicate: the earlier row (position among the rows) it repeats
  std::string storedId;           // Update, Same, Duplicate of a stored customer: that customer
  std::vector<size_t> changed;    // Update: the fields whose value changes, in table order
};

struct ImportTally {
  int64_t imported = 0;    // rows created
  int64_t updated = 0;     // stored customers changed
  int64_t unchanged = 0;   // rows matching a stored customer that already holds their values
  int64_t duplicates = 0;  // rows skipped as duplicates
};

struct ImportPlan {
  std::vector<RowPlan> rows;
  ImportTally tally;
  // The creates (fresh identifiers, creation time now) and the changes; the
  // changes read the rows, which must outlive the batch.
  RecordBatch<models::Customer> batch;
};

// Plans the rows against the stored customers (in storing order): a row
// whose key under `match` a stored customer has is a duplicate (skip) or
// updates that customer's given fields (update); a row whose key an earlier
// row has is a duplicate of that row in either mode.
ImportPlan PlanImport(std::span<const models::Customer* const> stored, const std::vector<ImportRow>& rows,
                      MatchRule match, ImportMode mode);

}  // namespace crm::storage
