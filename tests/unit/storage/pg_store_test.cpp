// What only the PostgreSQL store has: its schema versions and its behaviour
// when the database goes away and comes back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "storage/pg_connection.hpp"
#include "storage/pg_data_transfer.hpp"
#include "storage/pg_migrations.hpp"
#include "storage/pg_storage.hpp"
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
  }

  auto in = ImportDataFiles(from, schema.Url(), false);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->customers, 3u);
  EXPECT_EQ(in->followUps, 1u);
  auto again = ImportDataFiles(from, schema.Url(), false);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already holds records"), std::string::npos);
  ASSERT_TRUE(ImportDataFiles(from, schema.Url(), true));  // replaced, not doubled

  auto out = ExportDataFiles(schema.Url(), to, false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->customers, 3u);
  EXPECT_EQ(Slurp(to + "/customers.json"), Slurp(from + "/customers.json"));
  EXPECT_EQ(Slurp(to + "/followups.json"), Slurp(from + "/followups.json"));
  EXPECT_FALSE(ExportDataFiles(schema.Url(), to, false));
  EXPECT_TRUE(ExportDataFiles(schema.Url(), to, true));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace crm::storage
