// The history file's start: what a crash can leave at its end (a torn line,
// an entry whose data file save never happened) is dropped, everything
// else kept; and a change whose save fails leaves no entry.
#include "storage/files/history_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/files/file_stores.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;
using models::Customer;

class HistoryFileTest : public ::testing::Test {
 protected:
  HistoryFileTest() {
    std::string pattern = (fs::temp_directory_path() / "crm-history-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~HistoryFileTest() override { fs::remove_all(dir_); }

  std::string HistoryPath() const { return dir_ + "/history.jsonl"; }

  // A customer stored in the data file, as a save without history leaves it.
  Customer Stored(const std::string& name) {
    Customer c;
    c.customerName = name;
    auto created = NewCustomerStorage(dir_ + "/customers.json")->CreateCustomer(c);
    EXPECT_TRUE(created);
    return (*created)->record;
  }

  void WriteHistory(const std::string& text) { std::ofstream(HistoryPath(), std::ios::binary) << text; }

  std::string ReadHistory() const {
    std::ifstream in(HistoryPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string Line(const HistoryEntry& e) { return HistoryEntryJson(e) + "\n"; }

  std::string dir_;
};

std::vector<std::string> ListedIds(HistoryStorage& history) {
  HistoryQuery all;
  all.page = {1, 100};
  auto page = history.List(all);
  EXPECT_TRUE(page);
  std::vector<std::string> ids;
  for (const auto& e : page->entries) ids.push_back(e.id);
  return ids;
}

TEST_F(HistoryFileTest, StartKeepsTheLastEntryOnlyWhenTheDataFileShowsItsChange) {
  const Customer kept = Stored("kept");
  Customer changed = Stored("changed");
  Customer never;  // created in the history only: its save never happened
  never.id = "never-saved";
  never.customerName = "never";
  Customer renamed = changed;
  renamed.customerName = "renamed";
  Customer other = kept;
  other.customerName = "other name";

  struct Case {
    const char* what;
    HistoryEntry last;
    bool keep;
  } cases[] = {
      {"create of a stored record", CreatedEntry(kept), true},
      {"create that never reached the file", CreatedEntry(never), false},
      {"delete of a record still stored", DeletedEntry(kept), false},
      {"delete of a record that is gone", DeletedEntry(never), true},
      {"update whose new values are stored", *ChangedEntry(renamed, changed), true},
      {"update whose new values are not stored", *ChangedEntry(changed, renamed), false},
      {"update of a record that is gone", *ChangedEntry(never, [&] {
         Customer c = never;
         c.type = "x";
         return c;
       }()),
       false},
      {"import whose last record is stored", ImportEntry(2, 0, kept.id), true},
      {"import whose last record is not", ImportEntry(2, 0, never.id), false},
      {"an account's change, kept whatever the files say", AccountChangeEntry({AccountChange::What::Created, "amy", "", "member"}),
       true},
  };
  const HistoryEntry first = CreatedEntry(other);
  for (const auto& c : cases) {
    const std::string before = Line(first);
    WriteHistory(before + Line(c.last));
    auto history = OpenHistoryFile(dir_);
    ASSERT_TRUE(history) << c.what << ": " << history.error().message;
    const std::vector<std::string> want =
        c.keep ? std::vector<std::string>{c.last.id, first.id} : std::vector<std::string>{first.id};
    EXPECT_EQ(ListedIds(**history), want) << c.what;
    EXPECT_EQ(ReadHistory(), c.keep ? before + Line(c.last) : before) << c.what;
  }
}

TEST_F(HistoryFileTest, StartDropsATornLastLineAndRefusesDamageInTheMiddle) {
  const Customer a = Stored("a");
  const std::string good = Line(CreatedEntry(a));
  for (const std::string& torn : {std::string("{\"id\":\"x\",\"at\""), good.substr(0, good.size() - 1), std::string("\n")}) {
    WriteHistory(good + torn);
    auto history = OpenHistoryFile(dir_);
    ASSERT_TRUE(history) << history.error().message;
    EXPECT_EQ(ListedIds(**history).size(), 1u) << torn;
    EXPECT_EQ(ReadHistory(), good) << torn;
  }
  WriteHistory(good + "not an entry\n" + good);
  auto refused = OpenHistoryFile(dir_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("line 2"), std::string::npos) << refused.error().message;
}

// The start cannot check an account's entries against the accounts file, so
// they are written only once the account's save has happened.
TEST_F(HistoryFileTest, AccountEntriesFollowTheAccountsSave) {
  auto history = OpenHistoryFile(dir_);
  ASSERT_TRUE(history);
  using What = AccountChange::What;
  const std::vector<AccountChange> changes = {{What::Role, "amy", "member", "admin"},
                                              {What::PasswordChanged, "amy", "", ""}};
  std::string seenBySave = "not called";
  ASSERT_TRUE((*history)->RecordAccountChanges(changes, [&] {
    seenBySave = ReadHistory();
    return Status();
  }));
  EXPECT_EQ(seenBySave, "");
  const std::string written = ReadHistory();
  EXPECT_NE(written.find("\"action\":\"role\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"action\":\"password\""), std::string::npos) << written;
  // Made here, the file is the owner's alone.
  struct stat st{};
  ASSERT_EQ(::stat(HistoryPath().c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);

  Status failed = (*history)->RecordAccountChanges(changes, [] { return Status(Error{"disk full"}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(ReadHistory(), written);
  EXPECT_EQ(ListedIds(**history).size(), 2u);
}

TEST_F(HistoryFileTest, AChangeWhoseSaveFailsLeavesNoEntryAndLaterOnesFollowOn) {
  auto history = OpenHistoryFile(dir_);
  ASSERT_TRUE(history);
  const Customer a = Stored("a");
  ASSERT_TRUE((*history)->Record({CreatedEntry(a)}, [] { return Status(); }));
  const std::string afterFirst = ReadHistory();
  Status failed = (*history)->Record({DeletedEntry(a)}, [] { return Status(Error{"disk full"}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(ReadHistory(), afterFirst);
  EXPECT_EQ(ListedIds(**history).size(), 1u);

  // Through a store: a data file that cannot be written (a folder in its
  // place) fails the change and leaves the history as it was.
  fs::create_directories(dir_ + "/followups.json");
  auto followUps = NewFollowUpStorage(dir_ + "/followups.json", *history);
  EXPECT_FALSE(followUps->CreateFollowUp(models::FollowUp{}));
  EXPECT_EQ(ReadHistory(), afterFirst);

  auto customers = NewCustomerStorage(dir_ + "/customers.json", *history);
  ASSERT_TRUE(customers->DeleteCustomer(a.id));
  auto reopened = OpenHistoryFile(dir_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ListedIds(**reopened).size(), 2u);
}

// A log whose every save fails after the entries are appended, as a full
// disk fails the data file's save.
class FailingSaves final : public ChangeLog {
 public:
  explicit FailingSaves(std::shared_ptr<HistoryFile> real) : real_(std::move(real)) {}
  Status Record(const std::vector<HistoryEntry>& entries, const std::function<Status()>&) override {
    return real_->Record(entries, [] { return Status(Error{"disk full"}); });
  }

 private:
  std::shared_ptr<HistoryFile> real_;
};

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(HistoryFileTest, ABatchIsSavedWholeWithItsEntriesOrLeavesFileAndHistoryAsTheyWere) {
  auto history = OpenHistoryFile(dir_);
  ASSERT_TRUE(history);
  const std::string path = dir_ + "/customers.json";
  auto customers = NewCustomerStorage(path, *history);
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) {
    Customer c;
    c.customerName = name;
    auto created = customers->CreateCustomer(c);
    ASSERT_TRUE(created);
    ids.push_back((*created)->record.id);
  }
  const std::string file = FileText(path);
  const std::string lines = ReadHistory();
  RecordBatch<Customer> batch;
  batch.changes.push_back({ids[0], {}, [](Customer& c) { c.customerName = "a2"; }});
  batch.deletes = {ids[1], ids[2]};

  auto failing = NewCustomerStorage(path, std::make_shared<FailingSaves>(*history));
  auto failed = failing->ApplyBatch(batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk full");
  EXPECT_EQ(FileText(path), file);
  EXPECT_EQ(ReadHistory(), lines);
  auto a = failing->GetCustomerByID(ids[0]);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->record.customerName, "a");

  ASSERT_TRUE(customers->ApplyBatch(batch));
  EXPECT_EQ(ListedIds(**history).size(), 6u);
  // A crash after the entries were appended and before the data file was
  // saved: the start drops every entry of that save, and only those.
  { std::ofstream(path, std::ios::binary) << file; }
  auto reopened = OpenHistoryFile(dir_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ReadHistory(), lines);
  EXPECT_EQ(ListedIds(**reopened).size(), 3u);
}

// A bulk action's entries share its batch, its own entry first: a crash
// before the data file's save drops all of them, judged by the last entry
// whose change the file can show; a batch that changed no record stays.
TEST_F(HistoryFileTest, StartJudgesATrailingBatchByItsLastRecordEntry) {
  auto history = OpenHistoryFile(dir_);
  ASSERT_TRUE(history);
  const std::string path = dir_ + "/customers.json";
  auto customers = NewCustomerStorage(path, *history);
  Customer c;
  c.customerName = "a";
  auto created = customers->CreateCustomer(c);
  ASSERT_TRUE(created);
  const std::string file = FileText(path);
  const std::string lines = ReadHistory();
  auto bulk = [&](const std::string& batchId, bool change) {
    ActingBatch acting(batchId);
    RecordBatch<Customer> batch;
    batch.notes.push_back(NewHistoryEntry(kBulkAction, "customer", batchId, "{}"));
    if (change) batch.changes.push_back({(*created)->record.id, {}, [](Customer& r) { r.type = "vip"; }});
    ASSERT_TRUE(customers->ApplyBatch(batch));
  };

  bulk("quiet", false);
  const std::string quiet = ReadHistory();
  ASSERT_GT(quiet.size(), lines.size());
  auto reopened = OpenHistoryFile(dir_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ReadHistory(), quiet);

  bulk("lost", true);
  ASSERT_NE(FileText(path), file);
  { std::ofstream(path, std::ios::binary) << file; }  // the save never happened
  reopened = OpenHistoryFile(dir_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ReadHistory(), quiet);
  EXPECT_EQ(ListedIds(**reopened).size(), 2u);
}

}  // namespace
}  // namespace crm::storage
