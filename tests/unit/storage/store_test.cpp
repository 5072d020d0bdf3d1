/*
 * Exercises the JSON-file stores for customers and follow-ups, and the exchange ordering behind
 * their lists, against real files. A store test creates a TempDir first, opens a store on a path
 * inside it, drives it through its interface, and then checks either what the store returns or the
 * bytes, mode or inode of the file on disk. WriteFile stands in for another process, while
 * ReadFile and CustomersInFile look at the file without going through a store, so a stale cache
 * can't hide a wrong save. The last group changes files between calls to prove that a store which
 * has already read them notices.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "json/json_reader.hpp"
#include "storage/files/exchange_sort.hpp"
#include "storage/files/file_stores.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;
using models::Customer;
using models::FollowUp;

// A uniquely named directory that is deleted with everything in it when the object goes out of
// scope. Tests declare it before the store, so by reverse destruction order the store is gone
// before its files are removed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "crm-store-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the buffer it is given, so it needs the writable
    // local string rather than a literal. The pointer it returns points into that buffer, and
    // path_ takes its own copy.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Overwrites the file in place, creating parent directories first. The stream is a temporary, so
// it is flushed and closed by the end of the statement and the next store call sees the full
// content.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// For literals known to be valid: the parse result is dereferenced without a check.
Timestamp T(const char* text) { return *ParseRFC3339(text); }

// A single page big enough for any list. Tests that filter or sort copy it and set further fields
// on the copy.
const ListQuery kEverything = ListQuery::ForPage(1, INT64_MAX);

// The whole list, in list order, as copies.
Result<std::vector<Customer>> AllCustomers(CustomerStorage& store) {
  auto page = store.ListCustomers(kEverything);
  if (!page) return page.error();
  std::vector<Customer> out;
  for (const auto& e : page->records) out.push_back(e->record);
  return out;
}

// The follow-up counterpart of AllCustomers; a failed listing is passed on as the error instead of
// turning into an empty list.
Result<std::vector<FollowUp>> AllFollowUps(FollowUpStorage& store) {
  auto page = store.ListFollowUps(kEverything);
  if (!page) return page.error();
  std::vector<FollowUp> out;
  for (const auto& e : page->records) out.push_back(e->record);
  return out;
}

// The records of a data file in file order, read apart from any store.
std::vector<Customer> CustomersInFile(const std::string& path) {
  // A file that doesn't parse or isn't an array gives an empty result, and a record that can't be
  // read is skipped. Callers therefore compare the size or the ids instead of waiting for an
  // error.
  std::vector<Customer> out;
  auto doc = json::ParseDocument(ReadFile(path));
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : doc->as_array()) {
    Customer c;
    if (models::ReadCustomer(v, c)) out.push_back(c);
  }
  return out;
}

// Whether an import would count a row with this description as a duplicate,
// without storing anything new: a stored description fails the import's
// only candidate, an unseen one is added and removed again.
Result<bool> DescriptionStored(CustomerStorage& store, const std::string& description) {
  Customer probe;
  // The probe needs an id of its own so that the delete below removes exactly this record if the
  // import stored it.
  probe.id = "probe-" + description;
  probe.description = description;
  auto outcome = store.ImportCustomers({probe});
  // A failed import says nothing about the description, so it becomes an error and not a false.
  if (outcome.failure != ImportFailure::None) return Error{"import failed"};
  if (outcome.counts.duplicates == 1) return true;
  if (Status s = store.DeleteCustomer(probe.id); !s) return s.error();
  return false;
}

// A missing file counts as an empty list. Changing or deleting an unknown id in it succeeds
// without saving, so not even the parent directory appears.
TEST(CustomerStore, MissingFileIsEmptyAndNothingIsCreated) {
  TempDir dir;
  auto store = NewCustomerStorage(dir / "data/customers.json");
  auto all = AllCustomers(*store);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(store->UpdateCustomer("x", {}).ok());
  EXPECT_TRUE(store->DeleteCustomer("x").ok());
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(CustomerStore, FirstCreateWritesTheExactFileLayout) {
  TempDir dir;
  const std::string path = dir / "data/customers.json";
  auto store = NewCustomerStorage(path);
  Customer c;
  c.id = "abc";
  c.createdAt = T("2024-01-15T10:30:00.5+08:00");
  c.customerName = "<Acme & 客户>";
  c.reporter = "bad\xff";
  ASSERT_TRUE(store->CreateCustomer(c).ok());
  EXPECT_EQ(ReadFile(path),
            "[\n  {\n    \"id\": \"abc\",\n    \"createdAt\": \"2024-01-15T10:30:00.5+08:00\",\n"
            "    \"customerName\": \"\\u003cAcme \\u0026 客户\\u003e\",\n"
            "    \"intendedProduct\": \"\",\n    \"version\": \"\",\n    \"description\": \"\",\n"
            "    \"solution\": \"\",\n    \"type\": \"\",\n    \"module\": \"\",\n"
            "    \"statusProgress\": \"\",\n    \"reporter\": \"bad\\ufffd\"\n  }\n]");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The process mask can only be read by setting it, so it is cleared for a moment and put
  // straight back. The expected modes depend on it: with a mask of 077 the directory is 0700, with
  // 022 it is 0755, and the file is 0600 under both.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);  // the owner's alone
  ASSERT_EQ(stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);

  ASSERT_TRUE(store->DeleteCustomer("abc").ok());
  // Deleting the last record leaves an empty array in the file; the file itself stays.
  EXPECT_EQ(ReadFile(path), "[]");
}

TEST(CustomerStore, SaveKeepsTheModeOfTheReplacedFile) {
  TempDir dir;
  const std::string path = dir / "customers.json";
  WriteFile(path, "[]");
  chmod(path.c_str(), 0600);
  auto store = NewCustomerStorage(path);
  ASSERT_TRUE(store->CreateCustomer(Customer{}).ok());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(CustomerStore, CreateAssignsIdAndTimeOnlyWhenMissing) {
  TempDir dir;
  auto store = NewCustomerStorage(dir / "c.json");
  // Taken before the create, so the time the store assigns can't be earlier than this.
  const Timestamp before = Timestamp::Now();
  ASSERT_TRUE(store->CreateCustomer(Customer{}).ok());
  Customer given;
  given.id = "same";
  given.createdAt = T("2020-01-01T00:00:00Z");
  given.customerName = "first";
  ASSERT_TRUE(store->CreateCustomer(given).ok());
  given.customerName = "second";
  ASSERT_TRUE(store->CreateCustomer(given).ok());

  auto all = AllCustomers(*store);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // The list order equals the file order here: the fresh record is newest
  // and the exchange procedure leaves the tied pair as it stands.
  EXPECT_EQ((*all)[0].id.size(), 32u);
  // With 32 characters, a '4' at index 12 and one of 8, 9, a or b at index 16, the id has the form
  // of a version 4 UUID written without hyphens.
  EXPECT_EQ((*all)[0].id[12], '4');
  EXPECT_NE(std::string("89ab").find((*all)[0].id[16]), std::string::npos);
  EXPECT_GE((*all)[0].createdAt, before);
  EXPECT_EQ((*all)[1].createdAt, T("2020-01-01T00:00:00Z"));
  // Duplicate identifiers: lookups and changes reach the first in file order.
  EXPECT_EQ((*store->GetCustomerByID("same"))->record.customerName, "first");
  // Removes one record only: the second "same" survives and becomes the one that lookups find.
  ASSERT_TRUE(store->DeleteCustomer("same").ok());
  EXPECT_EQ((*store->GetCustomerByID("same"))->record.customerName, "second");
}

// Decoding is lenient about key case, unknown keys, null and repeated keys. The order of the two
// loops matters: the last case of the second one leaves record "x" on disk, and the checks after
// the loops work on that file.
TEST(CustomerStore, ReadingRules) {
  TempDir dir;
  const std::string path = dir / "c.json";
  auto store = NewCustomerStorage(path);
  // A top-level null is an empty list, but a null inside the array still counts as one record,
  // with its fields at their defaults.
  struct Case {
    const char* content;
    size_t count;
  } ok[] = {{"null", 0}, {"[]", 0}, {" \n [ ] \n", 0}, {"[null]", 1},
            {R"([{"ID":"x","CreatedAt":"2024-01-01T00:00:00Z","unknown":{"deep":[1]}}])", 1}};
  // The members of an object are applied in file order, so the last key that matches in any case
  // wins. An "id" nested below an unknown key isn't taken for the record's own, and an invalid
  // byte is read as U+FFFD, which is EF BF BD in UTF-8.
  struct Named {
    const char* content;
    const char* id;
  } named[] = {
      {R"([{"id":"a","id":"b"}])", "b"},                     // a later duplicate wins
      {R"([{"ID":"a","id":"b"}])", "b"},
      {R"([{"id":"a","id":null}])", "a"},                    // null leaves the field
      {R"([{"nested":{"id":"no","list":[{"id":"no"}]},"id":"yes"}])", "yes"},
      {"[{\"id\":\"bad\xff\"}]", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : named) {
    WriteFile(path, c.content);
    auto all = AllCustomers(*store);
    ASSERT_TRUE(all.ok()) << c.content;
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].id, c.id) << c.content;
  }
  for (const auto& c : ok) {
    WriteFile(path, c.content);
    auto all = AllCustomers(*store);
    ASSERT_TRUE(all.ok()) << c.content;
    EXPECT_EQ(all->size(), c.count) << c.content;
  }
  EXPECT_EQ((*store->GetCustomerByID("x"))->record.createdAt, T("2024-01-01T00:00:00Z"));
  // Keys in other case and unknown keys are rewritten in the canonical form.
  ASSERT_TRUE(store->UpdateCustomer("x", {}).ok());
  EXPECT_NE(ReadFile(path).find("\"id\": \"x\""), std::string::npos);
  EXPECT_EQ(ReadFile(path).find("unknown"), std::string::npos);
}

// One bad record or stray byte makes the whole file unreadable, and no operation may then save
// over it. An existing file of zero bytes is an error too, unlike a missing file or one holding
// null. A wrong type fails even where a valid unknown key comes before it.
TEST(CustomerStore, UndecodableFileFailsEveryOperationAndStaysByteIdentical) {
  TempDir dir;
  const std::string path = dir / "c.json";
  auto store = NewCustomerStorage(path);
  const char* bad[] = {"",
                       "{}",
                       "\"text\"",
                       "5",
                       "[[]]",
                       "[\"x\"]",
                       R"([{"id":["x"]}])",
                       R"([{"notificationSent":true,"id":{}}])",
                       "\xEF\xBB\xBF[]",
                       "[] x",
                       "[1]",
                       R"([{"customerName":5}])",
                       R"([{"createdAt":"yesterday"}])",
                       "[{"};
  for (const char* content : bad) {
    WriteFile(path, content);
    EXPECT_FALSE(AllCustomers(*store).ok()) << content;
    EXPECT_FALSE(store->GetCustomerByID("x").ok()) << content;
    // An import reads the stored descriptions before it saves anything, so an unreadable file is
    // reported as a failure of the duplicate check and not of the save.
    EXPECT_EQ(store->ImportCustomers({Customer{}}).failure, ImportFailure::CheckingDuplicate) << content;
    EXPECT_FALSE(store->CreateCustomer(Customer{}).ok()) << content;
    EXPECT_FALSE(store->UpdateCustomer("x", {}).ok()) << content;
    EXPECT_FALSE(store->DeleteCustomer("x").ok()) << content;
    EXPECT_EQ(ReadFile(path), content);
  }
}

TEST(CustomerStore, ErrorsCarryTheSystemTextNamingThePath) {
  TempDir dir;
  // A regular file takes the place of the parent directory, so the store can neither create that
  // directory nor write below it.
  WriteFile(dir / "data", "not a directory");
  auto store = NewCustomerStorage(dir / "data/customers.json");
  auto s = store->CreateCustomer(Customer{});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("data"), std::string::npos) << s.error().message;

  // A directory at the data path exists but can't be read as a file. That has to be an error and
  // must not pass for the empty list a missing file gives.
  fs::create_directories(dir / "isdir.json");
  auto dirStore = NewCustomerStorage(dir / "isdir.json");
  auto all = AllCustomers(*dirStore);
  ASSERT_FALSE(all.ok());
  EXPECT_NE(all.error().message.find("isdir.json"), std::string::npos);
}

TEST(CustomerStore, UpdateReplacesOnlyPresentFieldsAndMissingIdLeavesFileUntouched) {
  TempDir dir;
  const std::string path = dir / "c.json";
  auto store = NewCustomerStorage(path);
  Customer c;
  c.id = "a";
  c.createdAt = T("2024-01-01T00:00:00Z");
  c.customerName = "old";
  c.reporter = "someone";
  ASSERT_TRUE(store->CreateCustomer(c).ok());
  models::UpdateCustomerRequest u;
  u.customerName = "new";
  // An empty string is a present value and clears the field. Fields left unset in the request,
  // such as those for the remaining texts, keep what is stored.
  u.reporter = "";
  ASSERT_TRUE(store->UpdateCustomer("a", u).ok());
  auto got = (*store->GetCustomerByID("a"))->record;
  EXPECT_EQ(got.customerName, "new");
  EXPECT_EQ(got.reporter, "");
  EXPECT_EQ(got.createdAt, c.createdAt);

  const std::string before = ReadFile(path);
  // Equal bytes alone wouldn't reveal a save that wrote the same content again. An unchanged inode
  // and modification time show that the file was neither replaced nor rewritten.
  struct stat st1{}, st2{};
  stat(path.c_str(), &st1);
  ASSERT_TRUE(store->UpdateCustomer("missing", u).ok());
  ASSERT_TRUE(store->DeleteCustomer("missing").ok());
  stat(path.c_str(), &st2);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
}

TEST(CustomerStore, DuplicateTestComparesDescriptionBytesOnly) {
  TempDir dir;
  auto store = NewCustomerStorage(dir / "c.json");
  Customer c;
  c.customerName = "A";
  c.description = "Needs CRM";
  ASSERT_TRUE(store->CreateCustomer(c).ok());
  // Probes don't affect one another: each description that isn't stored is imported and deleted
  // again before the next call. Letter case and a trailing space make a description different, and
  // an empty one is no duplicate here because no stored record has an empty description.
  auto exists = [&](const std::string& d, const std::string& name = "B") {
    Customer probe;
    probe.customerName = name;
    probe.description = d;
    return *DescriptionStored(*store, probe.description);
  };
  EXPECT_TRUE(exists("Needs CRM"));
  EXPECT_FALSE(exists("needs crm"));
  EXPECT_FALSE(exists("Needs CRM "));
  EXPECT_FALSE(exists(""));
}

// The exchange procedure exactly as stated, on whole records.
template <class Key>
std::vector<size_t> LiteralExchange(const std::vector<Key>& keys) {
  // Each key carries its original index, so the result tells where every element came from and
  // differences among equal keys become visible.
  std::vector<std::pair<Key, size_t>> v;
  for (size_t i = 0; i < keys.size(); ++i) v.push_back({keys[i], i});
  // Writing i + 1 < size() keeps an empty list from wrapping around, which size() - 1 would do.
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      // Strictly less, so equal keys are never swapped with each other, though a swap with a
      // greater key can still reverse them. For {1, 1, 2}, position 0 swaps with position 2,
      // giving indices 2, 1, 0; the two ones are then equal and stay, now in reverse order. A
      // stable sort would give 2, 0, 1.
      if (v[i].first < v[j].first) std::swap(v[i], v[j]);
    }
  }
  std::vector<size_t> order;
  for (auto& p : v) order.push_back(p.second);
  return order;
}

// In {2, 1, 2} the first 2 meets no greater key and stays, then the 1 swaps with the last 2,
// giving 0, 2, 1. With all keys equal nothing moves.
TEST(ExchangeSort, ExamplesWithTies) {
  EXPECT_EQ(ExchangeOrder(std::vector<int>{1, 1, 2}), (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(ExchangeOrder(std::vector<int>{2, 1, 2}), (std::vector<size_t>{0, 2, 1}));
  EXPECT_EQ(ExchangeOrder(std::vector<int>{5, 5, 5}), (std::vector<size_t>{0, 1, 2}));
}

TEST(ExchangeSort, EqualsTheLiteralProcedureOnRandomInputs) {
  // The fixed seed makes every run test the same lists, so a reported round number can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    // Mostly short lists; every tenth long enough for long runs of ties
    // with many greater keys between them.
    const size_t n = round % 10 == 0 ? 100 + rng() % 400 : rng() % 40;
    // Keys fall in 0 to spread - 1. Every third round draws the spread from 1 to 1000, the others
    // from 1 to 4, where ties are frequent. Short lists have 0 to 39 keys, so the empty list can
    // occur as well.
    const int spread = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 1000 : 4));  // many ties
    std::vector<int> keys(n);
    for (auto& k : keys) k = static_cast<int>(rng() % spread);
    ASSERT_EQ(ExchangeOrder(keys), LiteralExchange(keys)) << "round " << round;
  }
}

// R1 and R2 are the same instant written with different offsets, so they tie. R1 first swaps with
// the newer R3, giving R3, R2, R0, R1; then R0, whose unset time sorts as oldest, swaps with R1.
// That is why R2 ends up ahead of R1 although it follows it in the file.
TEST(CustomerStore, NewestFirstWithTiesAndUnsetTimes) {
  TempDir dir;
  const std::string path = dir / "c.json";
  WriteFile(path, R"([
    {"id":"R1","createdAt":"2024-01-01T00:00:01Z"},
    {"id":"R2","createdAt":"2024-01-01T08:00:01+08:00"},
    {"id":"R0"},
    {"id":"R3","createdAt":"2024-01-01T00:00:02Z"}])");
  auto store = NewCustomerStorage(path);
  auto all = AllCustomers(*store);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (auto& c : *all) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"R3", "R2", "R1", "R0"}));
  // The order is never written back.
  EXPECT_EQ(CustomersInFile(path)[0].id, "R1");
}

// Row 0 is stored, row 1 matches the record already there, row 2 matches row 0 although both
// arrive in one call, and row 3 is stored. Two imports plus the earlier record make three, with
// the new ones appended in row order.
TEST(CustomerStore, ImportDecidesRowsLikeSeparateCreatesWithOneSave) {
  TempDir dir;
  const std::string path = dir / "c.json";
  auto store = NewCustomerStorage(path);
  Customer stored;
  stored.description = "old";
  ASSERT_TRUE(store->CreateCustomer(stored).ok());
  std::vector<Customer> rows(4);
  rows[0].description = "new";
  rows[1].description = "old";
  rows[2].description = "new";  // repeats an earlier row of the same batch
  rows[3].description = "other";
  auto outcome = store->ImportCustomers(rows);
  EXPECT_EQ(outcome.failure, ImportFailure::None);
  EXPECT_EQ(outcome.counts.imported, 2);
  EXPECT_EQ(outcome.counts.duplicates, 2);
  auto all = CustomersInFile(path);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].description, "new");
  EXPECT_EQ(all[2].description, "other");
  EXPECT_EQ(all[1].id.size(), 32u);
  // Rows without a time get one assigned, and a later row never gets an earlier time than the row
  // before it.
  EXPECT_LE(all[1].createdAt, all[2].createdAt);
}

TEST(CustomerStore, ImportFallsBackRowByRowWhenTheSingleSaveFails) {
  // Saves fail once the file would grow past a size limit: the one save of
  // the whole batch fails, then the row-by-row path keeps exactly the rows
  // that fit before the first failing one and reports the save failure.
  TempDir dir;
  const std::string path = dir / "c.json";
  auto store = NewCustomerStorage(path);
  std::vector<Customer> rows(6);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].description = std::string(200, char('a' + i));
  rows[1].description = rows[0].description;  // a duplicate before the failure still counts

  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error that the store can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  // Only the soft limit is lowered, which lets the process raise it again afterwards without
  // special rights.
  limited.rlim_cur = 1700;  // room for three records of ~520 bytes
  setrlimit(RLIMIT_FSIZE, &limited);
  auto outcome = store->ImportCustomers(rows);
  // Restored before any check runs, so that the limit applies to the import alone.
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(outcome.failure, ImportFailure::Saving);
  EXPECT_EQ(outcome.counts.duplicates, 1);
  auto all = CustomersInFile(path);
  // The reported count has to match what actually reached the disk, even though the import as a
  // whole failed.
  ASSERT_EQ(all.size(), static_cast<size_t>(outcome.counts.imported));
  ASSERT_GE(all.size(), 1u);
  // Six rows with one duplicate leave five to store, so five records in the file would mean that
  // no save had failed.
  ASSERT_LT(all.size(), 5u);
  EXPECT_EQ(all[0].description, rows[0].description);
  // Row 1 was the duplicate and isn't in the file, so from the second record on the file lags the
  // rows by one: record 1 is row 2.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].description, rows[i + 1].description);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// A follow-up is pending when its time has passed or was never set and it isn't marked as sent; a
// null mark reads as not sent. Marking an unknown id succeeds and leaves the file alone.
TEST(FollowUpStore, PendingRulesAndMarking) {
  TempDir dir;
  const std::string path = dir / "f.json";
  // A minute back and an hour ahead leave enough margin that the time the test takes can't move a
  // record across the boundary.
  const std::string past = FormatRFC3339(Timestamp::FromUnix(Timestamp::Now().unixSeconds - 60));
  const std::string future = FormatRFC3339(Timestamp::FromUnix(Timestamp::Now().unixSeconds + 3600));
  WriteFile(path, "[{\"id\":\"b\",\"followUpTime\":\"" + past + "\"}," +
                      "{\"id\":\"future\",\"followUpTime\":\"" + future + "\"}," +
                      "{\"id\":\"sent\",\"followUpTime\":\"" + past + "\",\"notificationSent\":true}," +
                      "{\"id\":\"unset\"}," +
                      "{\"id\":\"a\",\"followUpTime\":\"" + past + "\",\"notificationSent\":null}]");
  auto store = NewFollowUpStorage(path);
  auto ids = [&] {
    std::vector<std::string> out;
    auto pending = store->GetPendingNotifications();
    EXPECT_TRUE(pending.ok());
    for (auto& f : *pending) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "unset", "a"}));  // file order
  ASSERT_TRUE(store->MarkNotificationSent("unset").ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  const std::string before = ReadFile(path);
  ASSERT_TRUE(store->MarkNotificationSent("gone").ok());
  EXPECT_EQ(ReadFile(path), before);

  // Setting the mark back to false makes an overdue follow-up pending again, at its old place in
  // the file between "b" and "a".
  models::UpdateFollowUpRequest rearm;
  rearm.notificationSent = false;
  ASSERT_TRUE(store->UpdateFollowUp("sent", rearm).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "sent", "a"}));
}

// Times are saved with the offset they came with but ordered as instants: x at 09:00+08:00 is
// 01:00Z and so earlier than y at 02:00Z, although its text is greater. The false mark is written
// out, whereas a completion time that isn't set doesn't appear.
TEST(FollowUpStore, FileLayoutOffsetsAndLatestFirstOrder) {
  TempDir dir;
  const std::string path = dir / "f.json";
  auto store = NewFollowUpStorage(path);
  FollowUp f;
  f.id = "x";
  f.createdAt = T("2024-01-01T00:00:00Z");
  f.customerName = "客户";
  f.followUpTime = T("2024-03-01T09:00:00+08:00");
  ASSERT_TRUE(store->CreateFollowUp(f).ok());
  EXPECT_EQ(ReadFile(path),
            "[\n  {\n    \"id\": \"x\",\n    \"createdAt\": \"2024-01-01T00:00:00Z\",\n"
            "    \"customerName\": \"客户\",\n    \"dealStatus\": \"\",\n"
            "    \"customerLevel\": \"\",\n    \"industry\": \"\",\n"
            "    \"followUpTime\": \"2024-03-01T09:00:00+08:00\",\n"
            "    \"notificationSent\": false\n  }\n]");
  f.id = "y";
  f.followUpTime = T("2024-03-01T02:00:00Z");  // later instant than x
  ASSERT_TRUE(store->CreateFollowUp(f).ok());
  models::UpdateFollowUpRequest u;
  // A time that can't be parsed doesn't fail the update. The stored time stays, and the other
  // fields of the same request are still applied.
  u.followUpTime = "not a time";
  u.dealStatus = "won";
  ASSERT_TRUE(store->UpdateFollowUp("x", u).ok());
  auto all = *AllFollowUps(*store);
  EXPECT_EQ(all[0].id, "y");
  EXPECT_EQ(all[1].id, "x");
  EXPECT_EQ(all[1].dealStatus, "won");
  EXPECT_EQ(FormatRFC3339(all[1].followUpTime), "2024-03-01T09:00:00+08:00");

  WriteFile(path, R"([{"id":"z","notificationSent":"yes"}])");
  EXPECT_FALSE(AllFollowUps(*store).ok());
}

TEST(FollowUpStore, DoneFollowUpsAreReadSortedSelectedAndNeverPending) {
  TempDir dir;
  const std::string path = dir / "f.json";
  const std::string past = FormatRFC3339(Timestamp::FromUnix(Timestamp::Now().unixSeconds - 60));
  // c1 is done earlier than c2 as instants, later as text.
  WriteFile(path, "[{\"id\":\"c2\",\"followUpTime\":\"" + past + "\",\"completedAt\":\"2026-01-01T03:00:00Z\"}," +
                      "{\"id\":\"open\",\"followUpTime\":\"" + past + "\",\"completedAt\":null,\"outcome\":\"note\"}," +
                      "{\"id\":\"c1\",\"followUpTime\":\"" + past + "\",\"completedAt\":\"2026-01-01T10:00:00+08:00\"}]");
  auto store = NewFollowUpStorage(path);
  auto ids = [&](const ListQuery& q) {
    std::vector<std::string> out;
    auto page = store->ListFollowUps(q);
    EXPECT_TRUE(page.ok());
    if (page) {
      for (const auto& e : page->records) out.push_back(e->record.id);
    }
    return out;
  };

  // All three records are overdue and unsent, so it is the completion time alone that keeps c1 and
  // c2 out.
  auto pending = store->GetPendingNotifications();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, "open");

  const auto keys = models::FollowUpKeys();
  ListQuery byCompletion = kEverything;
  // The sort field is a position in the key list, so it is looked up by name and stays right if
  // the keys are reordered.
  byCompletion.sortField = static_cast<size_t>(std::find(keys.begin(), keys.end(), "completedAt") - keys.begin());
  // An unset completion time sorts before every set one, so "open" comes first when ascending and
  // last when descending.
  EXPECT_EQ(ids(byCompletion), (std::vector<std::string>{"open", "c1", "c2"}));
  byCompletion.descending = true;
  EXPECT_EQ(ids(byCompletion), (std::vector<std::string>{"c2", "c1", "open"}));

  ListQuery done = kEverything;
  done.done = true;
  EXPECT_EQ(ids(done), (std::vector<std::string>{"c2", "c1"}));  // list order: equal times keep the exchange order
  // The filter has three states: unset, as in kEverything, selects both kinds, true only completed
  // records and false only open ones.
  done.done = false;
  EXPECT_EQ(ids(done), (std::vector<std::string>{"open"}));
  // The note is searched like any text.
  ListQuery search = kEverything;
  // The stored note is in lower case, so this also shows that the search ignores case.
  search.words = SearchWords("NOTE");
  EXPECT_EQ(ids(search), (std::vector<std::string>{"open"}));

  // A null member read as unset is written as absent.
  models::UpdateFollowUpRequest u;
  u.dealStatus = "x";
  ASSERT_TRUE(store->UpdateFollowUp("open", u).ok());
  const std::string saved = ReadFile(path);
  // The search is cut down to the text from this id to the closing brace of its record, because
  // the other two records rightly contain completedAt.
  const size_t open = saved.find("\"open\"");
  ASSERT_NE(open, std::string::npos);
  EXPECT_EQ(saved.substr(open, saved.find('}', open) - open).find("completedAt"), std::string::npos) << saved;

  for (const char* bad : {R"([{"id":"z","completedAt":5}])", R"([{"id":"z","outcome":[]}])"}) {
    WriteFile(path, bad);
    EXPECT_FALSE(AllFollowUps(*store).ok()) << bad;
  }
}

}  // namespace
}  // namespace crm::storage

namespace crm::storage {
namespace {

TEST(StoreCache, SeesOutsideChangesOfTheSameSizeAtOnce) {
  TempDir dir;
  const std::string path = dir / "data/customers.json";
  auto store = NewCustomerStorage(path);
  models::Customer c;
  c.id = "aaaa";
  c.createdAt = T("2024-01-01T00:00:00Z");
  ASSERT_TRUE(store->CreateCustomer(c).ok());
  ASSERT_EQ((*store->GetCustomerByID("aaaa"))->record.id, "aaaa");  // now cached

  std::string text = ReadFile(path);
  // Both ids have four characters, so the two versions of the file can't be told apart by size.
  const std::string changed = std::regex_replace(text, std::regex("aaaa"), "bbbb");
  ASSERT_EQ(changed.size(), text.size());
  // Opening the output stream with the in flag as well avoids truncation, so the bytes are
  // overwritten in the same file, and with equal sizes no old tail remains. The content flips each
  // round, so a store that answered from its cache would return the previous id.
  for (int round = 0; round < 50; ++round) {
    // In place, same size, immediately after the last call: modification
    // times cannot tell these apart, the store must still see every one.
    const std::string& next = round % 2 == 0 ? changed : text;
    { std::ofstream(path, std::ios::binary | std::ios::in) << next; }
    auto list = store->ListCustomers(kEverything);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->records.at(0)->record.id, round % 2 == 0 ? "bbbb" : "aaaa") << round;
  }

  // Replaced by rename, deleted, made undecodable: each seen by the next call.
  WriteFile(path + ".new", "[]");
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 0u);
  std::filesystem::remove(path);
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 0u);
  WriteFile(path, "[oops");
  EXPECT_FALSE(store->ListCustomers(kEverything).ok());
  // The records read earlier must not serve as the base for this create, since saving them would
  // destroy the outside content.
  EXPECT_FALSE(store->CreateCustomer(c).ok());
  EXPECT_EQ(ReadFile(path), "[oops");
  WriteFile(path, "null");
  EXPECT_TRUE(store->CreateCustomer(c).ok());
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 1u);
}

// Saves that add at the end reuse the start of the file this process wrote;
// any other change, or a file written by someone else, is saved whole.
TEST(StoreCache, AddingAtTheEndKeepsTheFileWholeAndInOrder) {
  TempDir dir;
  const std::string path = dir / "data/customers.json";
  auto store = NewCustomerStorage(path);
  // The ids that should be in the file, in file order. Every step that changes the file updates
  // this list too, and check compares against it.
  std::vector<std::string> expected;
  auto create = [&](const std::string& id) {
    models::Customer c;
    c.id = id;
    c.createdAt = T("2024-01-01T00:00:00Z");
    c.description = "about " + id;
    ASSERT_TRUE(store->CreateCustomer(c).ok()) << id;
    expected.push_back(id);
  };
  // Reads the file directly and tests its first and last bytes as well as its ids, so a botched
  // join between the kept start and the appended record shows up. The rfind call with position 0
  // is a prefix test, and the expected ending is six bytes long.
  auto check = [&](const char* step) {
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("[\n  {\n    \"id\": ", 0), 0u) << step << "\n" << text;
    EXPECT_EQ(text.substr(text.size() - 6), "\n  }\n]") << step;
    std::vector<std::string> ids;
    for (const auto& c : CustomersInFile(path)) ids.push_back(c.id);
    EXPECT_EQ(ids, expected) << step;
  };
  for (const char* id : {"a", "b", "c"}) create(id);
  check("creates");
  // Changing a record in the middle rules out appending, so the file is saved whole; the create
  // after it then has to continue from that new file.
  ASSERT_TRUE(store->UpdateCustomer("b", {}).ok());
  create("d");
  check("an update, then a create");
  ASSERT_TRUE(store->DeleteCustomer("a").ok());
  expected.erase(expected.begin());
  create("e");
  check("a delete, then a create");
  Customer imported;
  imported.id = "f";
  imported.description = "about f";
  auto outcome = store->ImportCustomers({imported});
  ASSERT_EQ(outcome.counts.imported, 1);
  expected.push_back("f");
  check("an import");
  // A change of the first record writes the file whole, from memory: the
  // same bytes as the saves that kept the start of the file before it.
  const std::string kept = ReadFile(path);
  ASSERT_TRUE(store->UpdateCustomer(expected.front(), {}).ok());
  EXPECT_TRUE(ReadFile(path) == kept);

  // Someone else writes the same records in another layout, and the next
  // create follows at once: the file is saved whole, in the store's layout.
  std::string compact = "[";
  // Builds one line such as [{"id":"b"},{"id":"c"}], with a comma before every record but the
  // first. Appending to the kept start of the old file would lose or garble this content, and
  // check would fail on the layout or the ids.
  for (size_t i = 0; i < expected.size(); ++i) {
    compact += (i ? ",{\"id\":\"" : "{\"id\":\"") + expected[i] + "\"}";
  }
  WriteFile(path + ".new", compact + "]");
  fs::rename(path + ".new", path);
  create("g");
  check("an outside write, then a create");
}

// Moving the whole directory away makes the path missing, so the list is empty although the store
// had already read a record. A new directory under the same name is then picked up by the same
// store object, as is a later rewrite that makes the file shorter.
TEST(StoreCache, DataDirectoryReplacedWholesale) {
  TempDir dir;
  const std::string path = dir / "data/customers.json";
  auto store = NewCustomerStorage(path);
  ASSERT_TRUE(store->CreateCustomer(models::Customer{}).ok());
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 1u);
  std::filesystem::rename(dir / "data", dir / "old");
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 0u);
  std::filesystem::create_directories(dir / "data");
  WriteFile(path, R"([{"id":"x"},{"id":"y"}])");
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 2u);
  WriteFile(path, R"([{"id":"x"}])");
  EXPECT_EQ(store->ListCustomers(kEverything)->total, 1u);
}

}  // namespace
}  // namespace crm::storage
