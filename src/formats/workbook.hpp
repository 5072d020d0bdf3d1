#pragma once
// Reads Office Open XML workbooks (.xlsx) into rows of display texts.
//
// A sheet's rows come as follows: position i holds the sheet's row i + 1, so
// a blank row between filled ones is an empty list and blank rows after the
// last filled one are dropped; each row runs from column A to its last cell
// holding a value or a formula, with empty texts for the gaps. A cell's text
// is what the spreadsheet displays: strings as stored (rich-text runs joined),
// numbers and dates rendered by the cell's number format, TRUE/FALSE, error
// values as their text, and for formulas the stored result.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/row.hpp"
#include "util/result.hpp"

namespace crm::formats {

// Limits on what one sheet may turn into, whatever its XML says.
struct SheetLimits {
  size_t max_cells = 8u << 20;               // cells in the result, gaps included
  size_t max_text_bytes = 256u << 20;        // all cell texts together
};

// Movable; closes the package on destruction. Not for use by two threads at once.
class Workbook {
 public:
  // Failure to open (not a zip package, damaged, a password-protected or
  // old-format workbook, or a package beyond the zip limits) is reported here;
  // problems inside a sheet are reported by ReadRows.
  static Result<Workbook> OpenFile(const std::string& path);
  static Result<Workbook> OpenBytes(std::string_view bytes);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // Every sheet in workbook order, hidden ones included.
  const std::vector<std::string>& SheetNames() const;

  // All rows of the named sheet.
  Result<std::vector<Row>> ReadRows(const std::string& sheet, const SheetLimits& limits = {}) const;

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  static Result<Workbook> Open(std::string bytes);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::formats
