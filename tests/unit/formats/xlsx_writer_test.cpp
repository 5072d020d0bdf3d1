#include "formats/xlsx_writer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "formats/workbook.hpp"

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

}  // namespace
}  // namespace crm::formats
