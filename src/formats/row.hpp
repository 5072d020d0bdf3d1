#pragma once
// One row of a spreadsheet or one CSV record: cell texts by position from 0.
#include <cstddef>
#include <string>
#include <vector>

namespace crm::formats {

using Row = std::vector<std::string>;

// What rows cost in memory, estimated the same way for every reader that
// bounds them: a text longer than the string's own buffer takes a heap block
// (its bytes, the terminator and the allocator's header, in 16-byte steps),
// a cell costs its string, a row its vector and its cells' block header.
inline constexpr size_t kShortTextBytes = 15;
inline constexpr size_t kCellCost = sizeof(std::string);
inline constexpr size_t kRowCost = sizeof(Row) + 16;

constexpr size_t TextCost(size_t size) { return size <= kShortTextBytes ? 0 : (size + 1 + 8 + 15) / 16 * 16; }

}  // namespace crm::formats
