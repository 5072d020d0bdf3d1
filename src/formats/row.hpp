#pragma once
// One row of a spreadsheet or one CSV record: cell texts by position from 0.
#include <string>
#include <vector>

namespace crm::formats {

using Row = std::vector<std::string>;

}  // namespace crm::formats
