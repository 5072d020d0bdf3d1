// The pieces a list query is made of: the words of a search, the byte-order
// keys of times and flags, the text that tells selections apart, and the
// store's two ways of handing out a selection (a page, every record).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/files/file_stores.hpp"
#include "storage/list_query.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;

TEST(SearchWords, SplitAtWhiteSpaceAndFoldCase) {
  struct Case {
    const char* q;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"Acme", {"acme"}},
      {"  ACME   crm ", {"acme", "crm"}},
      {"a\tb\nc\rd\fe\vf", {"a", "b", "c", "d", "e", "f"}},
      {"MÜLLER Straße", {"müller", "strasse"}},
      {"北京 科技", {"北京", "科技"}},
      // Other punctuation is part of a word.
      {"v1.5,beta", {"v1.5,beta"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchWords(c.q), c.words) << c.q;
}

TEST(SortKeys, InstantKeysOrderLikeTheInstants) {
  // In time order; equal instants in different offsets side by side.
  const char* const times[] = {
      "0001-01-01T00:00:00Z",
      "1900-06-01T12:00:00Z",
      "1969-12-31T23:59:59Z",
      "1969-12-31T23:59:59.9Z",
      "1970-01-01T00:00:00Z",
      "1970-01-01T00:00:00.000000001Z",
      "2030-01-01T07:59:59.999999999+08:00",
      "2030-01-01T00:00:00Z",
      "2030-01-01T08:00:00+08:00",
      "2029-12-31T19:00:00-05:00",
      "2030-01-01T00:00:00.5Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (size_t i = 0; i + 1 < std::size(times); ++i) {
    const Timestamp a = *ParseRFC3339(times[i]);
    const Timestamp b = *ParseRFC3339(times[i + 1]);
    const std::string ka = InstantSortKey(a);
    const std::string kb = InstantSortKey(b);
    if (a == b) {
      EXPECT_EQ(ka, kb) << times[i] << " = " << times[i + 1];
    } else {
      EXPECT_LT(ka, kb) << times[i] << " < " << times[i + 1];
    }
  }
  EXPECT_LT(FlagSortKey(false), FlagSortKey(true));
}

TEST(SelectionKey, SameOnlyForTheSameSelection) {
  const Timestamp t1 = *ParseRFC3339("2030-01-01T00:00:00Z");
  const Timestamp t2 = *ParseRFC3339("2030-01-01T00:00:00.5Z");
  ListQuery base = ListQuery::ForPage(1, 10);
  base.words = {"ab", "c"};
  base.sortField = 2;

  ListQuery otherPage = base;
  otherPage.page = {7, 3};
  EXPECT_EQ(base.SelectionKey(), otherPage.SelectionKey());

  std::vector<ListQuery> variants;
  auto vary = [&](auto change) {
    ListQuery q = base;
    change(q);
    variants.push_back(q);
  };
  vary([](ListQuery&) {});
  vary([](ListQuery& q) { q.words = {"a", "bc"}; });
  vary([](ListQuery& q) { q.words = {"abc"}; });
  vary([](ListQuery& q) { q.words = {"c", "ab"}; });
  vary([](ListQuery& q) { q.words.clear(); });
  vary([](ListQuery& q) { q.sortField = 3; });
  vary([](ListQuery& q) { q.sortField.reset(); });
  vary([](ListQuery& q) { q.descending = true; });
  vary([&](ListQuery& q) { q.from = t1; });
  vary([&](ListQuery& q) { q.to = t1; });
  vary([&](ListQuery& q) { q.from = t1, q.to = t2; });
  vary([&](ListQuery& q) { q.from = t2, q.to = t1; });
  vary([](ListQuery& q) { q.equals = {{7, "a"}}; });
  vary([](ListQuery& q) { q.equals = {{7, "ab"}}; });
  vary([](ListQuery& q) { q.equals = {{8, "a"}}; });
  vary([](ListQuery& q) { q.equals = {{7, ""}}; });
  vary([](ListQuery& q) { q.equals = {{7, "a"}, {8, "b"}}; });
  // A value that spells out what a second condition would add.
  vary([](ListQuery& q) { q.equals = {{7, "a|8=1:b"}}; });
  for (size_t i = 0; i < variants.size(); ++i) {
    for (size_t j = i + 1; j < variants.size(); ++j) {
      EXPECT_NE(variants[i].SelectionKey(), variants[j].SelectionKey()) << i << " vs " << j;
    }
  }
}

class CustomerQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "crm-query-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    store_ = NewCustomerStorage(dir_ + "/customers.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Add(const char* id, const char* createdAt, const char* name, const char* type) {
    models::Customer c;
    c.id = id;
    c.createdAt = *ParseRFC3339(createdAt);
    c.customerName = name;
    c.type = type;
    ASSERT_TRUE(store_->CreateCustomer(c));
  }

  std::string Page(const ListQuery& q) {
    auto page = store_->ListCustomers(q);
    EXPECT_TRUE(page);
    std::string ids;
    for (const auto& e : page->records) ids += e->record.id;
    return ids;
  }

  std::string Each(const ListQuery& q) {
    std::string ids;
    EXPECT_TRUE(store_->EachCustomer(q, [&](const models::Customer& c) -> Status {
      ids += c.id;
      return {};
    }));
    return ids;
  }

  std::string dir_;
  std::shared_ptr<CustomerStorage> store_;
};

// The export walks what the list pages show, in the same order and without
// the page limit; a failing visit stops the walk.
TEST_F(CustomerQueryTest, EveryRecordOfASelectionInItsPagesOrder) {
  Add("a", "2024-01-01T00:00:00Z", "beta", "lead");
  Add("b", "2024-01-03T00:00:00Z", "Alpha", "lead");
  Add("c", "2024-01-02T00:00:00Z", "alpha", "trial");
  Add("d", "2024-01-04T00:00:00Z", "北京", "LEAD");

  ListQuery q = ListQuery::ForPage(1, 2);
  EXPECT_EQ(Each(q), "dbca");
  q.words = {"lead"};
  q.sortField = 2;  // customerName
  EXPECT_EQ(Page(q), "db");
  q.page.page = 2;
  EXPECT_EQ(Page(q), "a");
  EXPECT_EQ(Each(q), "dba");
  q.descending = true;
  q.words.clear();
  EXPECT_EQ(Each(q), "abcd");  // Alpha and alpha tie: newest first both ways

  int visited = 0;
  const Status stopped = store_->EachCustomer(q, [&](const models::Customer&) -> Status {
    return ++visited == 2 ? Status(Error{"disk full"}) : Status{};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
  EXPECT_EQ(visited, 2);
}

TEST_F(CustomerQueryTest, ASelectionFollowsChangesOfTheRecords) {
  Add("a", "2024-01-01T00:00:00Z", "beta", "lead");
  Add("b", "2024-01-02T00:00:00Z", "gamma", "trial");
  ListQuery q = ListQuery::ForPage(1, 10);
  q.words = {"lead"};
  q.sortField = 2;
  EXPECT_EQ(Page(q), "a");
  EXPECT_EQ(Page(q), "a");  // answered from what the store keeps

  models::UpdateCustomerRequest u;
  u.type = "Lead";
  u.customerName = "alpha";
  ASSERT_TRUE(store_->UpdateCustomer("b", u));
  EXPECT_EQ(Page(q), "ba");

  // Another hand rewrites the file: the next query reads it.
  std::ofstream(dir_ + "/customers.json", std::ios::trunc)
      << R"([{"id":"z","createdAt":"2024-01-05T00:00:00Z","customerName":"zeta","type":"lead"}])";
  EXPECT_EQ(Page(q), "z");
}

// A sort walks one kept order per field, both ways: equal keys stay in the
// list's usual order (newest first) in either direction, whatever the
// filter takes out of the runs of equal keys, and whichever direction is
// asked first.
TEST_F(CustomerQueryTest, EqualKeysKeepTheListOrderInBothDirections) {
  ListQuery q = ListQuery::ForPage(1, 10);
  q.sortField = 7;  // type
  q.descending = true;
  EXPECT_EQ(Page(q), "");  // no records, no runs

  Add("a", "2024-01-01T00:00:00Z", "keep", "y");
  Add("b", "2024-01-02T00:00:00Z", "drop", "x");
  Add("c", "2024-01-03T00:00:00Z", "keep", "z");
  Add("d", "2024-01-04T00:00:00Z", "keep", "x");
  Add("e", "2024-01-05T00:00:00Z", "keep", "y");
  const Timestamp jan2 = *ParseRFC3339("2024-01-02T00:00:00Z");
  struct Case {
    bool descending;
    bool word;
    bool range;
    const char* ids;
  } cases[] = {
      {true, false, false, "ceadb"},  {false, false, false, "dbeac"}, {true, false, false, "ceadb"},
      {false, true, false, "deac"},   {true, true, false, "cead"},    {true, false, true, "cedb"},
      {false, false, true, "dbec"},   {true, true, true, "ced"},      {false, true, true, "dec"},
  };
  for (const auto& c : cases) {
    ListQuery cq = q;
    cq.descending = c.descending;
    if (c.word) cq.words = {"keep"};
    if (c.range) cq.from = jan2;
    EXPECT_EQ(Page(cq), c.ids) << c.descending << c.word << c.range;
    EXPECT_EQ(Each(cq), c.ids) << c.descending << c.word << c.range;
  }
}

// The search looks through all records' texts at once: a word found in one
// record must not select its neighbours, every word must occur in the same
// record, and a word that occurs twice in one record selects it once.
TEST_F(CustomerQueryTest, SearchSelectsOnlyTheRecordsHoldingEveryWord) {
  Add("a", "2024-01-01T00:00:00Z", "alpha beta alpha", "lead");
  Add("b", "2024-01-02T00:00:00Z", "gamma", "alpha");
  Add("c", "2024-01-03T00:00:00Z", "delta", "trial");
  Add("d", "2024-01-04T00:00:00Z", "Beta", "lead");
  struct Case {
    std::vector<std::string> words;
    const char* ids;
  } cases[] = {
      {{"alpha"}, "ba"},  {{"beta"}, "da"},       {{"alpha", "beta"}, "a"}, {{"lead", "beta"}, "da"},
      {{"trial"}, "c"},   {{"zeta"}, ""},         {{"a"}, "dcba"},          {{"ta", "lead"}, "da"},
      {{"gamma", "lead"}, ""},
  };
  for (const auto& c : cases) {
    ListQuery q = ListQuery::ForPage(1, 10);
    q.words = c.words;
    EXPECT_EQ(Page(q), c.ids) << c.words.front();
  }
}

}  // namespace
}  // namespace crm::storage
