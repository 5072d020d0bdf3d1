// The values offered as choices, the lists narrowed to one value of a field,
// and the import's verdicts told in advance: from the file store's kept
// state, and through the defaults any other store gets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/choices.hpp"
#include "storage/files/file_stores.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;
using models::Customer;

// ListQuery::equals, sortField and CustomerChoices take a field by its index, so these must follow
// the order of kCustomerFields; a field inserted ahead of them would make the tests narrow and
// sort by another one.
constexpr size_t kType = 7;            // positions in kCustomerFields
constexpr size_t kModule = 8;
constexpr size_t kStatusProgress = 9;
constexpr size_t kCustomerName = 2;

TEST(ChoiceCount, MostUsedFirstThenTextOrderEmptyNever) {
  ChoiceCount count;
  // The empty text is added three times, as often as 洽谈中, so it would share first place if it were
  // counted.
  for (const char* v : {"签约", "lead", "洽谈中", "", "Lead", "洽谈中", "v10", "v2", "", "", "签约", "洽谈中"}) count.Add(v);
  // 洽谈中 3, 签约 2; the rest once each: pinyin (qia before qian), case
  // ignored (Lead and lead tie, then bytes decide), numbers by value.
  EXPECT_EQ(count.Ranked(SIZE_MAX), (std::vector<std::string>{"洽谈中", "签约", "Lead", "lead", "v2", "v10"}));
  // The limit cuts the list after ranking, so the two most used values stay, whatever order they
  // were added in.
  EXPECT_EQ(count.Ranked(2), (std::vector<std::string>{"洽谈中", "签约"}));
  // With nothing counted the ranking is an empty list, even though five values were asked for.
  EXPECT_TRUE(ChoiceCount().Ranked(5).empty());
}

class StoreChoicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "crm-choices-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in the buffer it is given, so the template has
    // to be a modifiable string.
    dir_ = ::mkdtemp(tmpl.data());
    store_ = NewCustomerStorage(dir_ + "/customers.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed ASSERT here leaves this helper but not the test that called it. The creation time is
  // the same for all customers, so it cannot decide their order in a list.
  void Add(const char* id, const char* name, const char* type, const char* status, const char* description = "") {
    Customer c;
    c.id = id;
    c.createdAt = *ParseRFC3339("2024-01-01T00:00:00Z");
    c.customerName = name;
    c.type = type;
    c.statusProgress = status;
    c.description = description;
    ASSERT_TRUE(store_->CreateCustomer(c));
  }
  // Runs one query both as a page and as a visit of the records, and compares the identifiers,
  // joined in order. The callers ask for a first page of ten, more than any case here matches, so
  // paging cannot make the two differ.
  std::string Ids(const ListQuery& q) {
    auto page = store_->ListCustomers(q);
    EXPECT_TRUE(page);
    std::string ids;
    for (const auto& e : page->records) ids += e->record.id;
    std::string each;
    EXPECT_TRUE(store_->EachCustomer(q, [&](const Customer& c) -> Status {
      each += c.id;
      return {};
    }));
    EXPECT_EQ(each, ids) << "an export must hold what the list shows";
    return ids;
  }
  std::string FileText() {
    std::ifstream in(dir_ + "/customers.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::shared_ptr<CustomerStorage> store_;
};

TEST_F(StoreChoicesTest, ExactValuesNarrowTheListAllOfThemTogether) {
  // Ids in file order; the list shows them in file order here (equal times).
  Add("a", "Acme", "lead", "open");
  Add("b", "Beta", "Lead", "open");
  Add("c", "Gamma", "lead ", "won");
  Add("d", "Delta", "lead", "won");
  Add("e", "Eta", "", "open");
  // A record must pass all the pairs in equals and the search words as well. Type "lead" with
  // status "won" leaves d alone: c is won too, but its type ends in a space.
  struct Case {
    std::vector<FieldEquals> equals;
    std::vector<std::string> words;
    const char* ids;
  } cases[] = {
      {{{kType, "lead"}}, {}, "ad"},  // exact bytes: neither "Lead" nor "lead "
      {{{kType, "Lead"}}, {}, "b"},
      {{{kType, "lead"}, {kStatusProgress, "won"}}, {}, "d"},
      {{{kType, "lead"}, {kStatusProgress, "lost"}}, {}, ""},
      {{{kStatusProgress, "open"}}, {"et"}, "be"},  // with a search: "et" is in Beta and Eta
      {{{kType, ""}}, {}, "e"},
      {{{1, "2024-01-01T00:00:00Z"}}, {}, ""},  // a time is no text: nothing matches
  };
  for (const auto& c : cases) {
    ListQuery q = ListQuery::ForPage(1, 10);
    q.equals = c.equals;
    q.words = c.words;
    // The failure message takes the first pair's value, so each case needs at least one pair in
    // equals.
    EXPECT_EQ(Ids(q), c.ids) << c.equals.front().value;
  }
  // Sorted and paged like any selection.
  ListQuery q = ListQuery::ForPage(2, 1);
  q.equals = {{kStatusProgress, "open"}};
  q.sortField = kCustomerName;
  q.descending = true;
  auto page = store_->ListCustomers(q);
  ASSERT_TRUE(page);
  // The total counts the matches before paging: a, b and e are open, though the page holds one
  // record. In descending order the second page of size one is the middle name.
  EXPECT_EQ(page->total, 3u);
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0]->record.id, "b");  // Eta, Beta, Acme
}

TEST_F(StoreChoicesTest, ChoicesFollowEveryChangeOfTheFile) {
  Add("a", "Acme", "lead", "open");
  Add("b", "Beta", "trial", "open");
  Add("c", "Gamma", "trial", "");
  // The lists come back in the order of this vector, not in the order of the fields' positions, so
  // index 0 below is the status.
  const std::vector<size_t> fields{kStatusProgress, kType, kModule};
  auto lists = store_->CustomerChoices(fields, 10);
  ASSERT_TRUE(lists);
  // Trial is used twice and lead once. No customer has a module, and that field still gets its own
  // empty list, so the lists stay aligned with the fields asked for.
  EXPECT_EQ(*lists, (ChoiceLists{{"open"}, {"trial", "lead"}, {}}));

  Add("d", "Delta", "lead", "won");
  Add("e", "Eta", "lead", "won");
  lists = store_->CustomerChoices(fields, 1);
  ASSERT_TRUE(lists);
  // Two more leads make it three against two trials, so the top type changes. Open and won now
  // have two each, and text order puts open first when just one value is kept.
  EXPECT_EQ(*lists, (ChoiceLists{{"open"}, {"lead"}, {}}));

  // A change by another program is seen too.
  std::string text = FileText();
  // Searching from the start again ends because the new text does not contain the old one. Both
  // are six bytes long with their quotes, so the file keeps its size and the store has to notice
  // the change by something else.
  for (size_t at = text.find("\"open\""); at != std::string::npos; at = text.find("\"open\"")) text.replace(at, 6, "\"shut\"");
  // The stream is a temporary, closed at the end of this statement, so the new text is in the file
  // before the store is asked again.
  std::ofstream(dir_ + "/customers.json", std::ios::trunc) << text;
  lists = store_->CustomerChoices(fields, 10);
  ASSERT_TRUE(lists);
  // Shut took over both uses of open, which ties it with won at two; text order decides.
  EXPECT_EQ((*lists)[0], (std::vector<std::string>{"shut", "won"}));
}

TEST_F(StoreChoicesTest, JudgingAnImportAgreesWithTheImportAndSavesNothing) {
  Add("a", "Acme", "", "", "stored need");
  std::vector<Customer> rows(5);
  const char* descriptions[] = {"new need", "stored need", "new need", "", ""};
  // Row 1 repeats the stored customer's need, row 2 repeats row 0, and row 4 repeats the empty
  // text of row 3.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].description = descriptions[i];
  const std::string before = FileText();

  auto verdicts = store_->JudgeImport(rows);
  ASSERT_TRUE(verdicts);
  ASSERT_EQ(verdicts->size(), 5u);
  const bool duplicate[] = {false, true, true, false, true};
  // The earlier row is named just for a match within the batch. Row 1 is a duplicate with no
  // earlier row, because what it matches is already stored.
  const std::optional<size_t> earlier[] = {std::nullopt, std::nullopt, 0, std::nullopt, 3};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*verdicts)[i].duplicate, duplicate[i]) << i;
    EXPECT_EQ((*verdicts)[i].earlier, earlier[i]) << i;
  }
  // This has to be compared before the import below, which does change the file.
  EXPECT_EQ(FileText(), before);

  const ImportOutcome outcome = store_->ImportCustomers(rows);
  // Rows 0 and 3 are the two new ones, the same two that were judged not to be duplicates.
  EXPECT_EQ(outcome.counts.imported, 2);
  EXPECT_EQ(outcome.counts.duplicates, 3);
}

// A store that implements only the required operations, forwarding them to
// the file store: what any other store gets from the defaults.
class PlainStore final : public CustomerStorage {
 public:
  // The test wraps the very store it also asks directly, so both answer from the same records and
  // a difference can come just from the defaults.
  explicit PlainStore(std::shared_ptr<CustomerStorage> inner) : inner_(std::move(inner)) {}
  Result<StoredCustomer> Create(Customer c) override { return inner_->Create(std::move(c)); }
  Status Delete(const std::string& id) override { return inner_->Delete(id); }
  Result<Page<Customer>> List(const ListQuery& q) override { return inner_->List(q); }
  Status Each(const ListQuery& q, const Visit& visit) override { return inner_->Each(q, visit); }
  Result<StoredCustomer> Get(const std::string& id) override { return inner_->Get(id); }
  Status Change(const std::string& id, const Update& u) override { return inner_->Change(id, u); }
  Result<std::vector<Customer>> ApplyBatch(const RecordBatch<Customer>& b) override { return inner_->ApplyBatch(b); }
  Result<std::vector<std::string>> CustomerNames() override { return inner_->CustomerNames(); }
  BatchImport ImportAtOnce(const std::vector<Customer>& c) override { return inner_->ImportAtOnce(c); }

 private:
  std::shared_ptr<CustomerStorage> inner_;
};

TEST_F(StoreChoicesTest, TheDefaultsAgreeWithTheFileStore) {
  Add("a", "Acme", "trial", "open", "x");
  Add("b", "Beta", "lead", "open", "y");
  Add("c", "Gamma", "lead", "won", "x");
  Add("d", "Delta", "Lead", "", "");
  PlainStore plain(store_);
  const std::vector<size_t> fields{kType, kStatusProgress};
  auto mine = plain.CustomerChoices(fields, 2);
  auto kept = store_->CustomerChoices(fields, 2);
  ASSERT_TRUE(mine && kept);
  EXPECT_EQ(*mine, *kept);
  // Lead has two uses; Lead with a capital and trial have one each, and text order gives the
  // second place to the capital one. Fixed values are checked too, since two equal answers could
  // both be wrong.
  EXPECT_EQ(*mine, (ChoiceLists{{"lead", "Lead"}, {"open", "won"}}));

  std::vector<Customer> rows(3);
  rows[0].description = "y";
  rows[1].description = "z";
  rows[2].description = "z";
  auto a = plain.JudgeImport(rows);
  auto b = store_->JudgeImport(rows);
  ASSERT_TRUE(a && b);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((*a)[i].duplicate, (*b)[i].duplicate) << i;
    EXPECT_EQ((*a)[i].earlier, (*b)[i].earlier) << i;
  }
  // Row 0 matches the stored need of b, row 1 is new, and row 2 repeats row 1, which is why it
  // names index 1.
  EXPECT_TRUE((*a)[0].duplicate);
  EXPECT_FALSE((*a)[1].duplicate);
  EXPECT_EQ((*a)[2].earlier, std::optional<size_t>(1));
}

TEST(FollowUpChoices, FromTheFileStore) {
  std::string tmpl = (fs::temp_directory_path() / "crm-fchoices-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto store = NewFollowUpStorage(dir + "/followups.json");
  for (const char* level : {"A", "B", "B", ""}) {
    models::FollowUp f;
    f.customerLevel = level;
    f.industry = "制造";
    ASSERT_TRUE(store->CreateFollowUp(f));
  }
  const std::vector<size_t> fields{4, 5};  // customerLevel, industry
  auto lists = store->FollowUpChoices(fields, 10);
  ASSERT_TRUE(lists);
  // B is used twice and A once, and the empty level is left out. The one industry shared by all
  // four follow-ups is offered once.
  EXPECT_EQ(*lists, (ChoiceLists{{"B", "A"}, {"制造"}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace crm::storage
