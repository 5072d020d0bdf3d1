#include "formats/xlsx_writer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "formats/workbook.hpp"
#include "formats/zip_archive.hpp"

namespace crm::formats {
namespace {

namespace fs = std::filesystem;

class XlsxWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "crm-xlsx-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the rows, then reads the sheet back with the import's reader.
  std::vector<Row> RoundTrip(const std::vector<std::vector<std::string_view>>& rows) {
    const std::string path = dir_ + "/book.xlsx";
    {
      XlsxTextWriter writer(path, "Sheet1", dir_);
      for (const auto& row : rows) EXPECT_TRUE(writer.AddRow(row));
      EXPECT_TRUE(writer.Close());
    }
    auto book = Workbook::OpenFile(path);
    if (!book) {
      ADD_FAILURE() << book.error().message;
      return {};
    }
    auto read = book->ReadRows(book->SheetNames().at(0));
    if (!read) {
      ADD_FAILURE() << read.error().message;
      return {};
    }
    return *read;
  }

  // A part of the written package, or "" when it cannot be read.
  static std::string Part(const std::string& path, std::string_view name) {
    auto zip = ZipArchive::OpenFile(path, 0, fs::file_size(path));
    if (!zip) return "";
    auto part = zip->ReadAll(name);
    return part ? *part : "";
  }

  std::string dir_;
};

// Every text comes back as it was written: texts that read as numbers,
// dates, truth values or formulas, control characters, and texts that look
// like the sheet's own escapes of control characters.
TEST_F(XlsxWriterTest, TextsReadBackUnchanged) {
  const std::vector<std::string_view> texts = {
      "=1+1",     "+1",          "-2",         "@x",          "007",       "1e3",         "2024-01-02",
      "TRUE",     "  spaced  ",  "a\r\nb",     "lone\rcr",    "tab\there", "_x000D_",     "a_x0041_b",
      "_x005F_",  "_x00zz_",     "_x0041",     "__x0041__",   "北京",      "\"quoted\"",  "<&>",
  };
  const auto rows = RoundTrip({texts});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(rows[0][i], texts[i]) << i;
}

TEST_F(XlsxWriterTest, EmptyTextsLeaveCellsOut) {
  const auto rows = RoundTrip({{"a", "", "c"}, {"", ""}, {"", "b"}});
  EXPECT_EQ(rows, (std::vector<Row>{{"a", "", "c"}, {}, {"", "b"}}));
}

TEST(ExcelDateTime, SerialsOfThe1900SystemWithinItsRange) {
  struct Case {
    int64_t localSeconds;
    int32_t nanos;
    std::optional<double> serial;
  } cases[] = {
      {0, 0, 25569.0},                                   // 1970-01-01
      {1797602709, 0, 46374.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0},  // 2026-12-18 14:05:09
      {-2203891200, 0, 61.0},                            // 1900-03-01, the first unambiguous day
      {-2203891201, 0, std::nullopt},                    // a second before it
      {43200, 500000000, 25569.0 + 43200.5 / 86400.0},   // the fraction of a second counts
      {253402300799, 0, 2958465.0 + 86399 / 86400.0},    // 9999-12-31 23:59:59
      {253402300800, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto serial = ExcelDateTime(c.localSeconds, c.nanos);
    ASSERT_EQ(serial.has_value(), c.serial.has_value()) << c.localSeconds;
    if (serial) {
      EXPECT_DOUBLE_EQ(*serial, *c.serial) << c.localSeconds;
    }
  }
}

// A sheet with a header row: dates as numbers in a date-time format (the
// import's reader renders them by it), the header frozen and filtered, and
// columns sized to their texts within bounds.
TEST_F(XlsxWriterTest, HeaderRowIsFrozenFilteredAndColumnsFitTheirTexts) {
  const std::string path = dir_ + "/book.xlsx";
  const std::string longText(200, 'x');
  {
    XlsxTextWriter writer(path, "Sheet1", dir_, true);
    ASSERT_TRUE(writer.AddRow(std::vector<std::string_view>{"Name", "When", "Notes", "客户"}));
    ASSERT_TRUE(writer.AddRow(std::vector<XlsxCell>{{"Acme", std::nullopt},
                                                    {"", ExcelDateTime(1797602709)},
                                                    {longText, std::nullopt},
                                                    {"北京科技有限公司", std::nullopt}}));
    ASSERT_TRUE(writer.AddRow(std::vector<XlsxCell>{{"B", std::nullopt}, {"not a time", std::nullopt}}));
    ASSERT_TRUE(writer.Close());
  }
  auto book = Workbook::OpenFile(path);
  ASSERT_TRUE(book) << book.error().message;
  auto rows = book->ReadRows(book->SheetNames().at(0));
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<Row>{{"Name", "When", "Notes", "客户"},
                                     {"Acme", "2026-12-18 14:05:09", longText, "北京科技有限公司"},
                                     {"B", "not a time"}}));

  const std::string sheet = Part(path, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find(R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"),
            std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(<autoFilter ref="A1:D3"/>)"), std::string::npos) << sheet;
  // Widths: "Name" and the filter button at the least width, the time's
  // text, the long text at the bound, eight wide characters as sixteen.
  EXPECT_NE(sheet.find(R"(<cols><col min="1" max="1" width="8.7109375" customWidth="1"/>)"
                       R"(<col min="2" max="2" width="20.7109375" customWidth="1"/>)"
                       R"(<col min="3" max="3" width="60.7109375" customWidth="1"/>)"
                       R"(<col min="4" max="4" width="17.7109375" customWidth="1"/></cols>)"),
            std::string::npos) << sheet;
  // The time is a number cell styled with the date-time format.
  const std::string styles = Part(path, "xl/styles.xml");
  EXPECT_NE(styles.find(R"(formatCode="yyyy-mm-dd hh:mm:ss")"), std::string::npos) << styles;
  EXPECT_NE(sheet.find(R"(<c r="B2" s="1"><v>46374.58690972222)"), std::string::npos) << sheet;
}

TEST_F(XlsxWriterTest, WithoutAHeaderRowTheSheetHasNoLayout) {
  const std::string path = dir_ + "/plain.xlsx";
  {
    XlsxTextWriter writer(path, "Sheet1", dir_);
    ASSERT_TRUE(writer.AddRow(std::vector<std::string_view>{"a", "b"}));
    ASSERT_TRUE(writer.Close());
  }
  const std::string sheet = Part(path, "xl/worksheets/sheet1.xml");
  ASSERT_NE(sheet.find("<sheetData>"), std::string::npos) << sheet;
  for (const char* part : {"<pane", "<autoFilter", "<cols>"}) EXPECT_EQ(sheet.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace crm::formats
