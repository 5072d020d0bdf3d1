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
//
// Whatever a package holds, reading it costs bounded memory: the limits below
// refuse what would need more, and nothing grows with the nesting of elements.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/row.hpp"
#include "formats/shared_strings.hpp"
#include "formats/xml_stream.hpp"
#include "formats/zip_archive.hpp"
#include "util/result.hpp"

namespace crm::formats {

// Limits on what one sheet may turn into, whatever its XML says.
struct SheetLimits {
  size_t maxRows = 100000;            // rows in the result, blank ones between included
  size_t maxCells = 2000000;          // cells in the result, gaps included
  // The result's size in memory, estimated: the cell texts in their heap
  // blocks, 32 bytes a cell and 40 a row.
  size_t maxBytes = 64u << 20;
  size_t maxTextBytes = SIZE_MAX;    // the cell texts alone
};

// Limits on a package and on what opening it keeps.
struct WorkbookLimits {
  ZipLimits zip;
  XmlLimits xml;                        // for each XML part
  SharedStringLimits sharedStrings;
  size_t maxSheets = 10000;
  size_t maxRelationships = 10000;     // in one relationships part
  size_t maxNameBytes = 4096;         // a sheet name, a relationship's id, type or target
  size_t maxStyles = 65536;            // cell formats (Excel allows 64,000)
  size_t maxNumberFormats = 4096;     // custom number formats
  size_t maxFormatCodeBytes = 1024;  // one format code (Excel allows 255 characters)
  size_t maxFormatTextBytes = 256u << 10;  // all custom format codes together
};

// Movable; closes the package on destruction. Not for use by two threads at once.
class Workbook {
 public:
  // Failure to open (not a zip package, damaged, a password-protected or
  // old-format workbook, or a package beyond the limits) is reported here;
  // problems inside a sheet are reported by ReadRows.
  //
  // A whole file, read as needed rather than loaded.
  static Result<Workbook> OpenFile(const std::string& path, const WorkbookLimits& limits = {});
  // The `length` bytes at `offset` of a file (an upload inside a larger one).
  static Result<Workbook> OpenFile(const std::string& path, uint64_t offset, uint64_t length,
                                   const WorkbookLimits& limits = {});
  // A copy of these bytes.
  static Result<Workbook> OpenBytes(std::string_view bytes, const WorkbookLimits& limits = {});
  // These bytes in place: the caller keeps them until the workbook is gone.
  static Result<Workbook> OpenView(std::string_view bytes, const WorkbookLimits& limits = {});

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // Every sheet in workbook order, hidden ones included.
  const std::vector<std::string>& SheetNames() const;

  // Whether the workbook counts dates from 1904 rather than 1900.
  bool Date1904() const;

  // All rows of the named sheet.
  Result<std::vector<Row>> ReadRows(const std::string& sheet, const SheetLimits& limits = {}) const;

 private:
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  static Result<Workbook> Open(Result<ZipArchive> zip, std::string_view head, const WorkbookLimits& limits);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::formats
