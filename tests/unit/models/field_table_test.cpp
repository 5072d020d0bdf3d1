// The field table's helpers, and the files written from the tables for the
// front end and the import: they must say what the tables say.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "models/customer.hpp"
#include "models/field_list.hpp"
#include "models/followup.hpp"

namespace crm::models {
namespace {

struct Item {
  std::string a, b, c;
};
struct ItemCreate {};
struct ItemUpdate {};
using ItemField = Field<Item, ItemCreate, ItemUpdate>;

constexpr ItemField Column(std::string_view key, std::string Item::*member, int column) {
  return {key, member, nullptr, {}, {}, Form::None, column};
}

TEST(FileColumns, InColumnOrderWithoutGaps) {
  // Table order is not column order; a field without a column is left out.
  static constexpr std::array<ItemField, 3> kFields{
      {Column("a", &Item::a, 1), Column("b", &Item::b, -1), Column("c", &Item::c, 0)}};
  constexpr auto kColumns = FileColumnsOf(kFields);
  static_assert(kColumns.second == 2);
  EXPECT_EQ(kColumns.first[0]->key, "c");
  EXPECT_EQ(kColumns.first[1]->key, "a");
  EXPECT_TRUE(FileColumnsAreDense(kFields));

  const struct {
    const char* what;
    std::array<int, 3> columns;
    bool dense;
  } kCases[] = {
      {"none", {-1, -1, -1}, true},
      {"all", {2, 0, 1}, true},
      {"a gap", {0, 2, -1}, false},
      {"not from A", {1, -1, -1}, false},
      {"a column twice", {0, 0, 1}, false},
  };
  for (const auto& c : kCases) {
    const std::array<ItemField, 3> fields{{Column("a", &Item::a, c.columns[0]), Column("b", &Item::b, c.columns[1]),
                                           Column("c", &Item::c, c.columns[2])}};
    EXPECT_EQ(FileColumnsAreDense(fields), c.dense) << c.what;
  }
}

std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(CRM_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kRewrite =
    "written from an older field table: run /usr/bin/python3 scripts/make-field-files.py path/to/crm-server";

TEST(FieldFiles, TheFrontEndsFieldsAreTheTables) {
  const std::string module = ReadSource("frontend/js/fields.js");
  const std::string start = "export const FIELDS = ";
  const size_t at = module.find(start);
  const size_t end = module.rfind(';');
  ASSERT_NE(at, std::string::npos) << module;
  ASSERT_NE(end, std::string::npos) << module;
  const std::string json = module.substr(at + start.size(), end - at - start.size());
  EXPECT_EQ(boost::json::parse(json), boost::json::parse(FieldListJson())) << kRewrite;
}

TEST(FieldFiles, TheImportTemplateHasTheImportedColumns) {
  // A byte-order mark, then the titles of the imported fields from column A on.
  std::string header = "\xEF\xBB\xBF";
  const auto [columns, n] = FileColumnsOf(kCustomerFields);
  for (size_t i = 0; i < n; ++i) {
    if (!columns[i]->imported) continue;
    header += (header.size() > 3 ? "," : "") + ColumnTitle(columns[i]->label);
  }
  EXPECT_EQ(ReadSource("frontend/template.csv"), header + "\r\n") << kRewrite;
}

}  // namespace
}  // namespace crm::models
