#pragma once
// A workbook of one sheet written row by row in constant memory
// (libxlsxwriter). Cells are texts, or dates and times written as real
// dates (a number in a date-time format, which a spreadsheet sorts and
// filters as dates). Text cells are never evaluated as formulas when the
// file is opened, whatever they begin with. The first row can be a header:
// frozen in place, with a filter on each column, and every column as wide
// as its longest text (within bounds).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace crm::formats {

// A cell: a date and time when `dateTime` is set (a serial of the 1900 date
// system, see ExcelDateTime), the text otherwise (empty: no cell).
struct XlsxCell {
  std::string_view text;
  std::optional<double> dateTime;
};

// The serial a sheet stores for a wall-clock time given as seconds (and
// nanoseconds) since 1970-01-01T00:00 of that clock: days since 1899-12-30
// with the time of day as the fraction. None before 1900-03-01 (where the
// 1900 system's phantom leap day makes serials ambiguous) and after
// 9999-12-31, which a sheet cannot show as dates.
std::optional<double> ExcelDateTime(int64_t localSeconds, int32_t nanos = 0);

class XlsxTextWriter {
 public:
  // Writes to `path` when closed; `tmpDir` holds the library's own
  // temporary files meanwhile. With `headerRow`, the first row added is the
  // sheet's header (frozen, filtered, columns sized to the texts).
  XlsxTextWriter(const std::string& path, const std::string& sheetName, const std::string& tmpDir,
                 bool headerRow = false);
  ~XlsxTextWriter();
  XlsxTextWriter(const XlsxTextWriter&) = delete;
  XlsxTextWriter& operator=(const XlsxTextWriter&) = delete;

  // Appends a row. Fails past a sheet's last row or for a text longer than a
  // cell can hold (32,767 characters).
  Status AddRow(const std::vector<std::string_view>& cells);
  Status AddRow(const std::vector<XlsxCell>& cells);
  // Writes the file.
  Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::formats
