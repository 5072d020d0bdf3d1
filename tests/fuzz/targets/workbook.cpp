// The workbook reader: zip package, XML parts, styles and number formats.
// The input is either a whole package as bytes, or the XML parts of one
// (separated by NUL bytes, which XML cannot hold) that this target packs
// uncompressed, so the fuzzer works on the XML itself:
//   workbook.xml, workbook.xml.rels, sharedStrings.xml, styles.xml,
//   worksheets/sheet1.xml, worksheets/sheet2.xml (any may be missing).
// Properties:
//  - a sheet read stays within its limits (cells, text bytes), its last row
//    is not blank, and every text is well-formed UTF-8;
//  - reading a sheet twice gives the same rows.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "formats/charset.hpp"
#include "formats/workbook.hpp"
#include "unit/formats/package_builder.hpp"

namespace {

using namespace crm;
using namespace crm::formats;

std::string Pack(std::string_view parts) {
  static const char* kNames[] = {"xl/workbook.xml",     "xl/_rels/workbook.xml.rels",
                                 "xl/sharedStrings.xml", "xl/styles.xml",
                                 "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"};
  std::vector<testing::Entry> entries;
  entries.push_back({"[Content_Types].xml",
                     "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>", true});
  entries.push_back({"_rels/.rels",
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                     "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
                     true});
  size_t start = 0;
  for (const char* name : kNames) {
    if (start > parts.size()) break;
    const size_t end = std::min(parts.find('\0', start), parts.size());
    entries.push_back({name, std::string(parts.substr(start, end - start)), true});
    start = end + 1;
  }
  return testing::BuildZip(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  const std::string bytes = (data[0] & 1) ? Pack(rest) : std::string(rest);

  auto book = Workbook::OpenBytes(bytes);
  if (!book) {
    FUZZ_CHECK(!book.error().message.empty());
    return 0;
  }
  SheetLimits limits;
  limits.maxCells = 1u << 14;
  limits.maxTextBytes = 1u << 20;
  for (const std::string& name : book->SheetNames()) {
    auto rows = book->ReadRows(name, limits);
    if (!rows) continue;
    size_t cells = 0, textBytes = 0;
    for (const Row& row : *rows) {
      cells += row.size();
      for (const std::string& text : row) {
        textBytes += text.size();
        FUZZ_CHECK(IsValidUtf8(text));
      }
    }
    FUZZ_CHECK(cells <= limits.maxCells);
    FUZZ_CHECK(textBytes <= limits.maxTextBytes);
    if (!rows->empty()) FUZZ_CHECK(!rows->back().empty());
    auto again = book->ReadRows(name, limits);
    FUZZ_CHECK(again.ok() && *again == *rows);
  }
  return 0;
}
