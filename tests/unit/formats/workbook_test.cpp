#include "formats/workbook.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/zip_archive.hpp"
#include "unit/formats/package_builder.hpp"

namespace crm::formats {
namespace {

using testing::BookEntries;
using testing::BookParts;
using testing::BuildBook;
using testing::BuildZip;
using testing::Entry;
using testing::SheetXml;
using Rows = std::vector<Row>;

std::string FixturePath(const std::string& name) {
  return std::string(CRM_SOURCE_DIR) + "/tests/fixtures/formats/" + name;
}

std::string ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Rows ReadOnlySheet(const std::string& bytes) {
  auto book = Workbook::OpenBytes(bytes);
  if (!book) {
    ADD_FAILURE() << "open: " << book.error().message;
    return {};
  }
  auto rows = book->ReadRows(book->SheetNames().at(0));
  if (!rows) {
    ADD_FAILURE() << "read: " << rows.error().message;
    return {};
  }
  return *rows;
}

// ------------------------------------------------------- real workbooks

TEST(WorkbookFromOpenpyxl, SheetsInOrderWithHiddenFirst) {
  auto book = Workbook::OpenFile(FixturePath("openpyxl_mixed.xlsx"));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Hidden first", "客户", "Third"}));
  auto first = book->ReadRows("Hidden first");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (Rows{{"not the data"}}));
  auto empty = book->ReadRows("Third");
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

// Absolute relationship targets, inline strings, formats by code and by
// built-in id, a formula without a stored result, gaps, styled empty cells.
TEST(WorkbookFromOpenpyxl, RowsAsDisplayed) {
  auto book = Workbook::OpenFile(FixturePath("openpyxl_mixed.xlsx"));
  ASSERT_TRUE(book.ok()) << book.error().message;
  auto rows = book->ReadRows("客户");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, (Rows{
                       {"name", "version", "description", "when", "amount", "share", "ok", "total"},
                       {"  Acme  ", "v1", "needs CRM", "2024-01-15", "1,234,567.89", "25.60%", "TRUE", ""},
                       {},
                       {"only A and C", "", "0.3"},
                       {"", "", "", "", "2024年1月15日"},
                       {"", "4"},
                   }));
}

// The same workbook saved by LibreOffice: sheets from rId2, shared strings,
// a boolean written as a formula, the formula's result now stored.
TEST(WorkbookFromLibreOffice, RowsAsDisplayed) {
  auto book = Workbook::OpenFile(FixturePath("libreoffice_mixed.xlsx"));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Hidden first", "客户", "Third"}));
  auto rows = book->ReadRows("客户");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, (Rows{
                       {"name", "version", "description", "when", "amount", "share", "ok", "total"},
                       {"  Acme  ", "v1", "needs CRM", "2024-01-15", "1,234,567.89", "25.60%", "TRUE", "2469135.782"},
                       {},
                       {"only A and C", "", "0.3"},
                       {"", "", "", "", "2024年1月15日"},
                       {"", "4"},
                   }));
}

// Relative targets, shared strings, rich text, stored formula results of
// each type, built-in format ids, an escaped carriage return.
TEST(WorkbookFromXlsxwriter, RowsAsDisplayed) {
  const Rows expected{
      {"Name", "Rich", "Formula", "Text formula", "Error", "Flag", "Date", "Time"},
      {"Acme", "plain bold and red", "42", "Acme!", "#DIV/0!", "FALSE", "2024/1/15", "1:30 PM", "21"},
      {},
      {"36:00:00", "1,234,567", "1.23E+04", "Qty: 7 pcs", "none", "Acme"},
      {"line\r\nbreak"},
  };
  for (const char* file : {"xlsxwriter_features.xlsx", "xlsxwriter_1904.xlsx"}) {
    SCOPED_TRACE(file);
    auto book = Workbook::OpenBytes(ReadFixture(file));
    ASSERT_TRUE(book.ok()) << book.error().message;
    EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Data", "Later hidden"}));
    auto rows = book->ReadRows("Data");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(*rows, expected);  // the 1904 book stores other serials for the same dates
  }
}

TEST(Workbook, MovedWorkbookStillReads) {
  auto opened = Workbook::OpenFile(FixturePath("xlsxwriter_features.xlsx"));
  ASSERT_TRUE(opened.ok());
  Workbook book = std::move(opened).value();
  Workbook other = std::move(book);
  auto rows = other.ReadRows("Later hidden");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(*rows, (Rows{{"x"}}));
}

// ------------------------------------------------------- hand-made packages

TEST(Workbook, CellTextsByType) {
  BookParts p;
  p.shared_strings_xml =
      "<sst><si><t>plain</t></si>"
      "<si><r><t>ka</t></r><r><t>nji</t></r><rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh></si>"
      "<si><t>tab_x0009_here _x005F_x0041_ _xZZZZ_</t></si></sst>";
  p.styles_xml =
      "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
      "<cellStyleXfs><xf numFmtId=\"2\"/></cellStyleXfs>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"2\"/></cellXfs>"
      "<dxfs><dxf><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></dxf></dxfs></styleSheet>";
  p.sheet_xml = SheetXml(
      "<row r=\"1\">"
      "<c r=\"A1\"><v>0.30000000000000004</v></c>"
      "<c r=\"B1\" t=\"s\"><v>1</v></c>"
      "<c r=\"C1\" t=\"s\"><v>2</v></c>"
      "<c r=\"D1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t xml:space=\"preserve\">line </t></r>"
      "<rPh><t>x</t></rPh></is></c>"
      "<c r=\"E1\" t=\"d\" s=\"1\"><v>2024-01-15T00:00:00</v></c>"
      "<c r=\"F1\" t=\"b\"><v>1</v></c>"
      "<c r=\"G1\" t=\"e\"><v>#N/A</v></c>"
      "<c r=\"H1\" s=\"2\"><v>2.5</v></c>"
      "<c r=\"I1\" s=\"1\"><f>TODAY()</f><v>45306</v></c>"
      "<c r=\"J1\" s=\"99\"><v>7</v></c>"
      "<c r=\"K1\"><v>1E-3</v></c>"
      "</row>");
  EXPECT_EQ(ReadOnlySheet(BuildBook(p)),
            (Rows{{"0.3", "kanji", "tab\there _x0041_ _xZZZZ_", "inline ", "2024-01-15", "TRUE", "#N/A", "2.50",
                   "2024-01-15", "7", "0.001"}}));
}

TEST(Workbook, PositionsWithoutReferencesAndOutOfOrder) {
  BookParts p;
  p.sheet_xml = SheetXml(
      "<row><c><v>1</v></c><c><v>2</v></c><c r=\"E1\"><v>5</v></c><c><v>6</v></c></row>"
      "<row><c><v>7</v></c></row>"
      "<row r=\"5\" hidden=\"1\"><c r=\"B5\"><v>hidden row</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row>"
      "<row r=\"7\"><c r=\"C7\" s=\"0\"/></row>");
  // numbers in <v> render as numbers; "hidden row" is not one and shows as stored
  EXPECT_EQ(ReadOnlySheet(BuildBook(p)),
            (Rows{{"1", "2", "", "", "5", "6"}, {"7"}, {}, {"4"}, {"", "hidden row"}}));
}

TEST(Workbook, FirstRowBlankStillStartsTheList) {
  BookParts p;
  p.sheet_xml = SheetXml("<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>x</t></is></c></row>");
  EXPECT_EQ(ReadOnlySheet(BuildBook(p)), (Rows{{}, {"", "x"}}));
}

TEST(Workbook, RelationshipTargetsResolved) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::vector<Entry> e = {
      {"_rels/.rels",
       "<Relationships><Relationship Id=\"a\" Type=\"" + rel + "officeDocument\" Target=\"/book/Main.xml\"/>"
       "</Relationships>"},
      {"book/Main.xml",
       "<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:rel=\"" +
           rel.substr(0, rel.size() - 1) +
           "\"><x:workbookPr date1904=\"true\"/><x:sheets>"
           "<x:sheet name=\"Up\" sheetId=\"1\" rel:id=\"r1\"/>"
           "<x:sheet name=\"Encoded\" sheetId=\"2\" rel:id=\"r2\"/>"
           "<x:sheet name=\"Gone\" sheetId=\"3\" rel:id=\"r3\"/></x:sheets></x:workbook>"},
      {"book/_rels/Main.xml.rels",
       "<Relationships>"
       "<Relationship Id=\"r1\" Type=\"" + rel + "worksheet\" Target=\"../sheets/./one.xml\"/>"
       "<Relationship Id=\"r2\" Type=\"" + rel + "worksheet\" Target=\"my%20sheet.xml\"/>"
       "<Relationship Id=\"r3\" Type=\"" + rel + "worksheet\" Target=\"missing.xml\"/>"
       "<Relationship Id=\"r4\" Type=\"" + rel + "styles\" Target=\"/book/st.xml\"/>"
       "</Relationships>"},
      {"sheets/one.xml", SheetXml("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>0</v></c></row>")},
      {"book/my sheet.xml", SheetXml("<row r=\"1\"><c r=\"A1\"><v>2</v></c></row>")},
      {"book/st.xml", "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>"},
  };
  auto book = Workbook::OpenBytes(BuildZip(e));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Up", "Encoded", "Gone"}));
  auto up = book->ReadRows("Up");
  ASSERT_TRUE(up.ok()) << up.error().message;
  EXPECT_EQ(*up, (Rows{{"1904/1/1"}}));  // serial 0 in the 1904 system
  auto encoded = book->ReadRows("Encoded");
  ASSERT_TRUE(encoded.ok()) << encoded.error().message;
  EXPECT_EQ(*encoded, (Rows{{"2"}}));
  EXPECT_FALSE(book->ReadRows("Gone").ok());
  EXPECT_FALSE(book->ReadRows("Nope").ok());
}

TEST(Workbook, WorkbookWithoutSheetsOpens) {
  BookParts p;
  p.sheet_xml = SheetXml("");
  p.workbook_xml = "<workbook><sheets/></workbook>";
  auto book = Workbook::OpenBytes(BuildBook(p));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_TRUE(book->SheetNames().empty());
}

TEST(Workbook, LargeSheetReadsCompletely) {
  std::string data;
  for (int r = 1; r <= 20000; ++r) {
    std::string n = std::to_string(r);
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>name " + n + "</t></is></c><c r=\"B" + n +
            "\"><v>" + n + ".5</v></c><c r=\"C" + n + "\" t=\"s\"><v>0</v></c></row>";
  }
  BookParts p;
  p.sheet_xml = SheetXml(data);
  p.shared_strings_xml = "<sst><si><t>same</t></si></sst>";
  Rows rows = ReadOnlySheet(BuildBook(p));
  ASSERT_EQ(rows.size(), 20000u);
  EXPECT_EQ(rows[0], (Row{"name 1", "1.5", "same"}));
  EXPECT_EQ(rows[19999], (Row{"name 20000", "20000.5", "same"}));
}

// ------------------------------------------------------- refusals

TEST(WorkbookOpen, RefusesWhatIsNotAWorkbook) {
  std::string real = ReadFixture("xlsxwriter_features.xlsx");
  ASSERT_FALSE(real.empty());
  std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", "this is not a spreadsheet at all, just some text\n"},
      {"csv", "name,version\nAcme,1\n"},
      {"ole container (old format or encrypted)", ole},
      {"truncated package", real.substr(0, real.size() / 2)},
      {"zip without a workbook", BuildZip({{"hello.txt", "hello"}})},
  };
  for (const auto& c : cases) {
    auto book = Workbook::OpenBytes(c.bytes);
    EXPECT_FALSE(book.ok()) << c.name;
  }
  EXPECT_FALSE(Workbook::OpenFile(FixturePath("no-such-file.xlsx")).ok());
}

TEST(WorkbookOpen, RefusesManyEntriesButNotAThousand) {
  BookParts p;
  p.sheet_xml = SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  std::vector<Entry> entries = BookEntries(p);
  while (entries.size() < 1000) entries.push_back({"pad/" + std::to_string(entries.size()), "", true});
  EXPECT_TRUE(Workbook::OpenBytes(BuildZip(entries)).ok());
  entries.push_back({"pad/one-too-many", "", true});
  EXPECT_FALSE(Workbook::OpenBytes(BuildZip(entries)).ok());
}

TEST(WorkbookOpen, RefusesZipBombs) {
  // 32 MiB of one byte deflates about 1000:1.
  BookParts p;
  p.sheet_xml = SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  std::vector<Entry> entries = BookEntries(p);
  entries.push_back({"xl/media/blob.bin", std::string(32u << 20, 'A')});
  EXPECT_FALSE(Workbook::OpenBytes(BuildZip(entries)).ok());
}

TEST(WorkbookRead, StopsAtTheDeclaredSize) {
  // The sheet claims 2 KB but inflates to far more: reading stops, so the
  // ratio rule cannot be dodged by lying about sizes.
  std::string data;
  for (int r = 1; r <= 5000; ++r) data += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  BookParts p;
  p.sheet_xml = SheetXml(data);
  std::string zip = BuildBook(p);
  testing::PatchDeclaredSize(zip, "xl/worksheets/sheet1.xml", 2048);
  auto book = Workbook::OpenBytes(zip);
  EXPECT_TRUE(!book.ok() || !book->ReadRows("S").ok());  // refusing at open is as good
}

TEST(WorkbookRead, RefusesEntityDeclarations) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&i;</t></is></c></row>"
      "</sheetData></worksheet>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&x;</t></is></c></row>"
      "</sheetData></worksheet>";
  const std::string external_dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet SYSTEM \"http://127.0.0.1:9/x.dtd\">"
      "<worksheet><sheetData/></worksheet>";
  for (const std::string& sheet : {laughs, external, external_dtd}) {
    BookParts p;
    p.sheet_xml = sheet;
    auto book = Workbook::OpenBytes(BuildBook(p));
    ASSERT_TRUE(book.ok()) << book.error().message;
    auto rows = book->ReadRows("S");
    EXPECT_FALSE(rows.ok());
  }
  // The same in a part read at open time.
  BookParts p;
  p.sheet_xml = SheetXml("");
  p.shared_strings_xml = "<!DOCTYPE sst [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><sst><si><t>&x;</t></si></sst>";
  EXPECT_FALSE(Workbook::OpenBytes(BuildBook(p)).ok());
}

TEST(WorkbookRead, RefusesDamagedSheets) {
  const char* sheets[] = {
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></row></sheetData></worksheet>",  // not well-formed
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>3</v></c></row></sheetData></worksheet>",
      "<worksheet><sheetData><row r=\"0\"/></sheetData></worksheet>",
      "<worksheet><sheetData><row r=\"1048577\"><c><v>1</v></c></row></sheetData></worksheet>",
      "<worksheet><sheetData><row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>",
      "<worksheet><sheetData><row r=\"1\"><c r=\"1A\"><v>1</v></c></row></sheetData></worksheet>",
  };
  for (const char* sheet : sheets) {
    BookParts p;
    p.sheet_xml = sheet;
    auto book = Workbook::OpenBytes(BuildBook(p));
    ASSERT_TRUE(book.ok()) << book.error().message;
    EXPECT_FALSE(book->ReadRows("S").ok()) << sheet;
  }
}

TEST(WorkbookRead, SheetLimitsBoundTheResult) {
  BookParts p;
  p.shared_strings_xml = "<sst><si><t>" + std::string(1000, 'x') + "</t></si></sst>";
  std::string data;
  for (int r = 1; r <= 100; ++r) data += "<row><c t=\"s\"><v>0</v></c></row>";
  p.sheet_xml = SheetXml(data + "<row r=\"200\"><c r=\"Z200\"><v>1</v></c></row>");
  auto book = Workbook::OpenBytes(BuildBook(p));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_TRUE(book->ReadRows("S").ok());

  SheetLimits few_cells;
  few_cells.max_cells = 200;  // the gap rows and the padding of row 200 count
  EXPECT_FALSE(book->ReadRows("S", few_cells).ok());

  SheetLimits little_text;
  little_text.max_text_bytes = 50 * 1000;  // one shared string repeated 100 times
  EXPECT_FALSE(book->ReadRows("S", little_text).ok());
}

}  // namespace
}  // namespace crm::formats
