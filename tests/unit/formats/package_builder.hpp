/*
 * Turns a list of named byte strings into a zip archive held in a string. For a workbook,
 * BookParts goes through BookEntries, which adds the surrounding package parts, and then through
 * BuildZip; BuildBook does both at once. A test that needs an odd package edits the entry list
 * between those two steps, or runs PatchDeclaredSize on the finished bytes. A libzip failure that
 * is detected while building throws std::runtime_error.
 */
#pragma once
// Builds small zip packages in memory for the reader tests: hand-made
// workbooks for cases no writer produces on request, and hostile packages.
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace crm::formats::testing {

struct Entry {
  // The full path inside the archive, without a leading slash. Names must be unique, because
  // adding a duplicate fails and BuildZip throws.
  std::string name;
  std::string data;
  bool store = false;  // keep uncompressed
};

inline std::string BuildZip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("zip source");
  // zip_close drops the archive's reference to the source. This extra one keeps the buffer alive
  // so that the finished bytes can be read back; zip_source_free below releases it.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const Entry& e : entries) {
    // The last argument 0 means libzip borrows the bytes. It reads them in zip_close, so the
    // entries must stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add " + e.name);
    if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // Compression and writing happen here, so the source holds no archive before this call succeeds.
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  std::string out;
  if (zip_source_open(src) != 0) throw std::runtime_error("zip reopen");
  zip_source_seek(src, 0, SEEK_END);
  out.resize(static_cast<size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Rewrites the inflated size that the local and central headers declare for
// `name`, as a package that lies about its sizes would.
inline void PatchDeclaredSize(std::string& zip, const std::string& name, uint32_t size) {
  auto put32 = [&](size_t at) { std::memcpy(zip.data() + at, &size, 4); };  // little-endian host
  auto get16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
    // In a local header the name starts at byte 30, its length is at 26 and the inflated size at
    // 22. Comparing the length as well keeps out entries whose name merely begins with the wanted
    // one.
    if (zip.compare(at + 30, name.size(), name) == 0 && get16(at + 26) == name.size()) put32(at + 22);
  }
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) {
    // The central directory holds the same fields at 46, 28 and 24. Both copies are changed so
    // that they agree with each other.
    if (zip.compare(at + 46, name.size(), name) == 0 && get16(at + 28) == name.size()) put32(at + 24);
  }
}

// An empty optional string leaves out the part and its relationship, except workbookXml, where
// empty selects the default workbook.
struct BookParts {
  std::string sheetXml;
  std::string sharedStringsXml;  // optional
  std::string stylesXml;          // optional
  std::string workbookXml;        // optional: replaces the one-sheet workbook
};

// The rows are inserted as they stand, so the caller must escape text; that also lets a test pass
// broken cells.
inline std::string SheetXml(const std::string& sheetData) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         sheetData + "</sheetData></worksheet>";
}

// A minimal one-sheet workbook with the usual part names and relative targets.
inline std::vector<Entry> BookEntries(const BookParts& p) {
  // The trailing slash suits the relationship types below; the namespace declaration needs the
  // same text without it and cuts it off.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::vector<Entry> e;
  e.push_back({"[Content_Types].xml",
               "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"});
  e.push_back({"_rels/.rels",
               "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
               "<Relationship Id=\"rId1\" Type=\"" + rel + "officeDocument\" Target=\"xl/workbook.xml\"/>"
               "</Relationships>"});
  e.push_back({"xl/workbook.xml",
               !p.workbookXml.empty()
                   ? p.workbookXml
                   : "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                     "xmlns:r=\"" + rel.substr(0, rel.size() - 1) + "\">"
                     "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"});
  // The sheet is always rId1, so a replacement workbookXml must use that id to reach it.
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet1.xml\"/>";
  if (!p.sharedStringsXml.empty())
    rels += "<Relationship Id=\"rId2\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/>";
  if (!p.stylesXml.empty()) rels += "<Relationship Id=\"rId3\" Type=\"" + rel + "styles\" Target=\"styles.xml\"/>";
  rels += "</Relationships>";
  e.push_back({"xl/_rels/workbook.xml.rels", rels});
  e.push_back({"xl/worksheets/sheet1.xml", p.sheetXml});
  if (!p.sharedStringsXml.empty()) e.push_back({"xl/sharedStrings.xml", p.sharedStringsXml});
  if (!p.stylesXml.empty()) e.push_back({"xl/styles.xml", p.stylesXml});
  return e;
}

inline std::string BuildBook(const BookParts& p) { return BuildZip(BookEntries(p)); }

}  // namespace crm::formats::testing
