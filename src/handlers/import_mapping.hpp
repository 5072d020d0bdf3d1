#pragma once
// Which field each column of an upload fills: the mapping a person confirms
// on the import page, the one proposed from the file's header row, and
// today's fixed column order for an upload sent without one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/customer.hpp"
#include "storage/import_plan.hpp"
#include "util/result.hpp"

namespace crm::handlers {

// What one column fills: nothing, a field of kCustomerFields the import
// reads (`field` its position), or the identifier (our own export's column,
// for match=id).
struct ColumnTarget {
  enum class Kind { Ignore, Field, Id };
  Kind kind = Kind::Ignore;
  size_t field = 0;
};

// One target a column (by its position); columns past the end are ignored.
using ColumnMapping = std::vector<ColumnTarget>;

// The name a mapping gives a target: the field's key, "id" or "ignore".
std::string_view TargetKey(const ColumnTarget& target);

// Today's order: each column to the imported field the field table gives
// that column.
ColumnMapping FixedColumnMapping();

// The proposal for a header row, one target a cell: the cell read as a
// field's label in either language (an export's "客户名称/Customer name"
// too), its key, or a common name other tools give it; each field goes to
// its first column only, unknown titles are ignored. A header with no known
// title at all gets the fixed order.
ColumnMapping ProposeMapping(const std::vector<std::string>& header);

// A client's mapping: a JSON object of column index ("0", "1", ...) to a
// target's name; columns it does not name are ignored. Fails (invalidMapping)
// on anything else, an unknown name, or two columns filling one target.
Result<ColumnMapping> ReadMapping(std::string_view json);

// The row's cells (moved out) in the fields the mapping names.
storage::ImportRow RowFromCells(std::vector<std::string>& cells, const ColumnMapping& mapping);

}  // namespace crm::handlers
