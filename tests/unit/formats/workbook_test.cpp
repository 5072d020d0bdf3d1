/*
 * Tests how xlsx workbooks are opened and how their sheets are read as rows of displayed text.
 * Some books are fixtures on disk; the others are assembled in memory by the package builder,
 * often with one deliberate oddity. A typical test opens the book, asks ReadRows for a sheet by
 * name and compares the whole result. Failures come back as result values, and the tests pin down
 * whether opening or reading reports them. The later groups cover refusals, limits on both steps,
 * and large or embedded files.
 */
#include "formats/workbook.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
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

// CRM_SOURCE_DIR is not defined here; the build has to supply it as a string.
std::string FixturePath(const std::string& name) {
  return std::string(CRM_SOURCE_DIR) + "/tests/fixtures/formats/" + name;
}

// A file that cannot be opened yields an empty string, not an error. Tests that cut or wrap the
// bytes therefore assert first that they are not empty.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(FixturePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the first sheet. ASSERT macros need a function returning void, so a failure is recorded
// with ADD_FAILURE and an empty list is returned, after which the caller's own comparison goes on.
// A book without sheets makes at(0) throw.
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
  // Names come in workbook order and include hidden sheets, so a caller that takes the first name
  // may get a hidden one.
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Hidden first", "客户", "Third"}));
  auto first = book->ReadRows("Hidden first");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, (Rows{{"not the data"}}));
  auto empty = book->ReadRows("Third");
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  // A sheet without values is a success with no rows, distinct from a failed read.
  EXPECT_TRUE(empty->empty());
}

// Absolute relationship targets, inline strings, formats by code and by
// built-in id, a formula without a stored result, gaps, styled empty cells.
TEST(WorkbookFromOpenpyxl, RowsAsDisplayed) {
  auto book = Workbook::OpenFile(FixturePath("openpyxl_mixed.xlsx"));
  ASSERT_TRUE(book.ok()) << book.error().message;
  auto rows = book->ReadRows("客户");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // Result index i is sheet row i + 1, which is why the blank third row stays as an empty list.
  // Rows end at different lengths: gaps before a value are filled with empty texts, but nothing is
  // padded to the header's width. The formula without a stored result still holds its place as the
  // last empty text of row 2.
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
  // Only the last cell of the second row differs from the openpyxl expectation: here the formula's
  // result is stored, so it is shown.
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
  // One expectation serves both files, so the date system must be applied when rendering;
  // otherwise the 1904 book would show its dates 1462 days too early.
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

// The workbook is moved twice and only the last owner is used. A reader that kept pointers into
// the object it was moved from would fail here.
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
  // Index 1 is rich text: its runs join to "kanji" and the phonetic run is left out. In index 2
  // _x0009_ becomes a tab, while _x005F_ stands for an underscore, so _x005F_x0041_ must end as
  // the literal _x0041_ and not as A. _xZZZZ_ is not hexadecimal and stays.
  p.sharedStringsXml =
      "<sst><si><t>plain</t></si>"
      "<si><r><t>ka</t></r><r><t>nji</t></r><rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh></si>"
      "<si><t>tab_x0009_here _x005F_x0041_ _xZZZZ_</t></si></sst>";
  // A cell's s counts entries of cellXfs only: 1 leads to format 164, the date, and 2 to built-in
  // id 2. The xf under cellStyleXfs would shift those indexes if it were counted, and the numFmt
  // under dxfs reuses id 164 and would replace the date code with 0.000.
  p.stylesXml =
      "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
      "<cellStyleXfs><xf numFmtId=\"2\"/></cellStyleXfs>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"2\"/></cellXfs>"
      "<dxfs><dxf><numFmt numFmtId=\"164\" formatCode=\"0.000\"/></dxf></dxfs></styleSheet>";
  // E1 holds an ISO date text and is still shown through its date style. I1 shows the stored
  // 45306, not the formula. J1 names style 99 in a table of three and falls back to plain display
  // instead of failing. K1 checks that exponent notation is parsed as a number.
  p.sheetXml = SheetXml(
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
  // A cell or row without a reference follows the previous one: after E1 the next cell is F1, and
  // the second row is row 2. Row 5 comes before row 4 in the XML but is placed by its number. The
  // hidden row is kept, and row 7 adds nothing because its only cell has a style but no value.
  p.sheetXml = SheetXml(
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
  // Nothing describes row 1, yet the result must begin with an empty row so that list positions
  // still match sheet rows.
  p.sheetXml = SheetXml("<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>x</t></is></c></row>");
  EXPECT_EQ(ReadOnlySheet(BuildBook(p)), (Rows{{}, {"", "x"}}));
}

TEST(Workbook, RelationshipTargetsResolved) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The workbook sits in an unusual folder and can only be found through the root relationship.
  // Targets resolve against the folder of the workbook part: ../sheets/./one.xml becomes
  // sheets/one.xml and my%20sheet.xml becomes book/my sheet.xml, while a leading slash starts at
  // the package root. The prefixes x and rel check that elements and ids are not tied to the usual
  // prefixes.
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
  // Gone is listed although its part is absent, since a missing sheet part does not stop the book
  // from opening.
  EXPECT_EQ(book->SheetNames(), (std::vector<std::string>{"Up", "Encoded", "Gone"}));
  auto up = book->ReadRows("Up");
  ASSERT_TRUE(up.ok()) << up.error().message;
  EXPECT_EQ(*up, (Rows{{"1904/1/1"}}));  // serial 0 in the 1904 system
  auto encoded = book->ReadRows("Encoded");
  ASSERT_TRUE(encoded.ok()) << encoded.error().message;
  EXPECT_EQ(*encoded, (Rows{{"2"}}));
  // A missing part and an unknown sheet name both give an error rather than an empty list, which
  // would look like an empty sheet.
  EXPECT_FALSE(book->ReadRows("Gone").ok());
  EXPECT_FALSE(book->ReadRows("Nope").ok());
}

TEST(Workbook, WorkbookWithoutSheetsOpens) {
  BookParts p;
  p.sheetXml = SheetXml("");
  // The package still contains a sheet part, but names come from the workbook's list, which is
  // empty here.
  p.workbookXml = "<workbook><sheets/></workbook>";
  auto book = Workbook::OpenBytes(BuildBook(p));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_TRUE(book->SheetNames().empty());
}

TEST(Workbook, LargeSheetReadsCompletely) {
  std::string data;
  // Each row mixes an inline text, a number and a shared string, all but the last carrying the row
  // number. The count and the two end rows then show whether reading stopped early or shifted.
  for (int r = 1; r <= 20000; ++r) {
    std::string n = std::to_string(r);
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>name " + n + "</t></is></c><c r=\"B" + n +
            "\"><v>" + n + ".5</v></c><c r=\"C" + n + "\" t=\"s\"><v>0</v></c></row>";
  }
  BookParts p;
  p.sheetXml = SheetXml(data);
  p.sharedStringsXml = "<sst><si><t>same</t></si></sst>";
  Rows rows = ReadOnlySheet(BuildBook(p));
  ASSERT_EQ(rows.size(), 20000u);
  EXPECT_EQ(rows[0], (Row{"name 1", "1.5", "same"}));
  EXPECT_EQ(rows[19999], (Row{"name 20000", "20000.5", "same"}));
}

// ------------------------------------------------------- refusals

TEST(WorkbookOpen, RefusesWhatIsNotAWorkbook) {
  std::string real = ReadFixture("xlsxwriter_features.xlsx");
  // With a missing fixture the truncated case would be an empty string and would pass for the
  // wrong reason.
  ASSERT_FALSE(real.empty());
  // The eight signature bytes plus 504 zeros make 512 bytes in all. The count passed with the
  // zeros is needed because a C string would end at the first one.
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
  // A path that does not exist is reported through the result like any other refusal.
  EXPECT_FALSE(Workbook::OpenFile(FixturePath("no-such-file.xlsx")).ok());
}

TEST(WorkbookOpen, RefusesManyEntriesButNotAThousand) {
  BookParts p;
  p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  // A book with only a sheet has five parts, and they count toward the thousand. The padding
  // entries are empty and stored, so compression ratios play no role, and each takes the current
  // list size as its name to stay unique.
  std::vector<Entry> entries = BookEntries(p);
  while (entries.size() < 1000) entries.push_back({"pad/" + std::to_string(entries.size()), "", true});
  EXPECT_TRUE(Workbook::OpenBytes(BuildZip(entries)).ok());
  entries.push_back({"pad/one-too-many", "", true});
  EXPECT_FALSE(Workbook::OpenBytes(BuildZip(entries)).ok());
}

TEST(WorkbookOpen, RefusesZipBombs) {
  // 32 MiB of one byte deflates about 1000:1.
  BookParts p;
  p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  std::vector<Entry> entries = BookEntries(p);
  // No relationship points to this entry, and the book is refused all the same, so the check is
  // not limited to parts that the reader would use.
  entries.push_back({"xl/media/blob.bin", std::string(32u << 20, 'A')});
  EXPECT_FALSE(Workbook::OpenBytes(BuildZip(entries)).ok());
}

// One large entry named as workbook, shared strings, styles and sheet would be
// inflated once for each: a part that serves two purposes is refused when the
// package opens. Two sheets on one part are only odd, and still open.
TEST(WorkbookOpen, RefusesAPartThatServesTwoPurposes) {
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Builds a normal book, then replaces its relationships: rId1 points to sheetTarget, and extra
  // is appended as ready-made XML. A nonempty secondSheet also replaces the workbook with one
  // whose second sheet T uses that relationship id.
  auto book = [&](const std::string& sheetTarget, const std::string& extra, const std::string& secondSheet = "") {
    BookParts p;
    p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    std::vector<Entry> e = BookEntries(p);
    // Only the relationship and workbook parts are rewritten; the real sheet stays at
    // xl/worksheets/sheet1.xml.
    for (Entry& entry : e) {
      if (entry.name == "xl/_rels/workbook.xml.rels") {
        entry.data = "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel + "worksheet\" Target=\"" +
                     sheetTarget + "\"/>" + extra + "</Relationships>";
      }
      if (entry.name == "xl/workbook.xml" && !secondSheet.empty()) {
        entry.data = "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                     rel.substr(0, rel.size() - 1) +
                     "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
                     "<sheet name=\"T\" sheetId=\"2\" r:id=\"" + secondSheet + "\"/></sheets></workbook>";
      }
    }
    return BuildZip(e);
  };
  auto relation = [&](const std::string& id, const std::string& type, const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + rel + type + "\" Target=\"" + target + "\"/>";
  };
  // The last field is a piece of the part name that the message must contain. The search minds
  // letter case, so for /XL/Workbook.xml the message must use the spelling of the target, even
  // though the target matches xl/workbook.xml.
  struct Case {
    const char* what;
    std::string bytes;
    std::string part;
  } cases[] = {
      {"the sheet as shared strings", book("worksheets/sheet1.xml", relation("rId2", "sharedStrings", "worksheets/sheet1.xml")),
       "worksheets/sheet1.xml"},
      {"the workbook as styles", book("worksheets/sheet1.xml", relation("rId3", "styles", "/xl/workbook.xml")),
       "workbook.xml"},
      {"the workbook as its sheet, in other letter case", book("/XL/Workbook.xml", ""), "Workbook.xml"},
      {"styles and shared strings on one part",
       book("worksheets/sheet1.xml",
            relation("rId2", "sharedStrings", "worksheets/sheet1.xml") + relation("rId3", "styles", "worksheets/sheet1.xml")),
       "sheet1.xml"},
      {"the relationships as a sheet", book("_rels/workbook.xml.rels", ""), "workbook.xml.rels"},
  };
  for (const auto& c : cases) {
    auto opened = Workbook::OpenBytes(c.bytes);
    ASSERT_FALSE(opened.ok()) << c.what;
    // Checking the wording matters because these packages could also be refused for other reasons,
    // such as a part with the wrong root element.
    EXPECT_NE(opened.error().message.find("serves more than one purpose"), std::string::npos)
        << c.what << ": " << opened.error().message;
    EXPECT_NE(opened.error().message.find(c.part), std::string::npos) << c.what << ": " << opened.error().message;
  }
  // Both sheets use rId1 and so share one part; T must read the same single cell as S would.
  auto twice = Workbook::OpenBytes(book("worksheets/sheet1.xml", "", "rId1"));
  ASSERT_TRUE(twice.ok()) << twice.error().message;
  EXPECT_EQ(twice->ReadRows("T").value(), (Rows{{"1"}}));
}

TEST(WorkbookRead, StopsAtTheDeclaredSize) {
  // The sheet claims 2 KB but inflates to far more: reading stops, so the
  // ratio rule cannot be dodged by lying about sizes.
  std::string data;
  // Each row takes about 35 bytes, so the sheet inflates to roughly 174 KB against the 2048 bytes
  // declared below.
  for (int r = 1; r <= 5000; ++r) data += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c></row>";
  BookParts p;
  p.sheetXml = SheetXml(data);
  std::string zip = BuildBook(p);
  // The size is changed after the archive is finished, because libzip itself writes the true one.
  testing::PatchDeclaredSize(zip, "xl/worksheets/sheet1.xml", 2048);
  auto book = Workbook::OpenBytes(zip);
  EXPECT_TRUE(!book.ok() || !book->ReadRows("S").ok());  // refusing at open is as good
}

TEST(WorkbookRead, RefusesEntityDeclarations) {
  // Each entity repeats the one before it ten times. Starting from ten letters in a, the single
  // reference to i would expand to 10^9 characters.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&i;</t></is></c></row>"
      "</sheetData></worksheet>";
  // Here the entity's text would come from a local file, so expanding it would copy that file into
  // a cell.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&x;</t></is></c></row>"
      "</sheetData></worksheet>";
  // This sheet has no cells and uses no entity, so the external document type alone must cause the
  // refusal.
  const std::string externalDtd =
      "<?xml version=\"1.0\"?><!DOCTYPE worksheet SYSTEM \"http://127.0.0.1:9/x.dtd\">"
      "<worksheet><sheetData/></worksheet>";
  for (const std::string& sheet : {laughs, external, externalDtd}) {
    BookParts p;
    p.sheetXml = sheet;
    auto book = Workbook::OpenBytes(BuildBook(p));
    // Opening succeeds because the sheet is parsed only by ReadRows; the error has to appear
    // there.
    ASSERT_TRUE(book.ok()) << book.error().message;
    auto rows = book->ReadRows("S");
    EXPECT_FALSE(rows.ok());
  }
  // The same in a part read at open time.
  BookParts p;
  p.sheetXml = SheetXml("");
  // Shared strings are parsed while the book opens, so the same declaration is refused one step
  // earlier.
  p.sharedStringsXml = "<!DOCTYPE sst [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><sst><si><t>&x;</t></si></sst>";
  EXPECT_FALSE(Workbook::OpenBytes(BuildBook(p)).ok());
}

TEST(WorkbookRead, RefusesDamagedSheets) {
  // After the broken XML come a shared string index with no table behind it, row 0, a row one past
  // the last (1048576), column XFE one past XFD (column 16384), and a reference with digit and
  // letter swapped.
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
    p.sheetXml = sheet;
    auto book = Workbook::OpenBytes(BuildBook(p));
    // The damage is confined to the sheet, so the book must open; a failure here would mean that
    // the sheet was read too early.
    ASSERT_TRUE(book.ok()) << book.error().message;
    EXPECT_FALSE(book->ReadRows("S").ok()) << sheet;
  }
}

// A refused sheet says which row it was reading, so a person knows where to look.
TEST(WorkbookRead, RefusedSheetNamesTheRowBeingRead) {
  // The reported row is the number given in the XML, so the gap before row 7 does not count as one
  // step. Unnumbered rows are counted, which makes the bad cell's row 3. A refused number is
  // reported as it stands, hence 0.
  struct Case {
    std::string data;
    long row;
  } cases[] = {
      {"<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"7\"><c r=\"1A\"><v>1</v></c></row>", 7},
      {"<row><c><v>1</v></c></row><row><c><v>2</v></c></row><row><c r=\"C3\" t=\"s\"><v>9</v></c></row>", 3},
      {"<row r=\"0\"/>", 0},
  };
  for (const auto& c : cases) {
    BookParts p;
    p.sheetXml = SheetXml(c.data);
    auto book = Workbook::OpenBytes(BuildBook(p));
    ASSERT_TRUE(book.ok()) << book.error().message;
    // Starting from -1, a value no case expects, proves that ReadRows wrote the result.
    long failedRow = -1;
    EXPECT_FALSE(book->ReadRows("S", {}, &failedRow).ok()) << c.data;
    EXPECT_EQ(failedRow, c.row) << c.data;
  }
  BookParts good;
  good.sheetXml = SheetXml("<row r=\"2\"><c r=\"B2\"><v>1</v></c></row>");
  auto book = Workbook::OpenBytes(BuildBook(good));
  ASSERT_TRUE(book.ok());
  long failedRow = -1;
  EXPECT_TRUE(book->ReadRows("S", {}, &failedRow).ok());
  // Success resets the row to 0. Since a refused row 0 reports the same number, a caller must look
  // at the result itself to tell them apart.
  EXPECT_EQ(failedRow, 0);
}

TEST(WorkbookRead, SheetLimitsBoundTheResult) {
  BookParts p;
  // One text of 1000 bytes is stored once and used by 100 rows. Row 200 then has a value only in
  // column Z, which brings 99 empty rows before it and 25 empty cells in front of it.
  p.sharedStringsXml = "<sst><si><t>" + std::string(1000, 'x') + "</t></si></sst>";
  std::string data;
  for (int r = 1; r <= 100; ++r) data += "<row><c t=\"s\"><v>0</v></c></row>";
  p.sheetXml = SheetXml(data + "<row r=\"200\"><c r=\"Z200\"><v>1</v></c></row>");
  auto book = Workbook::OpenBytes(BuildBook(p));
  ASSERT_TRUE(book.ok()) << book.error().message;
  EXPECT_TRUE(book->ReadRows("S").ok());

  SheetLimits fewCells;
  // The 100 texts and the 26 cells of row 200 make 126, which would fit. The refusal shows that
  // the 99 gap rows are charged as well.
  fewCells.maxCells = 200;  // the gap rows and the padding of row 200 count
  EXPECT_FALSE(book->ReadRows("S", fewCells).ok());

  SheetLimits littleText;
  // The text is charged for each use: 100 times 1000 bytes is 100,000, twice the limit, although
  // the package stores it once.
  littleText.maxTextBytes = 50 * 1000;  // one shared string repeated 100 times
  EXPECT_FALSE(book->ReadRows("S", littleText).ok());

  SheetLimits fewRows;
  fewRows.maxRows = 199;  // row 200 holds a value
  EXPECT_FALSE(book->ReadRows("S", fewRows).ok());
  // The limit is inclusive: exactly 200 rows are accepted.
  fewRows.maxRows = 200;
  EXPECT_TRUE(book->ReadRows("S", fewRows).ok());

  // 100 texts of 1000 bytes in heap blocks of 1024, 126 cells, 200 rows.
  SheetLimits littleMemory;
  // The sum is 102,400 + 4,032 + 8,000 = 114,432 bytes. Empty cells and gap rows are charged too,
  // while the one-character text in Z200 needs no heap block. The test fixes the estimate to the
  // byte, so a change in how memory is counted has to change this line.
  littleMemory.maxBytes = 100 * 1024 + 126 * 32 + 200 * 40;
  EXPECT_TRUE(book->ReadRows("S", littleMemory).ok());
  littleMemory.maxBytes -= 1;
  EXPECT_FALSE(book->ReadRows("S", littleMemory).ok());
}

// One cell's text is bounded by what the sheet may still hold: a value of
// many megabytes is refused while it is being read, not after.
TEST(WorkbookRead, AHugeCellIsRefusedWhileRead) {
  BookParts p;
  p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + std::string(3u << 20, 'x') +
                         "</t></is></c></row>");
  auto book = Workbook::OpenBytes(BuildBook(p));
  ASSERT_TRUE(book.ok()) << book.error().message;
  SheetLimits limits;
  // The limit is 1 MiB and the cell holds 3 MiB, so the text must be stopped about a third of the
  // way through.
  limits.maxBytes = 1u << 20;
  auto rows = book->ReadRows("S", limits);
  ASSERT_FALSE(rows.ok());
  // The message tells this refusal of a single text apart from one that concerns the whole sheet's
  // size.
  EXPECT_NE(rows.error().message.find("text too large"), std::string::npos) << rows.error().message;
  // The same sheet reads under the default limits, so nothing but the smaller limit caused the
  // refusal.
  EXPECT_TRUE(book->ReadRows("S").ok());
}

// ------------------------------------------------------- what opening keeps

std::string SharedStringsOf(int count, const std::string& text) {
  std::string sst = "<sst uniqueCount=\"" + std::to_string(count) + "\">";
  // An empty text is written as a bare si element, which still takes up an index in the table.
  for (int i = 0; i < count; ++i) sst += text.empty() ? "<si/>" : "<si><t>" + text + "</t></si>";
  return sst + "</sst>";
}

// Writes custom formats with ids from 164 up, each code being codeSize zeros, and spreads the
// styles over them in turn: with three formats, style 4 uses id 165. The max avoids a division by
// zero when there are no formats.
std::string StylesWith(int formats, size_t codeSize, int styles) {
  std::string st = "<styleSheet><numFmts>";
  for (int i = 0; i < formats; ++i)
    st += "<numFmt numFmtId=\"" + std::to_string(164 + i) + "\" formatCode=\"" + std::string(codeSize, '0') + "\"/>";
  st += "</numFmts><cellXfs>";
  for (int i = 0; i < styles; ++i) st += "<xf numFmtId=\"" + std::to_string(164 + i % std::max(formats, 1)) + "\"/>";
  return st + "</cellXfs></styleSheet>";
}

// All sheets share rId1, so one sheet part is enough for any number of names; a part used by
// several sheets is accepted.
std::string WorkbookWithSheets(int sheets) {
  std::string wb =
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>";
  for (int i = 0; i < sheets; ++i)
    wb += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId1\"/>";
  return wb + "</sheets></workbook>";
}

// Each table a workbook keeps open has its limit; at the limit it opens.
TEST(WorkbookOpen, WhatOpeningKeepsIsLimited) {
  // The limits are tiny so that each case can sit exactly on one or just past it without a large
  // package.
  WorkbookLimits small;
  small.sharedStrings.maxCount = 100;
  small.sharedStrings.maxTextBytes = 1000;
  small.maxSheets = 5;
  small.maxStyles = 20;
  small.maxNumberFormats = 4;
  small.maxFormatCodeBytes = 64;
  small.maxFormatTextBytes = 200;
  // An empty string leaves that part at its default or out of the package. The shared text cases
  // use 10 x 100 = 1000 bytes and 11 x 91 = 1001. The style cases point 20 or 21 styles at a
  // single format, so the number of formats stays within its own limit.
  struct Case {
    const char* name;
    std::string sharedStrings, styles, workbook;
    bool ok;
  } cases[] = {
      {"100 shared strings", SharedStringsOf(100, ""), "", "", true},
      {"101 shared strings", SharedStringsOf(101, ""), "", "", false},
      {"1000 bytes of shared text", SharedStringsOf(10, std::string(100, 'x')), "", "", true},
      {"1001 bytes of shared text", SharedStringsOf(11, std::string(91, 'x')), "", "", false},
      {"5 sheets", "", "", WorkbookWithSheets(5), true},
      {"6 sheets", "", "", WorkbookWithSheets(6), false},
      {"20 cell styles", "", StylesWith(1, 10, 20), "", true},
      {"21 cell styles", "", StylesWith(1, 10, 21), "", false},
      {"4 number formats", "", StylesWith(4, 10, 4), "", true},
      {"5 number formats", "", StylesWith(5, 10, 5), "", false},
      {"a format code of 65 bytes", "", StylesWith(1, 65, 1), "", false},
      {"201 bytes of format codes", "", StylesWith(3, 67, 3), "", false},
  };
  for (const auto& c : cases) {
    BookParts p;
    p.sharedStringsXml = c.sharedStrings;
    p.stylesXml = c.styles;
    p.workbookXml = c.workbook;
    p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    auto book = Workbook::OpenBytes(BuildBook(p), small);
    // The error text is added only when opening failed, because a successful result has no error
    // to show.
    EXPECT_EQ(book.ok(), c.ok) << c.name << (book.ok() ? "" : ": " + book.error().message);
  }
}

// Millions of empty shared strings cost four bytes each, and past the limit
// the workbook is refused.
TEST(WorkbookOpen, EmptySharedStringsCostLittle) {
  BookParts p;
  // Index 999999 lies inside the table of 1,048,576 strings, so the lookup is tested far from its
  // start.
  p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>999999</v></c></row>");
  p.sharedStringsXml = SharedStringsOf(1 << 20, "");
  auto book = Workbook::OpenBytes(BuildBook(p));
  ASSERT_TRUE(book.ok()) << book.error().message;
  // A reference to an empty shared string is still a cell, so the row holds one empty text instead
  // of vanishing.
  EXPECT_EQ(*book->ReadRows("S"), (Rows{{""}}));
  // No limits are passed, so the defaults apply, and one string more than 1,048,576 must be
  // refused.
  p.sharedStringsXml = SharedStringsOf((1 << 20) + 1, "");
  EXPECT_FALSE(Workbook::OpenBytes(BuildBook(p)).ok());
}

// ------------------------------------------------------- real-world cases

// Excel repeats workbookPr inside extLst under its own namespace; only the
// element of the main namespace (transitional or strict) says 1904.
TEST(Workbook, Date1904ComesFromTheMainWorkbookPrOnly) {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string strict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
  const std::string x15 = "http://schemas.microsoft.com/office/spreadsheetml/2010/11/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // Puts the given namespace on the root as the default one and places the tested elements before
  // the sheet list.
  auto workbook = [&](const std::string& ns, const std::string& inside) {
    return "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel + "\" xmlns:x15=\"" + x15 + "\">" + inside +
           "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  };
  // This workbookPr does not mention 1904. A reader that matched it by local name could reset the
  // flag already taken from the main element.
  const std::string ext =
      "<extLst><ext uri=\"{140A7094-0E35-4892-8432-C4D2E57EDEB5}\"><x15:workbookPr chartTrackingRefBase=\"1\"/>"
      "</ext></extLst>";
  struct Case {
    const char* name;
    std::string workbookXml;
    bool date1904;
    // Serial 1 is January 1 in the 1900 system, so 11 is January 11. In the 1904 system January 1
    // is serial 0, so 11 is January 12.
    const char* a1;  // 11 as yyyy-mm-dd
  } cases[] = {
      {"as Excel writes it", workbook(main, "<workbookPr date1904=\"1\" defaultThemeVersion=\"166925\"/>" + ext),
       true, "1904-01-12"},
      {"strict OOXML", workbook(strict, "<workbookPr date1904=\"true\"/>" + ext), true, "1904-01-12"},
      {"the 1900 system", workbook(main, "<workbookPr/>" + ext), false, "1900-01-11"},
      {"1904 said only by an extension",
       workbook(main, "<workbookPr/><extLst><ext><x15:workbookPr date1904=\"1\"/></ext></extLst>"), false,
       "1900-01-11"},
      {"an extension in a default namespace of its own",
       workbook(main, "<workbookPr date1904=\"1\"/><extLst><ext><workbookPr xmlns=\"" + x15 +
                          "\" date1904=\"0\"/></ext></extLst>"),
       true, "1904-01-12"},
      {"the main namespace under a prefix",
       "<x:workbook xmlns:x=\"" + main + "\" xmlns:r=\"" + rel + "\"><x:workbookPr date1904=\"1\"/>" +
           "<x:sheets><x:sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></x:sheets></x:workbook>",
       true, "1904-01-12"},
  };
  for (const auto& c : cases) {
    BookParts p;
    p.workbookXml = c.workbookXml;
    p.stylesXml =
        "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
        "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>";
    p.sheetXml = SheetXml("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>11</v></c></row>");
    auto book = Workbook::OpenBytes(BuildBook(p));
    ASSERT_TRUE(book.ok()) << c.name << ": " << book.error().message;
    // The flag and the rendered cell are both checked, which shows that the setting reaches the
    // formatting and is not just stored.
    EXPECT_EQ(book->Date1904(), c.date1904) << c.name;
    EXPECT_EQ(*book->ReadRows("S"), (Rows{{c.a1}})) << c.name;
  }
}

// A sheet of long, repetitive notes: 57 MB that deflate about 121:1, beyond
// the 100:1 that a bomb rule must not stop at. It opens and reads whole.
TEST(Workbook, TextHeavySheetReads) {
  const std::string paragraph =
      "The customer confirmed the renewal terms for the reporting module and asked for the mobile app demo. ";
  // A note is 300 copies of a 101-byte sentence, about 30 KB. Every eighth copy is followed by a
  // marker with the row and position, such as [2-8], so rows differ and a misplaced or shortened
  // note is noticed.
  auto appendNote = [&](std::string& out, const std::string& n) {
    for (int k = 0; k < 300; ++k) {
      out += paragraph;
      if (k % 8 == 0) out.append("[").append(n).append("-").append(std::to_string(k)).append("] ");
    }
  };
  const int rows = 1850;
  std::string data = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>name</t></is></c>"
                     "<c r=\"B1\" t=\"inlineStr\"><is><t>version</t></is></c>"
                     "<c r=\"C1\" t=\"inlineStr\"><is><t>notes</t></is></c></row>";
  // The text grows to about 57 MB; reserving 58 MiB first avoids copying it again and again as it
  // grows.
  data.reserve(58u << 20);
  // Data rows run from 2 to 1851, since row 1 is the header, which gives 1851 rows in the result.
  for (int r = 2; r <= rows + 1; ++r) {
    const std::string n = std::to_string(r);
    data.append("<row r=\"").append(n).append("\"><c r=\"A").append(n).append("\" t=\"inlineStr\"><is><t>Customer ");
    data.append(n).append("</t></is></c><c r=\"B").append(n).append("\" t=\"inlineStr\"><is><t>v1</t></is></c>");
    data.append("<c r=\"C").append(n).append("\" t=\"inlineStr\"><is><t>");
    appendNote(data, n);
    data.append("</t></is></c></row>");
  }
  std::string lastNote;
  appendNote(lastNote, std::to_string(rows + 1));
  BookParts p;
  p.sheetXml = SheetXml(data);
  // Guards the premise: if the sentence or the row count shrinks, the test fails here instead of
  // passing on a smaller sheet.
  ASSERT_GT(p.sheetXml.size(), 56'000'000u);
  const std::string zip = BuildBook(p);
  // The archive already holds the sheet in compressed form, so the large text is freed before
  // reading builds its own copy.
  p.sheetXml.clear();

  auto archive = ZipArchive::OpenView(zip);
  ASSERT_TRUE(archive.ok()) << archive.error().message;
  const auto& entries = archive->Entries();
  auto sheet = std::find_if(entries.begin(), entries.end(),
                            [](const ZipEntryInfo& e) { return e.name == "xl/worksheets/sheet1.xml"; });
  ASSERT_NE(sheet, entries.end());
  // The division is between integers, so "greater than 100" means a true ratio of at least 101.
  EXPECT_GT(sheet->size / sheet->compressedSize, 100u) << "refused by a 100:1 rule";
  EXPECT_LT(sheet->size / sheet->compressedSize, 200u) << "text, not a run of one byte";
  // The view is opened on zip, which stays alive and unchanged until the last read below.
  auto book = Workbook::OpenView(zip);
  ASSERT_TRUE(book.ok()) << book.error().message;
  auto read = book->ReadRows("S");
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_EQ(read->size(), static_cast<size_t>(rows + 1));
  EXPECT_EQ(read->back(), (Row{"Customer " + std::to_string(rows + 1), "v1", lastNote}));
}

// A workbook read from a stretch of a larger file (an upload inside a spooled
// request body) or in place reads like one loaded whole.
TEST(Workbook, OpensWithinAFileAndInPlace) {
  const std::string bytes = ReadFixture("xlsxwriter_features.xlsx");
  ASSERT_FALSE(bytes.empty());
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("crm-book-test-" + std::to_string(::getpid()));
  const std::string before = "--boundary\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before the file is opened below.
  std::ofstream(path, std::ios::binary) << before << bytes << "\r\n--boundary--\r\n";
  auto whole = Workbook::OpenBytes(bytes);
  // The offset is the length of the leading text, and the length stops before the closing
  // boundary, so neither may be taken for part of the package.
  auto within = Workbook::OpenFile(path.string(), before.size(), bytes.size());
  auto inPlace = Workbook::OpenView(bytes);
  // The file is removed before any rows are read, so ReadRows must not open the path again.
  // Removing it ahead of the assertion also cleans up when opening failed.
  std::filesystem::remove(path);
  ASSERT_TRUE(whole.ok() && within.ok() && inPlace.ok());
  EXPECT_EQ(*within->ReadRows("Data"), *whole->ReadRows("Data"));
  EXPECT_EQ(*inPlace->ReadRows("Data"), *whole->ReadRows("Data"));
}

}  // namespace
}  // namespace crm::formats
