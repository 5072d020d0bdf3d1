// The field table's helpers, and the files written from the tables for the
// front end and the import: they must say what the tables say.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "models/customer.hpp"
#include "models/field_list.hpp"
#include "models/followup.hpp"
#include "util/error_codes.hpp"

namespace crm::models {
namespace {

// A minimal record with empty request types, enough to build field tables of three entries without
// depending on the real models.
struct Item {
  std::string a, b, c;
};
struct ItemCreate {};
struct ItemUpdate {};
using ItemField = Field<Item, ItemCreate, ItemUpdate>;

// Fills in only the key, the member and the file column. A column of -1 means the field has no
// place in the file.
constexpr ItemField Column(std::string_view key, std::string Item::*member, int column) {
  return {key, member, nullptr, {}, {}, Form::None, column};
}

TEST(FileColumns, InColumnOrderWithoutGaps) {
  // Table order is not column order; a field without a column is left out.
  static constexpr std::array<ItemField, 3> kFields{
      {Column("a", &Item::a, 1), Column("b", &Item::b, -1), Column("c", &Item::c, 0)}};
  // The result points at the table's own entries, so kFields has to be static for this to be a
  // compile-time constant. Column 0 belongs to "c" and column 1 to "a"; "b" has none, which leaves
  // a count of 2.
  constexpr auto kColumns = FileColumnsOf(kFields);
  static_assert(kColumns.second == 2);
  EXPECT_EQ(kColumns.first[0]->key, "c");
  EXPECT_EQ(kColumns.first[1]->key, "a");
  EXPECT_TRUE(FileColumnsAreDense(kFields));

  // Dense means that the columns in use are exactly 0 to n-1, each taken once. {0, 2, -1} misses
  // 1, {1, -1, -1} misses 0, and {0, 0, 1} takes 0 twice.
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

// Binary mode keeps line endings and the byte-order mark as they are on disk. A file that cannot
// be opened gives an empty string, which then fails the caller's checks.
std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(CRM_SOURCE_DIR) + "/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Printed when either file differs from the tables, since both are generated: the way to bring
// them back in line is to run the script, not to edit them by hand.
constexpr const char* kRewrite =
    "written from an older field table: run /usr/bin/python3 scripts/make-field-files.py path/to/crm-server";

TEST(FieldFiles, TheFrontEndsFieldsAreTheTables) {
  const std::string module = ReadSource("frontend/js/fields.js");
  const std::string start = "export const FIELDS = ";
  const size_t at = module.find(start);
  // The JSON ends at the last semicolon of the module, so semicolons inside labels do no harm, but
  // no other statement may follow the list.
  const size_t end = module.rfind(';');
  ASSERT_NE(at, std::string::npos) << module;
  ASSERT_NE(end, std::string::npos) << module;
  const std::string json = module.substr(at + start.size(), end - at - start.size());
  // Comparing parsed values leaves out layout and member order, so only a real difference in the
  // fields fails.
  EXPECT_EQ(boost::json::parse(json), boost::json::parse(FieldListJson())) << kRewrite;
}

TEST(FieldFiles, TheImportTemplateHasTheImportedColumns) {
  // A byte-order mark, then the titles of the exported fields from column A
  // to the last one the import reads: the import reads by position, so a
  // column it skips (the owner) keeps its place.
  const auto [columns, n] = FileColumnsOf(kCustomerFields);
  size_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    // Keeps the highest position that is imported. Columns after it are left out of the header,
    // while skipped ones before it stay.
    if (columns[i]->imported) last = i;
  }
  std::string header = "\xEF\xBB\xBF";
  for (size_t i = 0; i <= last; ++i) header += (i > 0 ? "," : "") + ColumnTitle(columns[i]->label);
  // This comparison is byte for byte, so the mark at the start and the single CRLF at the end
  // count too.
  EXPECT_EQ(ReadSource("frontend/template.csv"), header + "\r\n") << kRewrite;
}

}  // namespace
}  // namespace crm::models

namespace crm::models {
namespace {

// Reads a data file's array of customers the way the file store does:
// member by member through the streaming reader.
struct CustomerSink : json::RecordSink {
  std::vector<Customer> records;
  void BeginRecord() override { records.emplace_back(); }
  // records.back() exists because BeginRecord() adds an empty customer before the reader hands
  // over any field of it.
  Status Field(size_t i, const json::FieldValue& v) override { return SetCustomerField(records.back(), i, v); }
  void EndRecord() override {}
};

Result<std::vector<Customer>> ReadCustomerFile(std::string_view text) {
  CustomerSink sink;
  if (Status s = json::ReadRecordArray(text, CustomerKeys(), sink); !s) return s.error();
  // The list is a member of the local sink, so a plain return would copy it; the move avoids that.
  return std::move(sink.records);
}

std::string Written(const Customer& c) {
  json::Writer w;
  WriteCustomer(w, c);
  return w.Take();
}

TEST(ListField, DataFileAndRequestBodiesReadWhatTheWriterWrites) {
  Customer c;
  c.id = "c1";
  c.customerName = "Acme";
  c.tags = {"重点客户", "a \"quoted\" tag"};
  c.email = "x@example.com";
  const std::string text = Written(c);
  // Pins the written form: email comes directly before tags, quotes are escaped, and Chinese text
  // is written as plain UTF-8.
  EXPECT_NE(text.find(R"("email":"x@example.com","tags":["重点客户","a \"quoted\" tag"])"), std::string::npos) << text;

  // Through the data file's streaming reader, whole and one byte at a time,
  // and through the tree reader: the same record back.
  auto read = ReadCustomerFile("[" + text + "]");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), c);
  CustomerSink pieces;
  json::RecordArrayReader reader(CustomerKeys(), pieces);
  const std::string doc = "[" + text + "]";
  // Single bytes split the Chinese characters and the escapes between calls. Each view covers only
  // the loop variable, so the reader must keep whatever it needs from one call to the next.
  for (char ch : doc) ASSERT_TRUE(reader.Feed(std::string_view(&ch, 1)));
  ASSERT_TRUE(reader.Finish());
  ASSERT_EQ(pieces.records.size(), 1u);
  EXPECT_EQ(pieces.records.front(), c);
  Customer fromTree;
  ASSERT_TRUE(ReadCustomer(boost::json::parse(text), fromTree));
  EXPECT_EQ(fromTree, c);

  // Unset members are left out: a record without them writes as before.
  Customer plain;
  plain.customerName = "Plain";
  const std::string plainText = Written(plain);
  // The quotes around the key make this a search for a member name and not for the same word
  // inside a value.
  for (const char* key : {"tags", "email", "phone", "contactName", "company", "address", "website"}) {
    EXPECT_EQ(plainText.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
}

TEST(ListField, DataFileMembersOfTheWrongShapeFail) {
  const struct {
    const char* members;
    bool ok;
    std::vector<std::string> tags;
  } kCases[] = {
      {R"("tags":["a","b"],"customerName":"after")", true, {"a", "b"}},
      {R"("tags":[])", true, {}},
      {R"("tags":null)", true, {}},
      // A later duplicate replaces the earlier list rather than adding to it.
      {R"("tags":["a"],"tags":["b"])", true, {"b"}},
      // Unknown keys may hold anything; a known list after them still reads.
      {R"("other":[["x"],{"tags":["no"]}],"tags":["c"])", true, {"c"}},
      {R"("tags":"a")", false, {}},
      {R"("tags":[1])", false, {}},
      {R"("tags":[null])", false, {}},
      {R"("tags":[["a"]])", false, {}},
      {R"("tags":[{"a":"b"}])", false, {}},
      {R"("tags":{"a":"b"})", false, {}},
      {R"("customerName":["a"])", false, {}},
  };
  // Each case is the inside of one object, wrapped here into an array of one record.
  for (const auto& c : kCases) {
    auto read = ReadCustomerFile(std::string("[{") + c.members + "}]");
    ASSERT_EQ(read.ok(), c.ok) << c.members;
    // A failed read has no records to look at, so the checks below are for accepted cases only.
    if (!c.ok) continue;
    EXPECT_EQ(read->front().tags, c.tags) << c.members;
    // Only the first case contains "after": it shows that the member following a list is still
    // read into its own field.
    if (std::string_view(c.members).find("after") != std::string_view::npos) {
      EXPECT_EQ(read->front().customerName, "after");
    }
  }
}

TEST(ListField, UpdateBodySetsKeepsOrRemovesTheList) {
  Customer stored;
  stored.tags = {"old"};
  stored.phone = "123";
  const struct {
    const char* body;
    std::vector<std::string> tags;
  } kCases[] = {
      {R"({"phone":"456"})", {"old"}},        // absent: kept
      {R"({"tags":["x","y"]})", {"x", "y"}},  // replaced
      {R"({"tags":[]})", {}},                 // removed
      {R"({"tags":null})", {}},               // removed
  };
  for (const auto& c : kCases) {
    // A new body for each case, so that a key absent from the JSON is truly unset and not left
    // over from the case before.
    UpdateCustomerRequest body;
    ASSERT_TRUE(ReadUpdateCustomerRequest(boost::json::parse(c.body), body)) << c.body;
    // Each case changes its own copy, so every one starts from the tags {"old"}.
    Customer changed = stored;
    ApplyCustomerUpdate(changed, body);
    EXPECT_EQ(changed.tags, c.tags) << c.body;
  }
  UpdateCustomerRequest body;
  EXPECT_FALSE(ReadUpdateCustomerRequest(boost::json::parse(R"({"tags":"a,b"})"), body));
  EXPECT_FALSE(ReadUpdateCustomerRequest(boost::json::parse(R"({"tags":[1]})"), body));
  // An empty text in an update removes the stored phone, just as null or an empty list removes the
  // tags.
  ASSERT_TRUE(ReadUpdateCustomerRequest(boost::json::parse(R"({"phone":""})"), body));
  Customer changed = stored;
  ApplyCustomerUpdate(changed, body);
  EXPECT_FALSE(changed.phone.has_value());

  CreateCustomerRequest create;
  // On creation an empty email is accepted and ends up as no email at all, not as an empty string.
  ASSERT_TRUE(ReadCreateCustomerRequest(boost::json::parse(R"({"customerName":"n","tags":["t"],"email":""})"), create));
  const Customer made = CustomerFromRequest(create);
  EXPECT_EQ(made.tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(made.email.has_value());
  EXPECT_FALSE(ReadCreateCustomerRequest(boost::json::parse(R"({"tags":{"a":1}})"), create));
}

TEST(ListField, ImportCellSplitsAtCommasAndExportJoinsThem) {
  // Seventeen cells cover columns 0 to 16, and the tags sit in the last one.
  std::vector<std::string> cells(17);
  cells[0] = "Acme";
  cells[9] = "someone";  // the owner's column: never imported
  cells[10] = "Li";
  cells[12] = "";
  // Both the ordinary and the full-width comma split the cell. The parts are trimmed, the second
  // "vip" and the empty part are dropped, and the order of first appearance is kept.
  cells[16] = " vip ,华北，vip,, new ";
  const Customer c = CustomerFromRow(cells);
  EXPECT_EQ(c.tags, (std::vector<std::string>{"vip", "华北", "new"}));
  EXPECT_EQ(c.contactName, "Li");
  EXPECT_FALSE(c.email.has_value());
  EXPECT_FALSE(c.owner.has_value());
  // The field is looked up by its key, so the test does not depend on its place in the table.
  const auto& tagsField = kCustomerFields[FieldPosition(kCustomerFields, kTagsKey)];
  EXPECT_EQ(FieldText(c, tagsField), "vip, 华北, new");
  // The exported cell imports back to the same list.
  std::vector<std::string> again(17);
  again[16] = FieldText(c, tagsField);
  // Export joins with a comma and a space, and trimming on import takes that space away again.
  EXPECT_EQ(CustomerFromRow(again).tags, c.tags);
}

TEST(ContactChecks, TagsAreTrimmedDeduplicatedAndLimited) {
  const std::string forty(40, 'x');
  std::string fortyHan;
  // Each of these characters takes three bytes in UTF-8, so the string is 120 bytes long. Its
  // acceptance below shows that the limit of 40 counts characters, not bytes.
  for (int i = 0; i < 40; ++i) fortyHan += "标";
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i));
  std::vector<std::string> twentyOne = twenty;
  twentyOne.push_back("t20");
  std::vector<std::string> twentyOneWithRepeat = twenty;
  // This makes 21 entries, but " t3 " trims to a repeat of "t3", which leaves 20. The limit on the
  // number of tags therefore applies after trimming and dropping repeats.
  twentyOneWithRepeat.push_back(" t3 ");
  const struct {
    const char* what;
    std::vector<std::string> given;
    bool ok;
    std::vector<std::string> kept;
  } kCases[] = {
      {"trimmed, repeats dropped", {" a ", "b", "a", "\tb"}, true, {"a", "b"}},
      {"40 characters", {forty, fortyHan}, true, {forty, fortyHan}},
      {"20 tags", twenty, true, twenty},
      {"20 once repeats go", twentyOneWithRepeat, true, twenty},
      {"none", {}, true, {}},
      {"41 characters", {forty + "y"}, false, {}},
      {"41 Chinese characters", {fortyHan + "标"}, false, {}},
      {"empty", {"a", "  "}, false, {}},
      {"a comma", {"a,b"}, false, {}},
      {"a full-width comma", {"a，b"}, false, {}},
      {"a control character", {"a\nb"}, false, {}},
      {"21 tags", twentyOne, false, {}},
  };
  for (const auto& c : kCases) {
    // NormalizeTags changes the list in place, so it works on a copy. After a failure only the
    // error is checked, not what the list then holds.
    std::vector<std::string> tags = c.given;
    Status s = NormalizeTags(tags);
    ASSERT_EQ(s.ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(tags, c.kept) << c.what;
    } else {
      EXPECT_EQ(s.error().code, codes::kInvalidTags) << c.what;
      EXPECT_EQ(s.error().kind, ErrorKind::Invalid) << c.what;
    }
  }
}

TEST(ContactChecks, EmailAndPhone) {
  const struct {
    const char* email;
    const char* phone;
    std::string_view code;  // empty: accepted
  } kCases[] = {
      {"li.na+crm@mail.example.com", "+86 (10) 8888-6666 #12", ""},
      {"", "", ""},
      {"li@example", "", codes::kInvalidEmail},
      {"@example.com", "", codes::kInvalidEmail},
      {"li@@example.com", "", codes::kInvalidEmail},
      {"li na@example.com", "", codes::kInvalidEmail},
      {"li@example..com", "", codes::kInvalidEmail},
      {"li@.example.com", "", codes::kInvalidEmail},
      {"li@example.com.", "", codes::kInvalidEmail},
      {"example.com", "", codes::kInvalidEmail},
      {"", "123 ext. 4", codes::kInvalidPhone},
      {"", "phone", codes::kInvalidPhone},
      {"", "１２３", codes::kInvalidPhone},
  };
  for (const auto& c : kCases) {
    // The same values go into a create and an update request, and both checks must give the same
    // code. Each row has at most one bad value, so the expected code does not depend on which
    // field is checked first.
    CreateCustomerRequest create;
    create.email = c.email;
    create.phone = c.phone;
    UpdateCustomerRequest update;
    update.email = OptionalText(c.email);
    update.phone = OptionalText(c.phone);
    for (Status s : {CheckCustomerCreate(create), CheckCustomerUpdate(update)}) {
      // Success is turned into an empty code, so one comparison serves accepted and refused rows
      // alike. The last row fails because its full-width digits are not ASCII digits.
      EXPECT_EQ(s.ok() ? std::string_view() : s.error().code, c.code) << c.email << " " << c.phone;
    }
  }
  // An update that removes them (null) has nothing to check.
  UpdateCustomerRequest removal;
  removal.email = OptionalText();
  removal.phone = OptionalText();
  EXPECT_TRUE(CheckCustomerUpdate(removal));
}

}  // namespace
}  // namespace crm::models
