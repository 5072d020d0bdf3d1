#pragma once
// A workbook of one sheet whose cells are all text, written row by row in
// constant memory (libxlsxwriter). Text cells are never evaluated as
// formulas when the file is opened, whatever they begin with.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace crm::formats {

class XlsxTextWriter {
 public:
  // Writes to `path` when closed; `tmpDir` holds the library's own
  // temporary files meanwhile.
  XlsxTextWriter(const std::string& path, const std::string& sheetName, const std::string& tmpDir);
  ~XlsxTextWriter();
  XlsxTextWriter(const XlsxTextWriter&) = delete;
  XlsxTextWriter& operator=(const XlsxTextWriter&) = delete;

  // Appends a row. Fails past a sheet's last row or for a text longer than a
  // cell can hold (32,767 characters).
  Status AddRow(const std::vector<std::string_view>& cells);
  // Writes the file.
  Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::formats
