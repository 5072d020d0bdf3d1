// What every record store promises, run against each backend: the JSON
// files in a temporary folder, and PostgreSQL in a schema of its own in the
// tests' cluster. The same requests must give the same records, the same
// reply bytes and the same order on both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>

#include "storage/files/file_stores.hpp"
#include "storage/files/history_file.hpp"
#include "storage/pg/pg_stores.hpp"
#include "support/pg_test_schema.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;
using models::Customer;
using models::FollowUp;

// Opens the JSON stores in a new temporary folder and removes it at the end. It offers the same
// members as PostgresBackend, since the fixture uses either through a template and not a base
// class. If the history cannot be opened, customers stays null, which is what SetUp looks for.
class JsonBackend {
 public:
  static constexpr const char* kName = "Json";
  JsonBackend() {
    std::string pattern = (fs::temp_directory_path() / "crm-contract-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to
    // be a writable string of our own and not a literal.
    dir_ = ::mkdtemp(pattern.data());
    // The history comes first because both record stores are handed it when they are made.
    auto log = OpenHistoryFile(dir_);
    if (!log) return;
    history = *log;
    customers = NewCustomerStorage(dir_ + "/customers.json", *log);
    followUps = NewFollowUpStorage(dir_ + "/followups.json", *log);
  }
  ~JsonBackend() { fs::remove_all(dir_); }
  std::string Why() const { return {}; }

  std::shared_ptr<CustomerStorage> customers;
  std::shared_ptr<FollowUpStorage> followUps;
  std::shared_ptr<HistoryStorage> history;

 private:
  std::string dir_;
};

// Opens the PostgreSQL stores in a schema that belongs to this object. When the schema or the
// stores are not ready, the constructor returns early with the store pointers null and the reason
// in why_, since the fixture can report a failure and a constructor has no result to return.
class PostgresBackend {
 public:
  static constexpr const char* kName = "Postgres";
  PostgresBackend() {
    if (!schema.Ready()) {
      why_ = schema.Why();
      return;
    }
    auto stores = OpenPostgresStores(schema.Url(), 4);
    if (!stores) {
      why_ = stores.error().message;
      return;
    }
    customers = stores->customers;
    followUps = stores->followUps;
    history = stores->history;
  }
  std::string Why() const { return why_; }

  // Declared first: the stores close their connections before the schema goes.
  test::PgTestSchema schema;
  std::shared_ptr<CustomerStorage> customers;
  std::shared_ptr<FollowUpStorage> followUps;
  std::shared_ptr<HistoryStorage> history;

 private:
  std::string why_;
};

// googletest builds a new fixture for each test and each backend type, so every test begins with
// stores of its own and may count records and history entries from zero.
template <class Backend>
class StoreContract : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. That is why the accessors below can
  // dereference the pointers without a check. Testing customers is enough because both backends
  // set it only after their earlier steps succeeded.
  void SetUp() override { ASSERT_TRUE(backend_.customers) << "backend not ready: " << backend_.Why(); }

  // The tests reach these through this-> because their base class depends on the backend type, and
  // a plain name would not be looked up there.
  CustomerStorage& Customers() { return *backend_.customers; }
  FollowUpStorage& FollowUps() { return *backend_.followUps; }
  HistoryStorage& History() { return *backend_.history; }

  Backend backend_;
};

// Gives googletest the backend's name for the suite, so a failure reads StoreContract/Json or
// StoreContract/Postgres and not a bare index.
struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

using Backends = ::testing::Types<JsonBackend, PostgresBackend>;
TYPED_TEST_SUITE(StoreContract, Backends, BackendNames);

// Dereferences the parse result unchecked, so only well-formed RFC 3339 text may be passed.
Timestamp T(const char* text) { return *ParseRFC3339(text); }

// Without createdAt the time stays unset and the store fills in the current one. Tests that
// compare an order mostly pass times, so that it does not hang on the clock.
Customer NewCustomer(std::string name, std::string description, const char* createdAt = nullptr) {
  Customer c;
  c.customerName = std::move(name);
  c.description = std::move(description);
  if (createdAt != nullptr) c.createdAt = T(createdAt);
  return c;
}

template <class Record>
std::vector<std::string> NamesOf(const Page<Record>& page) {
  std::vector<std::string> out;
  for (const auto& e : page.records) out.push_back(e->record.customerName);
  return out;
}

// One page of 100 holds the whole selection for tests with fewer records, so they can compare
// complete lists. Tests with more records ask for a larger page themselves.
ListQuery Query(std::string_view q = {}, std::optional<size_t> sortField = {}, bool descending = false) {
  ListQuery query = ListQuery::ForPage(1, 100);
  query.words = SearchWords(q);
  query.sortField = sortField;
  query.descending = descending;
  return query;
}

// Sort fields are passed as positions. The cases below expect name order for 2 and creation order
// for 1, so these two numbers must follow any change to the order of the customer fields.
constexpr size_t kCustomerNameField = 2;
constexpr size_t kCreatedAtField = 1;

// Feeds one record with text that is easily altered on the way to a file or a database, then
// compares the reply bytes after creating, after reading by identifier and after listing. The
// create reply is the reference, so a store may not answer with something other than what it later
// reads back.
TYPED_TEST(StoreContract, CreateKeepsTimesExactlyAndEveryReadGivesTheSameBytes) {
  // The length is given because the constructor from a plain literal would stop at the NUL: three
  // letters, the NUL and six more letters make 10.
  Customer given = NewCustomer("Ünïcode 客户 \"q\" <tag>", std::string("nul\0inside", 10),
                               "2026-03-01T10:00:00.123456789+08:00");
  // The byte 0xFF does not occur in valid UTF-8, so this value shows whether both backends treat
  // broken text alike in replies.
  given.reporter = "bad \xFF byte";
  auto created = this->Customers().CreateCustomer(given);
  ASSERT_TRUE(created) << created.error().message;
  const std::string reply = (*created)->ReplyJson();
  // All nine fraction digits and the offset must survive. A PostgreSQL timestamp column alone
  // keeps microseconds and no offset, so it would lose the final 789 and the +08:00.
  EXPECT_NE(reply.find("\"createdAt\":\"2026-03-01T10:00:00.123456789+08:00\""), std::string::npos) << reply;
  const std::string id = (*created)->record.id;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto found = this->Customers().GetCustomerByID(id);
  // Two checks in one: the outer value says the store could answer, the inner pointer that a
  // record has this identifier.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ReplyJson(), reply);
  EXPECT_EQ((*found)->record.description, given.description);
  auto page = this->Customers().ListCustomers(Query());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0]->ReplyJson(), reply);

  // An unset time gets the current one; a missing identifier finds nothing.
  auto fresh = this->Customers().CreateCustomer(NewCustomer("now", "d2"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->record.createdAt.IsZero());
  auto missing = this->Customers().GetCustomerByID("no-such-id");
  // Finding nothing is a success that holds a null pointer, not an error, so callers have to test
  // both.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
}

TYPED_TEST(StoreContract, NewestFirstPagedAndCountedOnTheWholeList) {
  const char* times[] = {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00+01:00",
                         "2024-01-04T00:00:00.5Z", "2024-01-02T00:00:00Z"};
  // The times are out of order on purpose, so that list order differs from storing order. c2 has a
  // +01:00 offset and is 23:00 UTC on 4 January, which still puts it before c3, half a second into
  // that day.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(this->Customers().CreateCustomer(NewCustomer("c" + std::to_string(i), "d" + std::to_string(i), times[i])));
  }
  struct Case {
    int64_t page, size;
    std::vector<std::string> names;
    int64_t totalPages;
  };
  // Five records at two a page make three pages. Page 4 lies past the end and is empty, yet it
  // must report the same total and page count as the others. The last case would overflow if page
  // and size were simply multiplied.
  const Case cases[] = {
      {1, 10, {"c2", "c3", "c0", "c4", "c1"}, 1},
      {1, 2, {"c2", "c3"}, 3},
      {3, 2, {"c1"}, 3},
      {4, 2, {}, 3},
      {INT64_MAX, INT64_MAX, {}, 1},
  };
  for (const auto& c : cases) {
    auto page = this->Customers().ListCustomers(ListQuery::ForPage(c.page, c.size));
    ASSERT_TRUE(page);
    EXPECT_EQ(NamesOf(*page), c.names) << c.page << "/" << c.size;
    // Checked on the empty pages too: a count that travelled only with the page's rows would be
    // lost there.
    EXPECT_EQ(page->total, 5u);
    EXPECT_EQ(page->totalPages, c.totalPages);
  }
}

TYPED_TEST(StoreContract, UpdateAndDeleteActOnTheRecordAndIgnoreUnknownIds) {
  auto a = this->Customers().CreateCustomer(NewCustomer("a", "da", "2024-01-01T00:00:00Z"));
  auto b = this->Customers().CreateCustomer(NewCustomer("b", "db", "2024-01-02T00:00:00Z"));
  ASSERT_TRUE(a && b);
  // Members left unset in the request keep the record's value, which is why the description is
  // still "da" afterwards. An empty text is a value like others and counts as set.
  models::UpdateCustomerRequest u;
  u.customerName = "a2";
  u.solution = "";
  ASSERT_TRUE(this->Customers().UpdateCustomer((*a)->record.id, u));
  // Updating an unknown identifier succeeds and changes nothing; the delete below follows the same
  // rule. ApplyBatch, by contrast, refuses unknown identifiers.
  ASSERT_TRUE(this->Customers().UpdateCustomer("unknown", u));
  auto changed = this->Customers().GetCustomerByID((*a)->record.id);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ((*changed)->record.customerName, "a2");
  EXPECT_EQ((*changed)->record.description, "da");
  EXPECT_EQ(FormatRFC3339((*changed)->record.createdAt), "2024-01-01T00:00:00Z");

  ASSERT_TRUE(this->Customers().DeleteCustomer("unknown"));
  ASSERT_TRUE(this->Customers().DeleteCustomer((*b)->record.id));
  auto page = this->Customers().ListCustomers(Query());
  ASSERT_TRUE(page);
  EXPECT_EQ(NamesOf(*page), (std::vector<std::string>{"a2"}));
}

TYPED_TEST(StoreContract, SearchesAndSortsAgreeOnEveryBackend) {
  // Created oldest first, so the list order is the reverse of this one.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"张三", "Visit Beijing office"}, {"v10", "renewal"},      {"Apple", "北京 meeting"},
      {"v2", "STRASSE demo"},          {"apple", "100% sure"},   {"李四", "under_score"},
      {"Zebra", "a\\b path"},           {"阿里", "visit again"},
  };
  int second = 0;
  for (const auto& [name, description] : rows) {
    Customer c = NewCustomer(name, description);
    // One second apart, so no two records tie on creation time and the expected list order is
    // fully determined.
    c.createdAt = Timestamp::FromUnix(1700000000 + second++);
    ASSERT_TRUE(this->Customers().CreateCustomer(c));
  }
  struct Case {
    std::string q;
    std::optional<size_t> sort;
    bool descending;
    std::vector<std::string> names;
  };
  // Words are matched one by one and may sit in different fields: "zebra a\b" finds the record
  // whose name holds the first word and whose description holds the second. The percent sign and
  // the underscore must match only themselves, although they are wildcards in an SQL LIKE pattern.
  const std::vector<Case> cases = {
      {"", {}, false, {"阿里", "Zebra", "李四", "apple", "v2", "Apple", "v10", "张三"}},
      {"VISIT", {}, false, {"阿里", "张三"}},
      {"visit beijing", {}, false, {"张三"}},
      {"北京", {}, false, {"Apple"}},
      {"straße", {}, false, {"v2"}},  // full case folding: ß is ss
      {"strasse", {}, false, {"v2"}},
      {"100%", {}, false, {"apple"}},
      {"%", {}, false, {"apple"}},
      {"_", {}, false, {"李四"}},
      {"a\\b", {}, false, {"Zebra"}},
      {"nothing-like-this", {}, false, {}},
      // Many words, in any order and repeated, each matched literally (also
      // the characters that mean something inside a database array).
      {"office visit BEIJING", {}, false, {"张三"}},
      {"i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i i VISIT", {}, false, {"阿里", "张三"}},
      {"zebra a\\b", {}, false, {"Zebra"}},
      {"visit,again", {}, false, {}},
      {"{visit}", {}, false, {}},
      {"\"visit\" again", {}, false, {}},
      {"100% sure", {}, false, {"apple"}},
      // Han before Latin, pinyin order (a li, li si, zhang san), letter case
      // ignored with equal names in list order, digits by value.
      {"", kCustomerNameField, false, {"阿里", "李四", "张三", "apple", "Apple", "v2", "v10", "Zebra"}},
      {"", kCustomerNameField, true, {"Zebra", "v10", "v2", "apple", "Apple", "张三", "李四", "阿里"}},
      {"visit", kCustomerNameField, true, {"张三", "阿里"}},
      {"", kCreatedAtField, false, {"张三", "v10", "Apple", "v2", "apple", "李四", "Zebra", "阿里"}},
  };
  // Descending is not the ascending list reversed. "apple" and "Apple" count as equal names and
  // stay in list order, newer first, in both directions.
  for (const auto& c : cases) {
    auto page = this->Customers().ListCustomers(Query(c.q, c.sort, c.descending));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(NamesOf(*page), c.names) << "q=" << c.q << " sort=" << (c.sort ? int(*c.sort) : -1) << c.descending;
    EXPECT_EQ(page->total, c.names.size());
    std::vector<std::string> visited;
    // The visitor must meet the same records in the same order as the list. The two calls share
    // one query, so a condition or a sort that only one of them honours shows up here.
    ASSERT_TRUE(this->Customers().EachCustomer(Query(c.q, c.sort, c.descending), [&](const Customer& r) {
      visited.push_back(r.customerName);
      return Status{};
    }));
    EXPECT_EQ(visited, c.names) << "each, q=" << c.q;
  }
  auto names = this->Customers().CustomerNames();
  ASSERT_TRUE(names);
  // "apple" and "Apple" are both present: names are told apart by exact text here, although
  // sorting treats them as equal.
  EXPECT_EQ(*names, (std::vector<std::string>{"阿里", "Zebra", "李四", "apple", "v2", "Apple", "v10", "张三"}));
}

// Searches see every create, change and delete at once, whatever records
// the store keeps from the state before.
TYPED_TEST(StoreContract, SearchesFollowEveryChange) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "北京", "delta"};
  std::mt19937 random(3);
  // Builds one to three words, each followed by a space. The words are lower case already, so the
  // plain substring search used for the expected result agrees with a search that ignores letter
  // case.
  auto text = [&] {
    std::string t;
    for (int k = 0, n = 1 + static_cast<int>(random() % 3); k < n; ++k) t += std::string(kWords[random() % 5]) + " ";
    return t;
  };
  std::map<std::string, std::string> model;  // id -> description
  for (int step = 0; step < 80; ++step) {
    // Below five records the step is always a create. Updates and deletes therefore have a record
    // to pick, and the remainder by the model's size below is not taken by zero.
    const unsigned op = model.size() < 5 ? 0 : random() % 3;
    if (op == 0) {
      auto c = this->Customers().CreateCustomer(NewCustomer("n" + std::to_string(step), text()));
      ASSERT_TRUE(c);
      // The model is keyed by the identifier the store gave the record, which later updates and
      // deletes pass back.
      model[(*c)->record.id] = (*c)->record.description;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      if (op == 1) {
        models::UpdateCustomerRequest change;
        change.description = text();
        ASSERT_TRUE(this->Customers().UpdateCustomer(it->first, change));
        // The model changes only after the store has accepted the update, and the delete branch
        // does the same, so the two stay in step for the searches that follow.
        it->second = *change.description;
      } else {
        ASSERT_TRUE(this->Customers().DeleteCustomer(it->first));
        model.erase(it);
      }
    }
    for (const char* q : {"alpha", "北京", "beta gamma", "delta alpha"}) {
      const auto words = SearchWords(q);
      std::vector<std::string> expected;
      // Only descriptions are compared. The names are an "n" and a number, so a store that also
      // searches names can find nothing more with these words.
      for (const auto& record : model) {
        const std::string& description = record.second;
        if (std::all_of(words.begin(), words.end(),
                        [&](const std::string& w) { return description.find(w) != std::string::npos; })) {
          expected.push_back(record.first);
        }
      }
      auto page = this->Customers().ListCustomers(Query(q));
      ASSERT_TRUE(page);
      std::vector<std::string> found;
      for (const auto& e : page->records) found.push_back(e->record.id);
      // The map yields identifiers in text order while the list is ordered by time, so the found
      // ones are sorted before comparing. With 80 steps there are at most 80 records, which fit on
      // the page of 100.
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, expected) << "step " << step << " q=" << q;
      ASSERT_EQ(page->total, expected.size());
    }
  }
}

TYPED_TEST(StoreContract, ImportCountsDuplicatesByExactDescriptionAlsoWithinTheBatch) {
  ASSERT_TRUE(this->Customers().CreateCustomer(NewCustomer("old", "stored")));
  // r1 repeats the stored text and r2 repeats r0 from the same batch, so these two are duplicates.
  // Another letter case, a trailing space or an empty description makes a different value, which
  // leaves four rows to import.
  std::vector<Customer> rows = {NewCustomer("r0", "new"),    NewCustomer("r1", "stored"),
                                NewCustomer("r2", "new"),    NewCustomer("r3", "Stored"),
                                NewCustomer("r4", "stored "), NewCustomer("r5", "")};
  auto outcome = this->Customers().ImportCustomers(rows);
  EXPECT_EQ(outcome.failure, ImportFailure::None);
  EXPECT_EQ(outcome.counts.imported, 4);
  EXPECT_EQ(outcome.counts.duplicates, 2);
  // The empty description was new a moment ago, but r5 has stored it, so the same value now counts
  // as a duplicate.
  auto again = this->Customers().ImportCustomers({NewCustomer("r6", "")});
  EXPECT_EQ(again.counts.duplicates, 1);
  auto page = this->Customers().ListCustomers(Query());
  ASSERT_TRUE(page);
  std::vector<std::string> names = NamesOf(*page);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old", "r0", "r3", "r4", "r5"}));
  for (const auto& e : page->records) EXPECT_EQ(e->record.id.size(), 32u);
}

// The records the unfiltered list shows, walking its pages three at a time;
// every page must give the same total, and the walk must end at it.
template <class List>
size_t WalkedCount(List list, size_t* total) {
  size_t seen = 0;
  *total = SIZE_MAX;
  // The limit ends the walk even if a store kept returning records for pages past its end.
  for (int64_t page = 1; page <= 1000; ++page) {
    auto p = list(ListQuery::ForPage(page, 3));
    EXPECT_TRUE(p) << p.error().message;
    // The ASSERT macros work only in functions returning void, so the failure is noted with EXPECT
    // and the walk ends by hand. SIZE_MAX then fails the caller's comparison as well.
    if (!p) return SIZE_MAX;
    // SIZE_MAX stands for "no page read yet". The first page sets the total, and later pages are
    // held against it.
    if (*total == SIZE_MAX) *total = p->total;
    EXPECT_EQ(p->total, *total) << "page " << page;
    // Seven records come as pages of 3, 3 and 1, and the fourth page is empty. The total is
    // compared before this line, so it is checked on the empty page too.
    if (p->records.empty()) break;
    seen += p->records.size();
  }
  return seen;
}

TYPED_TEST(StoreContract, WholeListTotalIsTheNumberOfRecordsAfterEveryKindOfWrite) {
  auto customers = [this](const ListQuery& q) { return this->Customers().ListCustomers(q); };
  auto followUps = [this](const ListQuery& q) { return this->FollowUps().ListFollowUps(q); };
  // Compares two numbers that can drift apart: the records the pages really show and the total the
  // store reports. Follow-ups are counted after customer writes as well, so a write to one kind
  // must leave the other's total alone.
  auto expect = [&](size_t wantCustomers, size_t wantFollowUps, const char* after) {
    size_t total = 0;
    EXPECT_EQ(WalkedCount(customers, &total), wantCustomers) << after;
    EXPECT_EQ(total, wantCustomers) << after;
    EXPECT_EQ(WalkedCount(followUps, &total), wantFollowUps) << after;
    EXPECT_EQ(total, wantFollowUps) << after;
  };
  // With nothing stored the first page is already empty, and the total taken from it must be 0.
  expect(0, 0, "nothing stored");

  std::vector<std::string> ids;
  for (int i = 0; i < 7; ++i) {
    auto c = this->Customers().CreateCustomer(NewCustomer("c" + std::to_string(i), "d" + std::to_string(i)));
    ASSERT_TRUE(c);
    ids.push_back((*c)->record.id);
  }
  std::vector<std::string> followUpIds;
  for (int i = 0; i < 4; ++i) {
    FollowUp f;
    f.customerName = "f" + std::to_string(i);
    f.followUpTime = T("2030-01-01T00:00:00Z");
    auto created = this->FollowUps().CreateFollowUp(f);
    ASSERT_TRUE(created);
    followUpIds.push_back((*created)->record.id);
  }
  expect(7, 4, "creates");

  // Four delete calls remove two customers, since one identifier is repeated and one is unknown.
  // Seven minus two leaves the 5 expected below; a total lowered once per call would say 3.
  ASSERT_TRUE(this->Customers().DeleteCustomer(ids[0]));
  ASSERT_TRUE(this->Customers().DeleteCustomer(ids[0]));  // gone already: removes nothing
  ASSERT_TRUE(this->Customers().DeleteCustomer("no-such-id"));
  ASSERT_TRUE(this->Customers().DeleteCustomer(ids[5]));
  ASSERT_TRUE(this->FollowUps().DeleteFollowUp(followUpIds[2]));
  expect(5, 3, "deletes");

  // d1 is stored and "x" comes twice: two of the four are duplicates.
  auto outcome = this->Customers().ImportCustomers(
      {NewCustomer("i0", "x"), NewCustomer("i1", "d1"), NewCustomer("i2", "x"), NewCustomer("i3", "y")});
  ASSERT_EQ(outcome.failure, ImportFailure::None);
  ASSERT_EQ(outcome.counts.imported, 2);
  // The five customers left by the deletes plus the two imported rows make 7; the follow-ups stay
  // at 3.
  expect(7, 3, "an import with duplicates");
  auto nothing = this->Customers().ImportCustomers({NewCustomer("i4", "x")});
  ASSERT_EQ(nothing.counts.imported, 0);
  expect(7, 3, "an import of duplicates only");

  // A selection is counted as before, beside the whole list's kept total.
  auto found = this->Customers().ListCustomers(Query("i3"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->total, 1u);
}

TYPED_TEST(StoreContract, LargeImportKeepsRowOrderAndItsPreviewAgrees) {
  // More rows than one database statement inserts, and a description whose
  // bytes mean something to SQL array and string syntax.
  const std::string odd("x\0\"\\{},'", 8);
  int64_t second = 1600000001;
  for (const char* d : {"d7", "d150"}) {
    Customer c = NewCustomer(std::string("old ") + d, d);
    // Counts down, so "old d7" is one second newer than "old d150" and comes before it in the
    // list. Both are older than the imported rows and so end up last.
    c.createdAt = Timestamp::FromUnix(second--);
    ASSERT_TRUE(this->Customers().CreateCustomer(c));
  }
  std::vector<Customer> rows;
  for (int i = 0; i < 250; ++i) {
    // The remainder by 240 makes rows 240 to 249 repeat the descriptions of rows 0 to 9, apart
    // from rows 3 and 4, which both carry the odd text.
    Customer c = NewCustomer("r" + std::to_string(i), i == 3 || i == 4 ? odd : "d" + std::to_string(i % 240));
    c.createdAt = Timestamp::FromUnix(1700000000 + i);
    rows.push_back(c);
  }
  // Duplicates: 7 and 150 (stored), 4 (same as 3), 240-249 (same as 0-9)
  // except 243 and 244, whose "d3" and "d4" no earlier row brought.
  auto verdicts = this->Customers().JudgeImport(rows);
  ASSERT_TRUE(verdicts) << verdicts.error().message;
  ASSERT_EQ(verdicts->size(), rows.size());
  std::vector<int> duplicates;
  for (size_t i = 0; i < verdicts->size(); ++i) {
    if ((*verdicts)[i].duplicate) duplicates.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(duplicates, (std::vector<int>{4, 7, 150, 240, 241, 242, 245, 246, 247, 248, 249}));
  EXPECT_EQ((*verdicts)[4].earlier, std::optional<size_t>(3));
  // Row 7 carries the same "d7" earlier in the batch, but that text was stored before the import,
  // and a stored match is reported without an earlier row.
  EXPECT_EQ((*verdicts)[247].earlier, std::nullopt) << "a stored description, not an earlier row";

  auto outcome = this->Customers().ImportCustomers(rows);
  EXPECT_EQ(outcome.failure, ImportFailure::None);
  // 250 rows less the 11 duplicates listed above. With the two records stored beforehand, the list
  // below must hold 241.
  EXPECT_EQ(outcome.counts.imported, 239);
  EXPECT_EQ(outcome.counts.duplicates, 11);
  // Asks for up to 1,000 records because the usual page of 100 would cut the order being checked.
  auto page = this->Customers().ListCustomers(ListQuery::ForPage(1, 1000));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 241u);
  std::vector<std::string> want;
  // Row i was created i seconds after row 0, so the newest-first list starts at the highest row
  // number.
  for (int i = 249; i >= 0; --i) {
    // The binary search needs a sorted vector; duplicates was filled in rising row order, so it is
    // one.
    if (!std::binary_search(duplicates.begin(), duplicates.end(), i)) want.push_back("r" + std::to_string(i));
  }
  want.insert(want.end(), {"old d7", "old d150"});
  EXPECT_EQ(NamesOf(*page), want);
  // The odd text is compared once more after storing, because a matching verdict alone does not
  // show that its bytes were kept.
  const auto r3 = std::find_if(page->records.begin(), page->records.end(),
                               [](const auto& e) { return e->record.customerName == "r3"; });
  ASSERT_NE(r3, page->records.end());
  EXPECT_EQ((*r3)->record.description, odd);
}

// Judges the same rows under both rules. The first stored record has a name and no description,
// the second a description and no name, so each rule also meets a stored record whose own key is
// blank.
TYPED_TEST(StoreContract, ImportMatchesByTheChosenKey) {
  ASSERT_TRUE(this->Customers().CreateCustomer(NewCustomer("Acme Ltd", "")));
  ASSERT_TRUE(this->Customers().CreateCustomer(NewCustomer("", "stored x")));
  struct Row {
    const char* name;
    const char* description;
    bool byDescription;  // duplicate under the default rule
    bool byName;         // duplicate under the name rule
    std::optional<size_t> earlierByName;
  } table[] = {
      {" acme LTD ", "", true, true, std::nullopt},  // stored, case and spaces aside
      {"Beta", "", true, false, std::nullopt},       // a blank description is stored: only the default says so
      {"BETA", "other", false, true, 1},
      {"", "y", false, false, std::nullopt},         // an empty name never matches, a stored one neither
      {"  ", "stored x", true, false, std::nullopt},  // nor one of spaces
      {"Ärger", "z1", false, false, std::nullopt},
      {"äRGER", "z2", false, true, 5},                // letter case beyond ASCII
      {"客户", "z3", false, false, std::nullopt},
      {"客户\t", "z4", false, true, 7},
  };
  std::vector<Customer> rows;
  for (const auto& r : table) rows.push_back(NewCustomer(r.name, r.description));

  // Both judgements come before the import, so they see the same two stored records and can be
  // compared row by row with the table.
  auto byDescription = this->Customers().JudgeImport(rows);
  auto byName = this->Customers().JudgeImport(rows, MatchRule::Name);
  ASSERT_TRUE(byDescription && byName);
  int64_t nameDuplicates = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*byDescription)[i].duplicate, table[i].byDescription);
    EXPECT_EQ((*byName)[i].duplicate, table[i].byName);
    EXPECT_EQ((*byName)[i].earlier, table[i].earlierByName);
    // Rows 0, 2, 6 and 8 match by name. The import below must therefore report 4 duplicates and
    // bring in the other 5 of the 9 rows.
    nameDuplicates += table[i].byName ? 1 : 0;
  }

  // The import follows the same verdicts, and afterwards every named row is stored.
  auto outcome = this->Customers().ImportCustomers(rows, MatchRule::Name);
  EXPECT_EQ(outcome.failure, ImportFailure::None);
  EXPECT_EQ(outcome.counts.duplicates, nameDuplicates);
  EXPECT_EQ(outcome.counts.imported, static_cast<int64_t>(rows.size()) - nameDuplicates);
  auto again = this->Customers().JudgeImport(rows, MatchRule::Name);
  ASSERT_TRUE(again);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows 3 and 4 have no usable name and still match nothing, although records with blank names
    // are stored. The other rows now match a stored name, including those that were new before.
    EXPECT_EQ((*again)[i].duplicate, !NameKey(rows[i].customerName).empty()) << i;
  }
}

TYPED_TEST(StoreContract, DueFollowUpsInStoringOrderUntilMarked) {
  // Read once, so the offsets of all four records and the range below refer to the same second.
  const Timestamp now = Timestamp::Now();
  auto make = [&](std::string id, int64_t offsetSeconds, bool sent) {
    FollowUp f;
    f.id = std::move(id);
    f.customerName = f.id;
    // The +08:00 offset does not move the instant. It is there so that the reply can be checked
    // for keeping the zone it was given.
    f.followUpTime = Timestamp::FromUnix(now.unixSeconds + offsetSeconds, 0, 8 * 3600);
    f.notificationSent = sent;
    return f;
  };
  // "early" lies an hour back and "late" ten seconds, but "late" is stored first and so comes
  // first among those due. "future" is an hour ahead, far enough that a slow run does not make it
  // due.
  for (const auto& f : {make("late", -10, false), make("future", 3600, false), make("sent", -60, true),
                        make("early", -3600, false)}) {
    ASSERT_TRUE(this->FollowUps().CreateFollowUp(f));
  }
  auto dueIds = [&] {
    std::vector<std::string> ids;
    auto due = this->FollowUps().GetPendingNotifications();
    EXPECT_TRUE(due);
    if (due) {
      for (const auto& f : *due) ids.push_back(f.id);
    }
    return ids;
  };
  EXPECT_EQ(dueIds(), (std::vector<std::string>{"late", "early"}));
  ASSERT_TRUE(this->FollowUps().MarkNotificationSent("late"));
  // Marking an unknown identifier succeeds and changes nothing, like updating one.
  ASSERT_TRUE(this->FollowUps().MarkNotificationSent("unknown"));
  EXPECT_EQ(dueIds(), (std::vector<std::string>{"early"}));
  auto marked = this->FollowUps().GetFollowUpByID("late");
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->record.notificationSent);
  EXPECT_NE((*marked)->ReplyJson().find("+08:00"), std::string::npos);

  // Latest follow-up time first; a range on it is [from, to).
  ListQuery range = Query();
  // The bounds fall exactly on two records: "sent" at minus 60 seconds is included, "future" at
  // plus 3,600 is not. "early" lies before the range, which leaves "late" and "sent".
  range.from = Timestamp::FromUnix(now.unixSeconds - 60);
  range.to = Timestamp::FromUnix(now.unixSeconds + 3600);
  auto page = this->FollowUps().ListFollowUps(range);
  ASSERT_TRUE(page);
  std::vector<std::string> ids;
  for (const auto& e : page->records) ids.push_back(e->record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"late", "sent"}));
  auto all = this->FollowUps().ListFollowUps(Query());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->records.size(), 4u);
  EXPECT_EQ(all->records[0]->record.id, "future");
  EXPECT_EQ(all->records[3]->record.id, "early");
}

// The done selection, exact choice values and the due list agree on every
// backend; sorting by the completion time puts open ones first.
TYPED_TEST(StoreContract, DoneAndChoiceFiltersAgreeOnEveryBackend) {
  const Timestamp now = Timestamp::Now();
  struct Row {
    const char* id;
    const char* dealStatus;
    std::optional<std::string> completedAt;
  };
  const Row rows[] = {
      {"open-a", "意向", std::nullopt},
      {"done-b", "意向", "2024-03-01T10:00:00+08:00"},
      {"open-c", "签约", std::nullopt},
      {"done-d", "签约", "2024-02-01T10:00:00Z"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    FollowUp f;
    f.id = rows[i].id;
    f.customerName = rows[i].id;
    f.dealStatus = rows[i].dealStatus;
    f.completedAt = rows[i].completedAt;
    // All due, earliest last in the list order.
    f.followUpTime = Timestamp::FromUnix(now.unixSeconds - 600 - static_cast<int64_t>(i) * 60);
    ASSERT_TRUE(this->FollowUps().CreateFollowUp(f));
  }
  const auto keys = models::KeysOf(models::kFollowUpFields);
  // Finds a field's position by its key, so the cases do not depend on the order of the fields. An
  // unknown key would yield the number of keys, a position past the last field.
  auto field = [&](std::string_view key) {
    return static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  };
  auto ids = [&](const ListQuery& query) {
    std::vector<std::string> out;
    auto page = this->FollowUps().ListFollowUps(query);
    EXPECT_TRUE(page);
    if (page) {
      for (const auto& e : page->records) out.push_back(e->record.id);
    }
    return out;
  };
  struct Case {
    const char* name;
    // Unset puts no condition on completion; true and false select one side.
    std::optional<bool> done;
    std::vector<FieldEquals> equals;
    std::optional<size_t> sortField;
    std::vector<std::string> want;
  };
  // Conditions are combined, so done together with a deal status leaves a single record. A part of
  // a value matches nothing. For the sort, done-b's time is 02:00 UTC on 1 March and done-d's is
  // in February, so done-d comes first.
  const std::vector<Case> cases = {
      {"open ones", false, {}, {}, {"open-a", "open-c"}},
      {"done ones", true, {}, {}, {"done-b", "done-d"}},
      {"one deal status", {}, {{field("dealStatus"), "签约"}}, {}, {"open-c", "done-d"}},
      {"done and a deal status", true, {{field("dealStatus"), "意向"}}, {}, {"done-b"}},
      {"a value nobody has", {}, {{field("dealStatus"), "意"}}, {}, {}},
      {"a field that is no text", {}, {{field("notificationSent"), "false"}}, {}, {}},
      {"by completion: open first, then by instant", {}, {}, field("completedAt"),
       {"open-a", "open-c", "done-d", "done-b"}},
  };
  for (const auto& c : cases) {
    ListQuery query = Query({}, c.sortField);
    query.done = c.done;
    query.equals = c.equals;
    EXPECT_EQ(ids(query), c.want) << c.name;
  }
  // By time alone all four would be due, so the two absent ones are left out for being completed.
  std::vector<std::string> due;
  auto pending = this->FollowUps().GetPendingNotifications();
  ASSERT_TRUE(pending);
  for (const auto& f : *pending) due.push_back(f.id);
  EXPECT_EQ(due, (std::vector<std::string>{"open-a", "open-c"})) << "done follow-ups are never due";
}

TYPED_TEST(StoreContract, ChoicesAndNamesCountExactValuesOnEveryBackend) {
  // A NUL and U+FFFD look alike once cleaned for a database column; they
  // must still be two values, as letter case makes two values.
  const std::string withNul("x\0y", 3);
  const std::string withReplacement = "x\xEF\xBF\xBDy";
  struct Row {
    std::string name, type, module;
  };
  const std::vector<Row> rows = {
      {"Acme", "Upsell", ""},   {withNul, "Upsell", "CRM"}, {withReplacement, std::string("T\0", 2), "CRM"},
      {"Acme", "upsell", "CRM"}, {"Beta", "Renewal", "BI"}, {"", "Renewal", "BI"},
  };
  int second = 0;
  for (const auto& r : rows) {  // oldest first
    Customer c = NewCustomer(r.name, "d" + std::to_string(second));
    c.type = r.type;
    c.module = r.module;
    c.createdAt = Timestamp::FromUnix(1700000000 + second++);
    ASSERT_TRUE(this->Customers().CreateCustomer(c));
  }
  auto names = this->Customers().CustomerNames();
  ASSERT_TRUE(names) << names.error().message;
  // Read from the newest row, the names are an empty one, Beta, Acme, the one with U+FFFD, the one
  // with the NUL and Acme again. The empty name is left out and the repeated Acme keeps its first
  // place.
  EXPECT_EQ(*names, (std::vector<std::string>{"Beta", "Acme", withReplacement, withNul})) << "first seen in list order";

  const auto keys = models::KeysOf(models::kCustomerFields);
  auto field = [&](std::string_view key) {
    return static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  };
  const size_t fields[] = {field("type"), field("module"), field("createdAt")};
  auto choices = this->Customers().CustomerChoices(fields, 10);
  ASSERT_TRUE(choices) << choices.error().message;
  // Upsell and Renewal are used twice each, so text order decides and Renewal leads. The other two
  // types occur once, and the capital T sorts before the small u. For the modules, CRM has three
  // uses and BI two.
  const ChoiceLists want = {
      {"Renewal", "Upsell", std::string("T\0", 2), "upsell"},  // most used first, then in text order
      {"CRM", "BI"},                                           // empty values are no choice
      {},                                                      // a field that is no text has none
  };
  EXPECT_EQ(*choices, want);
  // The limit of 2 applies to the ordered list, so the two most used types remain.
  auto cut = this->Customers().CustomerChoices(std::span(fields, 1), 2);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, (ChoiceLists{{"Renewal", "Upsell"}}));

  for (const char* status : {"意向", "签约", "签约"}) {
    FollowUp f;
    f.customerName = "Acme";
    f.dealStatus = status;
    f.followUpTime = Timestamp::FromUnix(1700000000);
    ASSERT_TRUE(this->FollowUps().CreateFollowUp(f));
  }
  const auto followUpKeys = models::KeysOf(models::kFollowUpFields);
  const size_t dealStatus = static_cast<size_t>(
      std::find(followUpKeys.begin(), followUpKeys.end(), "dealStatus") - followUpKeys.begin());
  // The span over the address of a single variable passes it as a list of one field, without an
  // array.
  auto statuses = this->FollowUps().FollowUpChoices(std::span(&dealStatus, 1), 10);
  ASSERT_TRUE(statuses) << statuses.error().message;
  EXPECT_EQ(*statuses, (ChoiceLists{{"签约", "意向"}}));
}

// Owners: an optional member that lists match exactly (the empty value finds
// the records without one), that an update sets and removes, and that the
// choices count; records without one keep the bytes they had before.
TYPED_TEST(StoreContract, OwnersFilterExactlyAndRecordsWithoutOneKeepTheirBytes) {
  const auto keys = models::KeysOf(models::kFollowUpFields);
  auto field = [&](std::string_view key) {
    return static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
  };
  const size_t owner = field("owner");
  struct Row {
    const char* name;
    std::optional<std::string> owner;
    const char* dealStatus;
    bool done;
  };
  // "alice" and "Alice" differ only in letter case: two values for the filter, but equal for the
  // sort. The owned and the free records are each both open and done or mixed in deal status, so
  // combined conditions have something to cut away.
  const Row rows[] = {
      {"f0", "alice", "Won", false}, {"f1", std::nullopt, "Won", false}, {"f2", "bob", "Lost", true},
      {"f3", "alice", "Lost", true}, {"f4", "Alice", "Won", false},      {"f5", std::nullopt, "Lost", false},
  };
  std::map<std::string, std::string> ids;
  int minute = 0;
  for (const auto& r : rows) {  // oldest first: the list shows them in reverse
    FollowUp f;
    f.customerName = r.name;
    f.dealStatus = r.dealStatus;
    f.owner = r.owner;
    if (r.done) f.completedAt = "2026-01-01T00:00:00Z";
    f.followUpTime = Timestamp::FromUnix(1700000000 + 60 * minute++);
    auto created = this->FollowUps().CreateFollowUp(f);
    ASSERT_TRUE(created) << created.error().message;
    // The store makes the identifiers, so they are kept under the names for the updates further
    // down.
    ids[r.name] = (*created)->record.id;
    if (!r.owner) {
      // The key must be absent altogether, not present with null or an empty text, so that the
      // reply bytes of such records stay as they were.
      EXPECT_EQ((*created)->ReplyJson().find("owner"), std::string::npos);
    }
  }
  struct Case {
    std::vector<FieldEquals> equals;
    std::optional<bool> done;
    std::optional<size_t> sortField;
    std::vector<std::string> names;
  };
  // An empty value here selects the records without an owner; it does not switch the condition
  // off. In the sort case f5 and f1 have no owner, then f4, f3 and f0 tie as alice in list order,
  // then comes bob's f2.
  const Case cases[] = {
      {{{owner, "alice"}}, {}, {}, {"f3", "f0"}},  // exact bytes: "Alice" is another value
      {{{owner, "Alice"}}, {}, {}, {"f4"}},
      {{{owner, ""}}, {}, {}, {"f5", "f1"}},  // none
      {{{owner, "nobody"}}, {}, {}, {}},
      {{{owner, "ali"}}, {}, {}, {}},  // no prefix match
      {{{owner, "alice"}, {field("dealStatus"), "Lost"}}, {}, {}, {"f3"}},
      {{{owner, "alice"}}, false, {}, {"f0"}},
      {{{owner, ""}}, false, {}, {"f5", "f1"}},
      {{{owner, "bob"}}, true, {}, {"f2"}},
      // Unset first, then text order (letter case aside), equal ones in list order.
      {{}, {}, owner, {"f5", "f1", "f4", "f3", "f0", "f2"}},
  };
  for (const auto& c : cases) {
    ListQuery query = Query({}, c.sortField);
    query.equals = c.equals;
    query.done = c.done;
    auto page = this->FollowUps().ListFollowUps(query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(NamesOf(*page), c.names) << testing::PrintToString(c.names);
    EXPECT_EQ(page->total, c.names.size());
    std::vector<std::string> visited;
    // The return type is written out because it cannot be deduced from the empty braces.
    ASSERT_TRUE(this->FollowUps().EachFollowUp(query, [&](const FollowUp& f) -> Status {
      visited.push_back(f.customerName);
      return {};
    }));
    EXPECT_EQ(visited, c.names) << "the export walks the same selection";
  }

  // An update moves a record between owners and removes its owner (null and
  // the empty text alike); the filters follow at once.
  models::UpdateFollowUpRequest give;
  // The request tells three things apart: a member left alone keeps the owner, a text sets it, and
  // a null or empty text removes it.
  give.owner = models::OptionalText("bob");
  ASSERT_TRUE(this->FollowUps().UpdateFollowUp(ids["f1"], give));
  models::UpdateFollowUpRequest clear;
  clear.owner = models::OptionalText();
  ASSERT_TRUE(this->FollowUps().UpdateFollowUp(ids["f0"], clear));
  models::UpdateFollowUpRequest empty;
  empty.owner = models::OptionalText("");
  ASSERT_TRUE(this->FollowUps().UpdateFollowUp(ids["f4"], empty));
  // Asks the store anew for each owner, so an answer kept from before the updates would show. f1
  // has moved to bob, while f0 and f4 have joined f5 among the records without an owner.
  auto names = [&](std::string value) {
    ListQuery query = Query();
    query.equals = {{owner, std::move(value)}};
    auto page = this->FollowUps().ListFollowUps(query);
    EXPECT_TRUE(page);
    return page ? NamesOf(*page) : std::vector<std::string>{};
  };
  EXPECT_EQ(names("bob"), (std::vector<std::string>{"f2", "f1"}));
  EXPECT_EQ(names("alice"), (std::vector<std::string>{"f3"}));
  EXPECT_EQ(names(""), (std::vector<std::string>{"f5", "f4", "f0"}));
  auto removed = this->FollowUps().GetFollowUpByID(ids["f0"]);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->ReplyJson().find("owner"), std::string::npos) << (*removed)->ReplyJson();

  // Owners are choices like the others: most used first, none is no choice.
  auto choices = this->FollowUps().FollowUpChoices(std::span(&owner, 1), 10);
  ASSERT_TRUE(choices) << choices.error().message;
  // After the updates bob has two follow-ups and alice one. The three without an owner would lead
  // the list if they were counted.
  EXPECT_EQ(*choices, (ChoiceLists{{"bob", "alice"}}));

  // Customers take the same filter.
  Customer owned = NewCustomer("owned", "d1");
  owned.owner = "alice";
  ASSERT_TRUE(this->Customers().CreateCustomer(owned));
  ASSERT_TRUE(this->Customers().CreateCustomer(NewCustomer("free", "d2")));
  const size_t customerOwner = models::FieldPosition(models::kCustomerFields, "owner");
  // The second pair again uses the empty value to find the record without an owner, now among
  // customers.
  for (const auto& [value, want] : {std::pair<std::string, std::string>{"alice", "owned"}, {"", "free"}}) {
    ListQuery query = Query();
    query.equals = {{customerOwner, value}};
    auto page = this->Customers().ListCustomers(query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(NamesOf(*page), (std::vector<std::string>{want})) << value;
  }
}

TYPED_TEST(StoreContract, StoreAnswersPing) {
  EXPECT_TRUE(this->Customers().Ping());
  EXPECT_TRUE(this->FollowUps().Ping());
}

}  // namespace
}  // namespace crm::storage

namespace crm::storage {
namespace {

// An empty user or action and an unset time put no condition on the entries, so Where("") selects
// the whole history.
HistoryQuery Where(std::string user, std::string action = {}, std::optional<Timestamp> from = {},
                   std::optional<Timestamp> to = {}, PageRequest page = {1, 1000}) {
  HistoryQuery q;
  q.user = std::move(user);
  q.action = std::move(action);
  q.from = from;
  q.to = to;
  q.page = page;
  return q;
}

// The history's entries a query selects, newest first, as "action recordType".
std::vector<std::string> Actions(HistoryStorage& history, HistoryQuery query) {
  // Replaces whatever page the caller's query had, so an empty query also lists up to 1,000
  // entries.
  query.page = {1, 1000};
  auto page = history.List(query);
  EXPECT_TRUE(page) << page.error().message;
  std::vector<std::string> out;
  if (!page) return out;
  for (const auto& e : page->entries) out.push_back(e.action + " " + e.recordType);
  return out;
}

TYPED_TEST(StoreContract, HistoryHasOneEntryForEachChangeWithOnlyWhatChanged) {
  HistoryStorage& history = this->History();
  // Entries made while this object lives carry its user. Bob's object further down takes over
  // inside its own block only.
  ActingUser alice("alice");
  auto customer = this->Customers().CreateCustomer(NewCustomer("Acme", "needs CRM"));
  ASSERT_TRUE(customer);
  const std::string id = (*customer)->record.id;
  models::UpdateCustomerRequest update;
  update.customerName = "Acme Ltd";
  update.description = "needs CRM";  // the same value: not a change
  update.type = "<big>";
  ASSERT_TRUE(this->Customers().UpdateCustomer(id, update));
  // The second identical update finds the values already in place, and the unknown identifier
  // names no record. Both succeed, and neither may appear in the list of entries checked below.
  ASSERT_TRUE(this->Customers().UpdateCustomer(id, update));  // changes nothing: no entry
  ASSERT_TRUE(this->Customers().UpdateCustomer("no-such-id", update));

  FollowUp f;
  f.customerName = "Acme Ltd";
  f.followUpTime = Timestamp::FromUnix(1700000000);
  auto followUp = this->FollowUps().CreateFollowUp(f);
  ASSERT_TRUE(followUp);
  const std::string fid = (*followUp)->record.id;
  models::UpdateFollowUpRequest done;
  done.completedAt = models::OptionalText("2026-01-02T03:04:05Z");
  ASSERT_TRUE(this->FollowUps().UpdateFollowUp(fid, done));
  models::UpdateFollowUpRequest reopen;
  reopen.completedAt = models::OptionalText();
  ASSERT_TRUE(this->FollowUps().UpdateFollowUp(fid, reopen));
  // The reminder's mark is the server's own bookkeeping, no one's change.
  ASSERT_TRUE(this->FollowUps().MarkNotificationSent(fid));
  ASSERT_TRUE(this->FollowUps().DeleteFollowUp(fid));
  // "needs CRM" is still the stored customer's description at this point, so n2 is a duplicate.
  // The import has to run before the customer is deleted, or both rows would be new.
  auto imported = this->Customers().ImportCustomers({NewCustomer("n1", "new one"), NewCustomer("n2", "needs CRM")});
  ASSERT_EQ(imported.counts.imported, 1);
  {
    ActingUser bob("bob");
    ASSERT_TRUE(this->Customers().DeleteCustomer(id));
  }

  EXPECT_EQ(Actions(history, {}), (std::vector<std::string>{"delete customer", "import customer", "delete followup",
                                                             "reopen followup", "complete followup", "create followup",
                                                             "update customer", "create customer"}));
  HistoryQuery ofCustomer;
  ofCustomer.recordType = "customer";
  ofCustomer.recordId = id;
  ofCustomer.page = {1, 10};
  auto page = history.List(ofCustomer);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].user, "bob");
  // Rebuilds the record as it stood when deleted: the created one with the two members that really
  // changed. The deletion's entry must hold this full state, since a restore needs it.
  Customer deleted = (*customer)->record;
  deleted.customerName = "Acme Ltd";
  deleted.type = "<big>";
  EXPECT_EQ(page->entries[0].changes, "{\"record\":" + RecordJson(deleted) + "}");
  EXPECT_EQ(page->entries[1].user, "alice");
  EXPECT_EQ(page->entries[1].changes,
            R"({"customerName":{"old":"Acme","new":"Acme Ltd"},"type":{"old":"","new":"\u003cbig\u003e"}})");
  EXPECT_EQ(page->entries[2].changes, "{\"record\":" + RecordJson((*customer)->record) + "}");

  HistoryQuery ofFollowUp;
  ofFollowUp.recordType = "followup";
  ofFollowUp.recordId = fid;
  page = history.List(ofFollowUp);
  ASSERT_TRUE(page);
  // Create, complete, reopen and delete make four. Newest first, the reopening is at 1 and the
  // completion at 2, so their old and new values mirror each other.
  ASSERT_EQ(page->total, 4u);
  EXPECT_EQ(page->entries[1].changes, R"({"completedAt":{"old":"2026-01-02T03:04:05Z","new":null}})");
  EXPECT_EQ(page->entries[2].changes, R"({"completedAt":{"old":null,"new":"2026-01-02T03:04:05Z"}})");

  auto importEntry = history.List(Where("", "import"));
  ASSERT_TRUE(importEntry);
  ASSERT_EQ(importEntry->entries.size(), 1u);
  // The whole batch leaves one entry with its two counts, not one entry per imported row.
  EXPECT_NE(importEntry->entries[0].changes.find(R"("imported":1,"duplicates":1)"), std::string::npos)
      << importEntry->entries[0].changes;

  // Each entry can be found by its identifier, and reads back as listed.
  for (const auto& e : page->entries) {
    auto found = history.Find(e.id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(HistoryEntryJson(**found), HistoryEntryJson(e));
  }
  auto none = history.Find("no-such-entry");
  ASSERT_TRUE(none);
  // As with records, an unknown identifier gives a successful answer that holds nothing.
  EXPECT_FALSE(*none);
}

TYPED_TEST(StoreContract, BatchChangesAndDeletesWithTheirEntriesOrNothingAtAll) {
  CustomerStorage& customers = this->Customers();
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C", "D"}) {
    auto c = customers.CreateCustomer(NewCustomer(name, std::string("about ") + name));
    ASSERT_TRUE(c);
    ids.push_back((*c)->record.id);
  }
  // Takes the full reply bytes of the listed customers, so that a refused batch can be shown to
  // have changed no member and no position.
  auto replies = [&] {
    std::vector<std::string> out;
    auto page = customers.ListCustomers(Query());
    EXPECT_TRUE(page);
    if (page) {
      for (const auto& e : page->records) out.push_back(e->ReplyJson());
    }
    return out;
  };
  const auto untouched = replies();

  // An identifier that names nothing, also one deleted earlier in the same
  // batch, fails the batch before any step is kept.
  RecordBatch<Customer> missing;
  missing.changes.push_back({ids[0], {}, [](Customer& c) { c.statusProgress = "Won"; }});
  // The first delete of this record could succeed; the second then finds it gone. The batch is
  // refused, and the change to the first record and the first delete must be dropped with it.
  missing.deletes = {ids[3], ids[3]};
  auto refused = customers.ApplyBatch(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::NotFound);
  EXPECT_NE(refused.error().message.find(ids[3]), std::string::npos) << refused.error().message;
  EXPECT_EQ(replies(), untouched);
  // Only the four creates are in the history: the refused steps leave no entries either.
  EXPECT_EQ(Actions(this->History(), {}).size(), 4u);

  // An update body, a change of its own after it, a change that changes
  // nothing (no entry) and a delete.
  RecordBatch<Customer> batch;
  models::UpdateCustomerRequest won;
  won.statusProgress = "Won";
  // For the first record this name is the one it already has, so its entry below lists the status
  // alone.
  won.customerName = "A";
  batch.changes.push_back({ids[0], won, nullptr});
  // The request is applied first and the function after it. The name goes from B to A and then to
  // B2, but the entry records only the step from B to B2, because it compares the record before
  // and after the whole change.
  batch.changes.push_back({ids[1], won, [](Customer& c) { c.customerName = "B2"; }});
  batch.changes.push_back({ids[2], {}, nullptr});
  batch.deletes = {ids[3]};
  auto before = customers.ApplyBatch(batch);
  ASSERT_TRUE(before) << before.error().message;
  std::vector<std::string> beforeNames;
  for (const auto& c : *before) beforeNames.push_back(c.customerName);
  // The result holds the records as they were before the batch, first the changed ones and then
  // the deleted, in the order of the batch. The record that did not change is included.
  EXPECT_EQ(beforeNames, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ((*before)[0].statusProgress, "");

  auto page = customers.ListCustomers(Query());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 3u);
  std::map<std::string, Customer> now;
  for (const auto& e : page->records) now[e->record.id] = e->record;
  EXPECT_EQ(now.count(ids[3]), 0u);
  EXPECT_EQ(now[ids[0]].statusProgress, "Won");
  EXPECT_EQ(now[ids[1]].customerName, "B2");
  EXPECT_EQ(now[ids[1]].statusProgress, "Won");
  EXPECT_EQ(now[ids[2]].customerName, "C");

  HistoryQuery all;
  all.page = {1, 100};
  auto entries = this->History().List(all);
  ASSERT_TRUE(entries);
  // Four creates, two updates and one delete make 7. The third change altered nothing and adds no
  // entry.
  ASSERT_EQ(entries->total, 7u);
  // Newest first: the delete, then the two updates in the batch's order.
  EXPECT_EQ(entries->entries[0].action, "delete");
  EXPECT_EQ(entries->entries[0].recordId, ids[3]);
  // The state returned by the batch and the state kept in the deletion's entry must be the same
  // record, byte for byte.
  EXPECT_EQ(entries->entries[0].changes, "{\"record\":" + RecordJson((*before)[3]) + "}");
  EXPECT_EQ(entries->entries[1].recordId, ids[1]);
  EXPECT_EQ(entries->entries[1].changes,
            R"({"customerName":{"old":"B","new":"B2"},"statusProgress":{"old":"","new":"Won"}})");
  EXPECT_EQ(entries->entries[2].recordId, ids[0]);
  EXPECT_EQ(entries->entries[2].changes, R"({"statusProgress":{"old":"","new":"Won"}})");
  EXPECT_EQ(entries->entries[3].action, "create");
}

// A bulk action's batch: its own entry saved first, even with nothing else;
// deleted records stored again, refused as a whole when one's identifier is
// in use; every entry made meanwhile carrying the batch, which selects them.
TYPED_TEST(StoreContract, ABatchRestoresRecordsAndKeepsTheEntriesOfItsAction) {
  CustomerStorage& customers = this->Customers();
  auto a = customers.CreateCustomer(NewCustomer("A", "a"));
  auto b = customers.CreateCustomer(NewCustomer("B", "b"));
  ASSERT_TRUE(a && b);
  // Copied before the delete, because the batches below need the full record to store it again.
  const Customer gone = (*a)->record;
  ASSERT_TRUE(customers.DeleteCustomer(gone.id));
  auto selected = [&](const std::string& batch) {
    HistoryQuery q;
    q.batch = batch;
    return Actions(this->History(), q);
  };

  {
    // Entries made while this object lives carry its batch name. Each batch has a block of its
    // own, so the name ends before the checks and before the next batch begins.
    ActingBatch acting("taken");
    RecordBatch<Customer> batch;
    batch.notes.push_back(NewHistoryEntry("bulk", "customer", "taken", "{}"));
    batch.restores.push_back({gone, "e1"});
    batch.restores.push_back({(*b)->record, "e2"});  // its identifier is in use
    auto refused = customers.ApplyBatch(batch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Conflict);
    EXPECT_NE(refused.error().message.find((*b)->record.id), std::string::npos) << refused.error().message;
  }
  // The first restore and the note would have worked on their own. Finding no entry under this
  // name shows that the conflict undid them too.
  EXPECT_EQ(selected("taken"), std::vector<std::string>{});
  auto stillGone = customers.GetCustomerByID(gone.id);
  ASSERT_TRUE(stillGone);
  EXPECT_EQ(*stillGone, nullptr);

  {
    ActingBatch acting("quiet");
    RecordBatch<Customer> batch;
    batch.notes.push_back(NewHistoryEntry("bulk", "customer", "quiet", "{}"));
    ASSERT_TRUE(customers.ApplyBatch(batch));
  }
  EXPECT_EQ(selected("quiet"), std::vector<std::string>{"bulk customer"});

  {
    ActingBatch acting("undo-1");
    RecordBatch<Customer> batch;
    // The note comes first, then the change, then the restore. The list below is newest first, so
    // it shows them the other way round.
    batch.notes.push_back(NewHistoryEntry("undo", "customer", "quiet", "{}"));
    batch.changes.push_back({(*b)->record.id, {}, [](Customer& c) { c.type = "vip"; }});
    batch.restores.push_back({gone, "e1"});
    ASSERT_TRUE(customers.ApplyBatch(batch));
  }
  auto back = customers.GetCustomerByID(gone.id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(RecordJson((*back)->record), RecordJson(gone));  // its own identifier and creation time
  auto page = customers.ListCustomers(Query());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 2u);
  EXPECT_EQ(selected("undo-1"), (std::vector<std::string>{"restore customer", "update customer", "undo customer"}));
  // Entries made outside a batch carry none.
  HistoryQuery all;
  all.page = {1, 100};
  auto entries = this->History().List(all);
  ASSERT_TRUE(entries);
  for (const auto& e : entries->entries) {
    // Three entries come from outside a batch: the two creates and the first delete. The entries
    // made inside are of other kinds, so the action alone tells which ones must carry a batch
    // name.
    const bool inBatch = e.batch == "quiet" || e.batch == "undo-1";
    EXPECT_EQ(inBatch, e.action != "create" && e.action != "delete") << e.action << " " << e.batch;
    // Entries without a batch leave the key out of their JSON.
    EXPECT_EQ(HistoryEntryJson(e).find("\"batch\"") != std::string::npos, inBatch) << HistoryEntryJson(e);
  }
}

// `ids` selects the records with those identifiers, byte for byte, with
// every other condition, on both backends; an identifier may hold any text.
TYPED_TEST(StoreContract, IdsSelectExactlyTheNamedRecords) {
  CustomerStorage& customers = this->Customers();
  const std::vector<std::string> odd = {"a,b", "q\"uote", "back\\slash", "{brace}", "plain"};
  for (const auto& id : odd) {
    Customer c = NewCustomer("n " + id, "d " + id);
    // An identifier given by the caller is kept and not replaced by a generated one, which lets
    // the test store such texts at all.
    c.id = id;
    c.type = id == "plain" ? "vip" : "lead";
    ASSERT_TRUE(customers.CreateCustomer(c));
  }
  auto ids = [&](ListQuery q) {
    std::vector<std::string> out;
    auto page = customers.ListCustomers(q);
    EXPECT_TRUE(page);
    if (page) {
      for (const auto& e : page->records) out.push_back(e->record.id);
    }
    return out;
  };
  ListQuery q = Query();
  // "a" is only the beginning of "a,b" and must not select it; "nobody" names no record and is
  // passed over. The answer follows the list order, newest first, and not the order of this list.
  q.ids = {"a,b", "q\"uote", "{brace}", "nobody", "a"};
  EXPECT_EQ(ids(q), (std::vector<std::string>{"{brace}", "q\"uote", "a,b"}));
  q.ids = {"back\\slash", "plain"};
  // Both conditions apply together: "plain" is among the identifiers but has the type "vip", so
  // only the other record is left.
  q.equals.push_back({models::FieldPosition(models::kCustomerFields, "type"), "lead"});
  EXPECT_EQ(ids(q), std::vector<std::string>{"back\\slash"});
  q = Query();
  q.ids = {"nobody"};
  auto none = customers.ListCustomers(q);
  ASSERT_TRUE(none);
  // Identifiers that match nothing give an empty selection. They must not be taken as no
  // condition, which would list all five records.
  EXPECT_EQ(none->total, 0u);
}

TYPED_TEST(StoreContract, HistoryListsPageAndFilterByUserActionAndTime) {
  HistoryStorage& history = this->History();
  // Read before the first create, and its partner after the last, so the two times enclose the
  // five entries and serve as bounds in the cases below.
  const Timestamp before = Timestamp::Now();
  for (const char* user : {"ann", "ben", "ann", "cy", "ann"}) {
    // Lives for one turn of the loop, so each create is entered under its own user.
    ActingUser as(user);
    ASSERT_TRUE(this->Customers().CreateCustomer(NewCustomer(user, "")));
  }
  const Timestamp after = Timestamp::Now();
  struct Case {
    HistoryQuery query;
    size_t total;
    size_t onPage;
    int64_t totalPages;
  } cases[] = {
      {Where(""), 5, 5, 1},
      {Where("ann"), 3, 3, 1},
      {Where("ann", "", {}, {}, {2, 2}), 3, 1, 2},
      {Where("ann", "", {}, {}, {3, 2}), 3, 0, 2},
      {Where("nobody"), 0, 0, 0},
      {Where("", "create"), 5, 5, 1},
      {Where("", "delete"), 0, 0, 0},
      {Where("", "", before, after), 5, 5, 1},
      {Where("", "", after), 0, 0, 0},
      {Where("", "", {}, before), 0, 0, 0},
      {Where("", "", {}, {}, {1, 2}), 5, 2, 3},
  };
  for (const auto& c : cases) {
    auto page = history.List(c.query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, c.total) << c.query.user << c.query.action;
    EXPECT_EQ(page->entries.size(), c.onPage) << c.query.user << c.query.action;
    EXPECT_EQ(page->totalPages, c.totalPages) << c.query.user << c.query.action;
  }
  // Newest first: the last one created leads.
  auto newest = history.List(Where("ann", "", {}, {}, {1, 1}));
  ASSERT_TRUE(newest);
  auto names = this->Customers().ListCustomers(Query());
  ASSERT_TRUE(names);
  // The last customer was created by ann, so her newest entry and the first record in the customer
  // list must name the same record.
  EXPECT_EQ(newest->entries.at(0).recordId, names->records.at(0)->record.id);
}

TYPED_TEST(StoreContract, RestoreBringsBackTheDeletedRecordOnceUnderItsIdentifier) {
  auto created = this->Customers().CreateCustomer(NewCustomer("Gone", "for a while", "2025-05-05T05:05:05.5+08:00"));
  ASSERT_TRUE(created);
  const std::string id = (*created)->record.id;
  const std::string reply = (*created)->ReplyJson();
  ASSERT_TRUE(this->Customers().DeleteCustomer(id));
  auto deletion = this->History().List(Where("", "delete"));
  ASSERT_TRUE(deletion);
  ASSERT_EQ(deletion->entries.size(), 1u);
  const std::string entryId = deletion->entries[0].id;

  auto restored = this->Customers().Restore((*created)->record, entryId);
  ASSERT_TRUE(restored) << restored.error().message;
  // The reply must equal the one from the first creation, so the identifier and the creation time
  // with its half second and offset come back unchanged.
  EXPECT_EQ((*restored)->ReplyJson(), reply);
  auto read = this->Customers().GetCustomerByID(id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->ReplyJson(), reply);

  // The record is stored again, so its identifier is in use and a second restore is a conflict.
  // Without that refusal the list would hold the customer twice.
  auto again = this->Customers().Restore((*created)->record, entryId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
  auto page = this->Customers().ListCustomers(Query());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1u);

  auto restoreEntry = this->History().List(Where("", "restore"));
  ASSERT_TRUE(restoreEntry);
  // One entry for two calls: the refused restore leaves nothing in the history.
  ASSERT_EQ(restoreEntry->entries.size(), 1u);
  EXPECT_EQ(restoreEntry->entries[0].recordId, id);
  // The entry holds the restored record and, under "from", the identifier of the deletion's entry,
  // which ties the two together.
  EXPECT_EQ(restoreEntry->entries[0].changes,
            "{\"record\":" + RecordJson((*created)->record) + ",\"from\":\"" + entryId + "\"}");
}

}  // namespace
}  // namespace crm::storage
