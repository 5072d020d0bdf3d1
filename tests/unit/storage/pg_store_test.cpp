// What only the PostgreSQL store has: its schema versions, its behaviour
// when the database goes away and comes back, and reminder claims shared by
// several servers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "storage/files/file_stores.hpp"
#include "storage/pg/connection.hpp"
#include "storage/pg/migrations.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/pool.hpp"
#include "storage/transfer/data_transfer.hpp"
#include "support/pg_test_schema.hpp"
#include "support/tcp_forwarder.hpp"

namespace crm::storage {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PostgresStore, SchemaIsMigratedOnceAndANewerOneIsRefused) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  ASSERT_TRUE(OpenPostgresStores(schema.Url(), 2));
  ASSERT_TRUE(OpenPostgresStores(schema.Url(), 2));  // a second start finds nothing to do
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  auto versions = conn.Run("SELECT version FROM crm_schema_migrations ORDER BY version");
  ASSERT_TRUE(versions) << versions.error().message;
  ASSERT_EQ(versions->Count(), pg::KnownSchemaVersion());
  EXPECT_EQ(versions->Value(versions->Count() - 1, 0), std::to_string(pg::KnownSchemaVersion()));

  const std::string newer = std::to_string(pg::KnownSchemaVersion() + 1);
  ASSERT_TRUE(conn.Run("INSERT INTO crm_schema_migrations (version) VALUES (" + newer + ")"));
  auto refused = OpenPostgresStores(schema.Url(), 2);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("schema is at version " + newer + ", newer than this server knows"),
            std::string::npos)
      << refused.error().message;
}

TEST(PostgresStore, ATableWithoutAFieldsColumnRefusesTheStartNamingIt) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  ASSERT_TRUE(OpenPostgresStores(schema.Url(), 1));
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  struct Case {
    const char* table;
    const char* column;
  };
  // A field of each table, and a column the store writes beside the fields.
  for (const Case& c : {Case{"crm_customers", "reporter"}, Case{"crm_followups", "outcome"},
                        Case{"crm_customers", "description_bytes"}}) {
    const std::string quoted = "\"" + std::string(c.column) + "\"";
    ASSERT_TRUE(conn.Run("ALTER TABLE " + std::string(c.table) + " RENAME COLUMN " + quoted + " TO gone"));
    auto refused = OpenPostgresStores(schema.Url(), 1);
    ASSERT_FALSE(refused) << c.column;
    const std::string& message = refused.error().message;
    EXPECT_EQ(message.rfind("PostgreSQL table " + std::string(c.table) + " has no column " + quoted + ": ", 0), 0u)
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    // The data move checks the same before it writes anything.
    auto moved = ExportDataFiles(schema.Url(), "/nonexistent-crm-folder", true);
    ASSERT_FALSE(moved) << c.column;
    EXPECT_EQ(moved.error().message, message);
    ASSERT_TRUE(conn.Run("ALTER TABLE " + std::string(c.table) + " RENAME COLUMN gone TO " + quoted));
  }
  auto stores = OpenPostgresStores(schema.Url(), 1);
  ASSERT_TRUE(stores) << stores.error().message;
}

TEST(PostgresStore, UnreachableDatabaseFailsRequestsLogsOnceAndIsUsedAgainWhenBack) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  test::TcpForwarder relay(schema.Port());
  auto stores = OpenPostgresStores(schema.UrlVia(relay.Port()), 3);
  ASSERT_TRUE(stores) << stores.error().message;
  models::Customer before;
  before.description = "before the outage";
  ASSERT_TRUE(stores->customers->CreateCustomer(before));

  ::testing::internal::CaptureStderr();
  relay.Cut();
  for (int i = 0; i < 4; ++i) {
    auto page = stores->customers->ListCustomers(ListQuery::ForPage(1, 10));
    ASSERT_FALSE(page);
    EXPECT_FALSE(page.error().message.empty());
    EXPECT_EQ(page.error().message.find('\n'), std::string::npos) << page.error().message;
    EXPECT_EQ(page.error().kind, ErrorKind::Unavailable) << page.error().message;
    EXPECT_FALSE(stores->followUps->GetPendingNotifications());
    EXPECT_FALSE(stores->customers->Ping());
  }
  auto import = stores->customers->ImportCustomers({before});
  EXPECT_EQ(import.failure, ImportFailure::CheckingDuplicate);
  relay.Restore();
  auto page = stores->customers->ListCustomers(ListQuery::ForPage(1, 10));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->total, 1u);
  EXPECT_EQ(Count(log, "database unreachable"), 1u) << log;
  EXPECT_EQ(Count(log, "database reachable again"), 1u) << log;
  EXPECT_EQ(Count(log, "\n"), 2u) << log;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PostgresStore, DataFilesGoInAndComeBackByteIdentical) {
  namespace fs = std::filesystem;
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  std::string pattern = (fs::temp_directory_path() / "crm-transfer-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string from = dir + "/from";
  const std::string to = dir + "/to";
  {
    // Written by the file store, with identical times so that only file order tells them apart.
    auto customers = NewCustomerStorage(from + "/customers.json");
    auto followUps = NewFollowUpStorage(from + "/followups.json");
    for (const char* name : {"b", "a", "c"}) {
      models::Customer c;
      c.id = std::string("id-") + name;
      c.customerName = name;
      c.createdAt = *ParseRFC3339("2024-05-01T08:00:00.000000001+08:00");
      ASSERT_TRUE(customers->CreateCustomer(c));
    }
    models::FollowUp f;
    f.customerName = "客户";
    f.followUpTime = *ParseRFC3339("2024-06-01T09:30:00-04:00");
    f.notificationSent = true;
    ASSERT_TRUE(followUps->CreateFollowUp(f));
    auto users = NewUserStorage(from + "/users.json");
    for (const char* name : {"Zoe", "amy"}) {
      models::User u;
      u.username = name;
      u.displayName = std::string("名 ") + name;
      u.role = "member";
      u.feishuUserId = name == std::string("amy") ? std::optional<std::string>("ou_amy") : std::nullopt;
      u.createdAt = *ParseRFC3339("2024-05-01T08:00:00.000000001+08:00");
      u.passwordHash = "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$aGFzaA";
      ASSERT_TRUE(users->Create(u));
    }
  }

  auto in = ImportDataFiles(from, schema.Url(), false);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->customers, 3u);
  EXPECT_EQ(in->followUps, 1u);
  EXPECT_EQ(in->users, 2u);
  auto again = ImportDataFiles(from, schema.Url(), false);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already holds records"), std::string::npos);
  ASSERT_TRUE(ImportDataFiles(from, schema.Url(), true));  // replaced, not doubled

  auto out = ExportDataFiles(schema.Url(), to, false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->customers, 3u);
  EXPECT_EQ(Slurp(to + "/customers.json"), Slurp(from + "/customers.json"));
  EXPECT_EQ(Slurp(to + "/followups.json"), Slurp(from + "/followups.json"));
  EXPECT_EQ(out->users, 2u);
  EXPECT_EQ(Slurp(to + "/users.json"), Slurp(from + "/users.json"));
  struct stat st{};
  ASSERT_EQ(::stat((to + "/users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the hashes stay the owner's";
  EXPECT_FALSE(ExportDataFiles(schema.Url(), to, false));
  EXPECT_TRUE(ExportDataFiles(schema.Url(), to, true));
  fs::remove_all(dir);
}

// ---- The whole list's total, kept beside the tables rather than counted.

// What the list says the whole table holds, and what counting its rows gives.
struct Totals {
  size_t listed = 0;
  size_t counted = 0;
};

Totals CustomerTotals(CustomerStorage& store, pg::Connection& conn) {
  Totals t;
  auto page = store.ListCustomers(ListQuery::ForPage(1, 2));
  EXPECT_TRUE(page) << page.error().message;
  if (page) t.listed = page->total;
  auto rows = conn.Run("SELECT count(*) FROM crm_customers");
  EXPECT_TRUE(rows) << rows.error().message;
  if (rows) t.counted = std::stoul(std::string(rows->Value(0, 0)));
  return t;
}

models::Customer Described(const std::string& name, const std::string& description) {
  models::Customer c;
  c.customerName = name;
  c.description = description;
  return c;
}

TEST(PostgresStore, WholeListTotalStaysExactThroughFailedImportsReplacedDataAndAnUpgrade) {
  namespace fs = std::filesystem;
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  auto stores = OpenPostgresStores(schema.Url(), 2);
  ASSERT_TRUE(stores) << stores.error().message;
  CustomerStorage& customers = *stores->customers;
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  for (const char* d : {"a", "b", "c"}) ASSERT_TRUE(customers.CreateCustomer(Described(d, d)));

  // The database refuses one row: the import's transaction fails whole, and
  // the rows before the refused one are then saved one by one.
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers ADD CONSTRAINT refused CHECK (\"customerName\" <> 'refused')"));
  auto outcome = customers.ImportCustomers({Described("ok", "d"), Described("refused", "e"), Described("late", "f")});
  EXPECT_EQ(outcome.failure, ImportFailure::Saving);
  EXPECT_EQ(outcome.counts.imported, 1);
  Totals t = CustomerTotals(customers, conn);
  EXPECT_EQ(t.counted, 4u);
  EXPECT_EQ(t.listed, 4u);
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers DROP CONSTRAINT refused"));

  // A create adds its row and counts it in one statement: without the count
  // row it fails whole and adds nothing.
  ASSERT_TRUE(conn.Run("DELETE FROM crm_record_counts WHERE record_table = 'crm_customers'"));
  auto uncounted = customers.CreateCustomer(Described("uncounted", "g"));
  ASSERT_FALSE(uncounted);
  EXPECT_NE(uncounted.error().message.find("keeps no record count"), std::string::npos) << uncounted.error().message;
  EXPECT_EQ(uncounted.error().kind, ErrorKind::Internal);
  auto rows = conn.Run("SELECT count(*) FROM crm_customers WHERE \"customerName\" = 'uncounted'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::string(rows->Value(0, 0)), "0");
  ASSERT_TRUE(conn.Run("INSERT INTO crm_record_counts SELECT 'crm_customers', count(*) FROM crm_customers"));
  EXPECT_EQ(CustomerTotals(customers, conn).listed, 4u);

  // Data files replacing what the database held.
  std::string pattern = (fs::temp_directory_path() / "crm-counts-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  {
    auto files = NewCustomerStorage(dir + "/customers.json");
    for (const char* d : {"p", "q"}) ASSERT_TRUE(files->CreateCustomer(Described(d, d)));
  }
  ASSERT_TRUE(ImportDataFiles(dir, schema.Url(), true));
  fs::remove_all(dir);
  t = CustomerTotals(customers, conn);
  EXPECT_EQ(t.counted, 2u);
  EXPECT_EQ(t.listed, 2u);
  auto followUps = stores->followUps->ListFollowUps(ListQuery::ForPage(1, 2));
  ASSERT_TRUE(followUps);
  EXPECT_EQ(followUps->total, 0u);

  // A database from before the counts (and the history, the owners, the
  // accounts, the follow-ups' customer links, the contact details, the saved views and the pipeline after
  // them): they start at what the tables hold.
  ASSERT_TRUE(conn.Run("DROP TABLE crm_users; DROP TABLE crm_record_counts; DROP TABLE crm_history;"
                       "DROP TABLE crm_views;"
                       "ALTER TABLE crm_customers DROP COLUMN \"owner\", DROP COLUMN owner_name;"
                       "ALTER TABLE crm_customers DROP COLUMN \"contactName\", DROP COLUMN \"phone\","
                       " DROP COLUMN \"email\", DROP COLUMN \"company\", DROP COLUMN \"address\","
                       " DROP COLUMN \"website\", DROP COLUMN \"tags\", DROP COLUMN \"tags_items\";"
                       "ALTER TABLE crm_followups DROP COLUMN \"owner\", DROP COLUMN owner_name;"
                       "ALTER TABLE crm_followups DROP COLUMN \"customerId\", DROP COLUMN \"kind\","
                       " DROP COLUMN \"notes\", DROP COLUMN customer_id;"
                       "DROP TABLE crm_settings; ALTER TABLE crm_customers DROP COLUMN \"dealAmount\","
                       " DROP COLUMN \"expectedCloseDate\", DROP COLUMN deal_cents;"
                       "DELETE FROM crm_schema_migrations WHERE version >= 4"));
  ASSERT_EQ(pg::KnownSchemaVersion(), 12) << "this step undoes the migrations from the one that added the counts on";
  auto upgraded = OpenPostgresStores(schema.Url(), 1);
  ASSERT_TRUE(upgraded) << upgraded.error().message;
  t = CustomerTotals(*upgraded->customers, conn);
  EXPECT_EQ(t.counted, 2u);
  EXPECT_EQ(t.listed, 2u);
}

// A change and its history entry commit together or not at all: a
// refused row leaves no entry, and a refused entry undoes the change.
TEST(PostgresStore, AChangeAndItsHistoryEntryCommitTogether) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  auto stores = OpenPostgresStores(schema.Url(), 2);
  ASSERT_TRUE(stores) << stores.error().message;
  CustomerStorage& customers = *stores->customers;
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  auto entries = [&](const std::string& where) {
    auto rows = conn.Run("SELECT count(*) FROM crm_history WHERE " + where);
    EXPECT_TRUE(rows);
    return rows ? std::stoi(std::string(rows->Value(0, 0))) : -1;
  };
  auto kept = customers.CreateCustomer(Described("kept", "k"));
  ASSERT_TRUE(kept);
  const std::string id = (*kept)->record.id;

  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers ADD CONSTRAINT refused CHECK (\"customerName\" <> 'refused')"));
  EXPECT_FALSE(customers.CreateCustomer(Described("refused", "r")));
  models::UpdateCustomerRequest rename;
  rename.customerName = "refused";
  EXPECT_FALSE(customers.UpdateCustomer(id, rename));
  // The import's one transaction fails whole, its entry with it; the row
  // before the refused one is then saved on its own, with its own entry.
  auto outcome = customers.ImportCustomers({Described("ok", "d"), Described("refused", "e")});
  EXPECT_EQ(outcome.counts.imported, 1);
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers DROP CONSTRAINT refused"));
  EXPECT_EQ(entries("action = 'update' OR action = 'import'"), 0);
  EXPECT_EQ(entries("action = 'create'"), 2);

  ASSERT_TRUE(conn.Run("ALTER TABLE crm_history ADD CONSTRAINT no_deletes CHECK (action <> 'delete')"));
  EXPECT_FALSE(customers.DeleteCustomer(id));
  auto still = customers.GetCustomerByID(id);
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still) << "the delete was kept without its entry";
  EXPECT_EQ(entries("action = 'delete'"), 0);
}

// A batch is one transaction: a row the database refuses in its middle
// undoes the steps before it, their entries and the count with them.
TEST(PostgresStore, ABatchCommitsWholeOrNotAtAll) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  auto stores = OpenPostgresStores(schema.Url(), 2);
  ASSERT_TRUE(stores) << stores.error().message;
  CustomerStorage& customers = *stores->customers;
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  std::vector<std::string> ids;
  for (const char* d : {"a", "b", "c"}) {
    auto c = customers.CreateCustomer(Described(d, d));
    ASSERT_TRUE(c);
    ids.push_back((*c)->record.id);
  }
  RecordBatch<models::Customer> batch;
  batch.deletes = {ids[0]};
  batch.changes.push_back({ids[1], {}, [](models::Customer& c) { c.customerName = "fine"; }});
  batch.changes.push_back({ids[2], {}, [](models::Customer& c) { c.customerName = "refused"; }});
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers ADD CONSTRAINT refused CHECK (\"customerName\" <> 'refused')"));
  EXPECT_FALSE(customers.ApplyBatch(batch));
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers DROP CONSTRAINT refused"));
  auto rows = conn.Run("SELECT string_agg(\"customerName\", ',' ORDER BY seq) FROM crm_customers");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::string(rows->Value(0, 0)), "a,b,c");
  Totals t = CustomerTotals(customers, conn);
  EXPECT_EQ(t.counted, 3u);
  rows = conn.Run("SELECT count(*) FROM crm_history WHERE action <> 'create'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::string(rows->Value(0, 0)), "0");

  batch.changes.pop_back();
  ASSERT_TRUE(customers.ApplyBatch(batch));
  rows = conn.Run("SELECT string_agg(\"customerName\", ',' ORDER BY seq) FROM crm_customers");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::string(rows->Value(0, 0)), "fine,c");
  t = CustomerTotals(customers, conn);
  EXPECT_EQ(t.counted, 2u);
  EXPECT_EQ(t.listed, 2u);
}

// A customer's rename or delete and its follow-ups' share one transaction:
// a refused customer row leaves the follow-ups as they were.
TEST(PostgresStore, ACustomersRenameOrDeleteAndItsFollowUpsCommitTogether) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  auto stores = OpenPostgresStores(schema.Url(), 2);
  ASSERT_TRUE(stores) << stores.error().message;
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  auto acme = stores->customers->CreateCustomer(Described("Acme", "a"));
  ASSERT_TRUE(acme);
  const std::string id = (*acme)->record.id;
  models::FollowUp linked;
  linked.customerName = "Acme";
  linked.customerId = id;
  models::FollowUp byName;
  byName.customerName = "Acme";
  ASSERT_TRUE(stores->followUps->CreateFollowUp(linked));
  ASSERT_TRUE(stores->followUps->CreateFollowUp(byName));
  auto followUps = [&] {
    auto rows = conn.Run("SELECT string_agg(\"customerName\" || '/' || customer_id, ',' ORDER BY seq) "
                         "FROM crm_followups");
    EXPECT_TRUE(rows);
    return rows && !rows->IsNull(0, 0) ? std::string(rows->Value(0, 0)) : std::string();
  };
  const std::string before = "Acme/" + id + ",Acme/";
  ASSERT_EQ(followUps(), before);

  models::UpdateCustomerRequest rename;
  rename.customerName = "refused";
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_customers ADD CONSTRAINT refused CHECK (\"customerName\" <> 'refused')"));
  EXPECT_FALSE(stores->cascade->UpdateCustomer(id, rename));
  EXPECT_EQ(followUps(), before);
  rename.customerName = "Acme Ltd";
  ASSERT_TRUE(stores->cascade->UpdateCustomer(id, rename));
  EXPECT_EQ(followUps(), "Acme Ltd/" + id + ",Acme Ltd/" + id);

  ASSERT_TRUE(conn.Run("ALTER TABLE crm_history ADD CONSTRAINT no_customer_deletes CHECK "
                       "(action <> 'delete' OR record_type <> 'customer')"));
  EXPECT_FALSE(stores->cascade->DeleteCustomerWithFollowUps(id));
  EXPECT_EQ(followUps(), "Acme Ltd/" + id + ",Acme Ltd/" + id);
  ASSERT_TRUE(conn.Run("ALTER TABLE crm_history DROP CONSTRAINT no_customer_deletes"));
  ASSERT_TRUE(stores->cascade->DeleteCustomerWithFollowUps(id));
  EXPECT_EQ(followUps(), "");
  auto rows = conn.Run("SELECT n FROM crm_record_counts WHERE record_table = 'crm_followups'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::string(rows->Value(0, 0)), "0");
}

TEST(PostgresStore, TwoServersWritingAtOnceLeaveTheWholeListTotalExact) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  auto a = OpenPostgresStores(schema.Url(), 3);
  auto b = OpenPostgresStores(schema.Url(), 3);
  ASSERT_TRUE(a && b);
  // Each creates 40, deletes every third of its own and imports five rows
  // (one a duplicate of its own) half-way, while the other does the same.
  auto run = [](CustomerStorage& store, int server) {
    std::vector<std::string> mine;
    for (int i = 0; i < 40; ++i) {
      const std::string name = "s" + std::to_string(server) + "-" + std::to_string(i);
      auto c = store.CreateCustomer(Described(name, name));
      ASSERT_TRUE(c);
      mine.push_back((*c)->record.id);
      if (i % 3 == 2) {
        ASSERT_TRUE(store.DeleteCustomer(mine[mine.size() - 2]));
      }
      if (i == 20) {
        std::vector<models::Customer> rows;
        for (int k = 0; k < 4; ++k) rows.push_back(Described("imported", name + "/" + std::to_string(k)));
        rows.push_back(Described("again", name + "/0"));
        EXPECT_EQ(store.ImportCustomers(rows).counts.imported, 4);
      }
    }
  };
  std::thread first([&] { run(*a->customers, 0); });
  std::thread second([&] { run(*b->customers, 1); });
  first.join();
  second.join();
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  const Totals t = CustomerTotals(*a->customers, conn);
  EXPECT_EQ(t.counted, 2u * (40 - 13 + 4));
  EXPECT_EQ(t.listed, t.counted);
}

// ---- Reminder claims: each store below stands for one server on the database.

using std::chrono::milliseconds;
constexpr milliseconds kLong{60000};

models::FollowUp FollowUpAt(const std::string& id, Timestamp at) {
  models::FollowUp f;
  f.id = id;
  f.customerName = "name of " + id;
  f.followUpTime = at;
  return f;
}

Timestamp MinutesAgo(int minutes) { return Timestamp::FromUnix(Timestamp::Now().unixSeconds - 60 * minutes); }

bool Claims(FollowUpStorage& store, const models::FollowUp& f, milliseconds lease = kLong) {
  auto claimed = store.ClaimNotification(f, lease);
  EXPECT_TRUE(claimed) << claimed.error().message;
  return claimed && claimed->has_value();
}

// Claims the follow-up as soon as the lease another server holds on it is over
// (tries every 50 ms for 2.5 s); whether it got it.
bool ClaimsOnceTheLeaseEnds(FollowUpStorage& store, const models::FollowUp& f) {
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    if (Claims(store, f)) return true;
  }
  return false;
}

class PostgresClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(schema_.Ready()) << schema_.Why();
    auto a = OpenPostgresStores(schema_.Url(), 3);
    auto b = OpenPostgresStores(schema_.Url(), 3);
    ASSERT_TRUE(a && b);
    a_ = a->followUps;
    b_ = b->followUps;
  }
  test::PgTestSchema schema_;
  std::shared_ptr<FollowUpStorage> a_;
  std::shared_ptr<FollowUpStorage> b_;
};

TEST_F(PostgresClaimsTest, TwoServersClaimingAtOnceNeverGetTheSameFollowUp) {
  constexpr int kDue = 40;
  std::set<std::string> due;
  for (int i = 0; i < kDue; ++i) {
    const std::string id = "due-" + std::to_string(i);
    ASSERT_TRUE(a_->CreateFollowUp(FollowUpAt(id, MinutesAgo(5))));
    due.insert(id);
  }
  // Each server lists the due ones and tries every one, as a reminder run does.
  std::vector<std::string> got[2];
  std::vector<std::string> errors[2];
  auto run = [&](FollowUpStorage& store, int who) {
    auto listed = store.GetPendingNotifications();
    if (!listed) return errors[who].push_back(listed.error().message);
    for (const auto& f : *listed) {
      auto claimed = store.ClaimNotification(f, kLong);
      if (!claimed) {
        errors[who].push_back(claimed.error().message);
      } else if (*claimed) {
        got[who].push_back((*claimed)->id);
      }
    }
  };
  std::thread first([&] { run(*a_, 0); });
  std::thread second([&] { run(*b_, 1); });
  first.join();
  second.join();
  EXPECT_TRUE(errors[0].empty() && errors[1].empty()) << (errors[0].empty() ? errors[1][0] : errors[0][0]);
  std::multiset<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), due);
  EXPECT_EQ(all.size(), due.size()) << "a follow-up was claimed twice";
  // Claimed is not announced: both servers still count them as due.
  auto listed = b_->GetPendingNotifications();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), due.size());
}

TEST_F(PostgresClaimsTest, OnlyWhatIsStillDueIsClaimedAsItIsStoredNow) {
  const auto past = MinutesAgo(5);
  ASSERT_TRUE(a_->CreateFollowUp(FollowUpAt("sent", past)));
  ASSERT_TRUE(a_->MarkNotificationSent("sent"));
  auto done = FollowUpAt("done", past);
  done.completedAt = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(a_->CreateFollowUp(done));
  ASSERT_TRUE(a_->CreateFollowUp(FollowUpAt("later", Timestamp::FromUnix(Timestamp::Now().unixSeconds + 3600))));
  ASSERT_TRUE(a_->CreateFollowUp(FollowUpAt("renamed", past)));
  auto listed = a_->GetPendingNotifications();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // Each was due when some server listed it; the claim reads the record again.
  for (const char* id : {"sent", "done", "later", "missing"}) {
    EXPECT_FALSE(Claims(*b_, FollowUpAt(id, past))) << id;
  }
  models::UpdateFollowUpRequest rename;
  rename.customerName = "new name";
  ASSERT_TRUE(a_->UpdateFollowUp("renamed", rename));
  auto claimed = b_->ClaimNotification(listed->front(), kLong);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->customerName, "new name");
}

TEST_F(PostgresClaimsTest, AClaimEndsWithItsLeaseItsReleaseOrItsMark) {
  const auto f = FollowUpAt("f", MinutesAgo(1));
  ASSERT_TRUE(a_->CreateFollowUp(f));

  // Held: the other server gets nothing, and neither does a second try by the same one.
  ASSERT_TRUE(Claims(*a_, f));
  EXPECT_FALSE(Claims(*b_, f));
  EXPECT_FALSE(Claims(*a_, f));

  // Released (its post failed): due to anyone at once.
  ASSERT_TRUE(a_->ReleaseNotification("f"));
  ASSERT_TRUE(Claims(*b_, f, milliseconds(300)));
  EXPECT_FALSE(Claims(*a_, f));

  // The holder died: once the lease is over, another server takes it.
  EXPECT_TRUE(ClaimsOnceTheLeaseEnds(*a_, f)) << "the lease never ended";

  // Announced: never claimed again, and reopened it is due at once, its lease gone with the mark.
  ASSERT_TRUE(a_->MarkNotificationSent("f"));
  EXPECT_FALSE(Claims(*b_, f));
  auto pending = b_->GetPendingNotifications();
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  models::UpdateFollowUpRequest reopen;
  reopen.notificationSent = false;
  ASSERT_TRUE(b_->UpdateFollowUp("f", reopen));
  EXPECT_TRUE(Claims(*b_, f));
}

// A server whose post outlasted its lease, and which then fails, must not end
// the claim another server has taken since: that one is posting now.
TEST_F(PostgresClaimsTest, AReleaseAfterTheLeaseRanOutLeavesTheNextHoldersClaim) {
  const auto f = FollowUpAt("f", MinutesAgo(1));
  ASSERT_TRUE(a_->CreateFollowUp(f));
  ASSERT_TRUE(Claims(*a_, f, milliseconds(200)));
  ASSERT_TRUE(ClaimsOnceTheLeaseEnds(*b_, f)) << "the lease never ended";
  ASSERT_TRUE(a_->ReleaseNotification("f"));
  EXPECT_FALSE(Claims(*a_, f)) << "the late release ended the other server's claim";
  // The holder's own release still ends it.
  ASSERT_TRUE(b_->ReleaseNotification("f"));
  EXPECT_TRUE(Claims(*a_, f));
}

TEST_F(PostgresClaimsTest, TheLeaseIsTheDatabasesTimeNotTheServers) {
  ASSERT_TRUE(a_->CreateFollowUp(FollowUpAt("f", MinutesAgo(1))));
  ASSERT_TRUE(Claims(*a_, FollowUpAt("f", MinutesAgo(1)), milliseconds(90000)));
  pg::Connection conn(schema_.Url());
  ASSERT_TRUE(conn.Connect());
  auto left = conn.Run("SELECT extract(epoch FROM notify_lease_until - now()) FROM crm_followups");
  ASSERT_TRUE(left && left->Count() == 1);
  const double seconds = std::stod(std::string(left->Value(0, 0)));
  EXPECT_GT(seconds, 80);
  EXPECT_LE(seconds, 90);
}

// A search of any word count runs one prepared statement, so a search of
// many words leaves no trail of statements behind on the connection.
TEST(PostgresStore, SearchesOfEveryWordCountShareOneStatement) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  ASSERT_TRUE(OpenPostgresStores(schema.Url(), 1));
  auto pool = std::make_shared<pg::Pool>(schema.Url(), 1);
  auto customers = pg::NewPostgresCustomerStorage(pool);
  models::Customer c;
  c.customerName = "w0";
  c.description = "w1 w2 w3";
  ASSERT_TRUE(customers->CreateCustomer(c));
  std::string q;
  for (size_t n = 1; n <= kMaxSearchWords; ++n) {
    q += " w" + std::to_string(n % 4);
    ListQuery query = ListQuery::ForPage(1, 10);
    query.words = SearchWords(q);
    auto page = customers->ListCustomers(query);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 1u) << q;
  }
  ListQuery missing = ListQuery::ForPage(1, 10);
  missing.words = SearchWords(q + " w4");
  auto none = customers->ListCustomers(missing);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->total, 0u);
  auto names = pool->With([](pg::Connection& conn) {
    return conn.Run("SELECT name FROM pg_prepared_statements WHERE name LIKE 'crm_customers_page%'");
  });
  ASSERT_TRUE(names) << names.error().message;
  ASSERT_EQ(names->Count(), 1);
  EXPECT_EQ(names->Value(0, 0), "crm_customers_page_w_plain");
}

// Statements prepared by shape are capped per connection: the oldest give
// way, and one that gave way is prepared again when it comes back.
TEST(PostgresStore, AConnectionKeepsABoundedNumberOfPreparedStatements) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  pg::Connection conn(schema.Url());
  ASSERT_TRUE(conn.Connect());
  for (size_t i = 0; i < pg::kMaxPreparedStatements + 20; ++i) {
    const std::string n = std::to_string(i);
    auto r = conn.Execute("shape" + n, "SELECT " + n);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->Value(0, 0), n);
    // The first stays in use, so it is never the oldest.
    ASSERT_TRUE(conn.Execute("shape0", "SELECT 0"));
  }
  auto kept = conn.Run("SELECT count(*), count(*) FILTER (WHERE name = 'shape0'), "
                       "count(*) FILTER (WHERE name = 'shape1') FROM pg_prepared_statements");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->Value(0, 0), std::to_string(pg::kMaxPreparedStatements));
  EXPECT_EQ(kept->Value(0, 1), "1");
  EXPECT_EQ(kept->Value(0, 2), "0");
  auto again = conn.Execute("shape1", "SELECT 1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Value(0, 0), "1");
}

// A statement past its time is cancelled; a request that finds every pooled
// connection held waits no longer than the limit and is told the database is
// busy; the health check still gets its answer meanwhile.
TEST(PostgresStore, StatementsAndWaitsForAConnectionAreTimed) {
  test::PgTestSchema schema;
  ASSERT_TRUE(schema.Ready()) << schema.Why();
  pg::PoolLimits limits;
  limits.statementTimeout = std::chrono::milliseconds(200);
  limits.wait = std::chrono::milliseconds(200);
  pg::Pool pool(schema.Url(), 1, limits);

  auto start = std::chrono::steady_clock::now();
  auto slow = pool.With([](pg::Connection& conn) { return conn.Run("SELECT pg_sleep(30)"); });
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("statement timeout"), std::string::npos) << slow.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  std::promise<void> held;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return pool.With([&](pg::Connection& conn) -> Status {
      held.set_value();
      release.get_future().wait();
      auto r = conn.Run("SELECT 1");
      if (!r) return r.error();
      return {};
    });
  });
  held.get_future().wait();
  start = std::chrono::steady_clock::now();
  auto refused = pool.With([](pg::Connection& conn) { return conn.Run("SELECT 1"); });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(refused.error().code, "databaseBusy");
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_TRUE(pool.Ping());
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(pool.With([](pg::Connection& conn) { return conn.Run("SELECT 1"); }));
}

}  // namespace
}  // namespace crm::storage
