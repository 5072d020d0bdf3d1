#pragma once
// A strict CSV (RFC 4180) reader:
// - the separator is ","; a record ends at a line feed, and a carriage return
//   right before a line feed is dropped, inside quoted fields too (a lone
//   carriage return is an ordinary character);
// - a field may be enclosed in double quotes, inside which "" stands for one
//   quote and separators and line breaks belong to the field;
// - quotes are strict: a quote inside an unquoted field, a quote inside a
//   quoted field not followed by a separator or a line end, or a quoted field
//   that never closes is an error;
// - leading spaces are kept; there are no comment lines; empty lines give no record;
// - the first record fixes the number of fields, and a later record with
//   another number is an error;
// - no byte-order mark is removed and no character set converted: the bytes
//   are the texts (see charset.hpp for that step).
// Any error anywhere fails the whole text, so no partial result is returned.
#include <cstddef>
#include <string_view>
#include <vector>

#include "formats/row.hpp"
#include "util/result.hpp"

namespace crm::formats {

struct CsvLimits {
  size_t maxFields = 8u << 20;  // fields in all records together
};

Result<std::vector<Row>> ParseCsv(std::string_view text, const CsvLimits& limits = {});

}  // namespace crm::formats
