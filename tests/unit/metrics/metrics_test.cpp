/*
 * Reports events through the metrics functions and checks the text that Scrape() returns, looking
 * up single series by name and labels. The figures belong to the process and not to an object a
 * test could recreate, so the tests share them. That is why the first test must run before
 * anything calls Enable(), and why exact totals need labels that no other test reports under.
 * Requests in flight are brought back to zero by pairing each start with a finish.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace crm::metrics {
namespace {

// The value of the one series whose line starts with `series` ("name{labels}").
double Value(const std::string& scrape, const std::string& series) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    // The added space ends the name, so a series whose name merely begins with the one asked for
    // does not match. With position 0, rfind tests only the start of the line.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  // A missing series fails the test but does not stop it; -1 lets the caller's comparison go on.
  ADD_FAILURE() << "no series " << series;
  return -1;
}

size_t SeriesCount(const std::string& scrape) {
  std::istringstream in(scrape);
  size_t n = 0;
  // Counts sample lines only: blank lines and the lines starting with # add 0.
  for (std::string line; std::getline(in, line);) n += !line.empty() && line[0] != '#';
  return n;
}

// Reports before Enable() leave no trace; this runs first in the program.
TEST(Metrics, ReportsBeforeEnableAreDropped) {
  ASSERT_FALSE(Enabled());
  Login(LoginResult::Success);
  ExchangeStarted();
  ExchangeFinished("/a", "GET", 200, 0.1);
  Enable();
  const std::string s = Scrape();
  // A login series exists at 0 before any login is counted, while a request series appears only
  // once its route has been reported.
  EXPECT_EQ(Value(s, "crm_login_attempts_total{result=\"success\"}"), 0);
  EXPECT_EQ(s.find("crm_http_requests_total{"), std::string::npos);
  EXPECT_EQ(Value(s, "crm_http_requests_in_flight"), 0);
}

TEST(Metrics, RequestsByRouteMethodAndStatusClass) {
  Enable();
  ExchangeStarted();
  ExchangeStarted();
  EXPECT_EQ(Value(Scrape(), "crm_http_requests_in_flight"), 2);
  ExchangeFinished("/api/customers/{id}", "GET", 200, 0.002);
  ExchangeFinished("/api/customers/{id}", "GET", 204, 2);
  // Methods match by exact case, so "get" is counted as "other" along with the unknown ones. The
  // empty route is written as "none".
  for (const char* odd : {"BREW", "get", "PROPFIND"}) {
    ExchangeStarted();
    ExchangeFinished("", odd, 404, 0.001);
  }
  ExchangeStarted();
  // Status 0 stands for an exchange that ended without a reply and is counted as "aborted".
  ExchangeFinished("/x", "POST", 0, 0.001);
  const std::string s = Scrape();
  EXPECT_EQ(Value(s, "crm_http_requests_in_flight"), 0);
  EXPECT_EQ(Value(s, "crm_http_requests_total{method=\"GET\",route=\"/api/customers/{id}\",status=\"2xx\"}"), 2);
  EXPECT_EQ(Value(s, "crm_http_requests_total{method=\"other\",route=\"none\",status=\"4xx\"}"), 3);
  EXPECT_EQ(Value(s, "crm_http_requests_total{method=\"POST\",route=\"/x\",status=\"aborted\"}"), 1);
  EXPECT_EQ(Value(s, "crm_http_request_duration_seconds_count{route=\"/api/customers/{id}\"}"), 2);
  // Of the two durations, 0.002 and 2 seconds, only the first fits under the bound of 1, so the
  // bucket holds 1 while the count is 2.
  EXPECT_EQ(Value(s, "crm_http_request_duration_seconds_bucket{route=\"/api/customers/{id}\",le=\"1\"}"), 1);
  EXPECT_EQ(s.find("BREW"), std::string::npos);
}

TEST(Metrics, StoresRemindersLoginsImportsPool) {
  Enable();
  { StoreTimer t(StoreOp::List, Backend::Files); }
  ObserveStore(StoreOp::Create, Backend::Postgres, 0.004);
  SetRecords(Store::Customers, 42);
  ReminderCheckRan();
  ReminderPosted();
  ReminderFailed(ReminderFailure::Post);
  ReminderFailed(ReminderFailure::Post);
  Login(LoginResult::Throttled);
  ImportFinished(ImportResult::Imported, 10, 3);
  ImportFinished(ImportResult::Refused, 0, 0);
  PoolSize(5);
  PoolLeased(+1);
  PoolWaited(0.5);
  const std::string s = Scrape();
  // The StoreTimer's scope closed before the scrape, and its one observation is the 1 expected
  // here.
  EXPECT_EQ(Value(s, "crm_store_operation_duration_seconds_count{backend=\"files\",operation=\"list\"}"), 1);
  EXPECT_EQ(Value(s, "crm_store_operation_duration_seconds_count{backend=\"postgres\",operation=\"create\"}"), 1);
  EXPECT_EQ(Value(s, "crm_store_records{store=\"customers\"}"), 42);
  EXPECT_EQ(Value(s, "crm_reminder_checks_total"), 1);
  EXPECT_EQ(Value(s, "crm_reminder_cards_posted_total"), 1);
  EXPECT_EQ(Value(s, "crm_reminder_failures_total{kind=\"post\"}"), 2);
  // A failure kind that was not reported still has its series, at 0.
  EXPECT_EQ(Value(s, "crm_reminder_failures_total{kind=\"read\"}"), 0);
  EXPECT_EQ(Value(s, "crm_login_attempts_total{result=\"throttled\"}"), 1);
  EXPECT_EQ(Value(s, "crm_import_files_total{result=\"imported\"}"), 1);
  EXPECT_EQ(Value(s, "crm_import_files_total{result=\"refused\"}"), 1);
  EXPECT_EQ(Value(s, "crm_import_rows_total{fate=\"imported\"}"), 10);
  EXPECT_EQ(Value(s, "crm_import_rows_total{fate=\"skipped\"}"), 3);
  EXPECT_EQ(Value(s, "crm_pg_pool_connections{state=\"total\"}"), 5);
  EXPECT_EQ(Value(s, "crm_pg_pool_connections{state=\"in_use\"}"), 1);
  EXPECT_EQ(Value(s, "crm_pg_pool_waits_total"), 1);
  EXPECT_EQ(Value(s, "crm_pg_pool_wait_seconds_total"), 0.5);
}

TEST(Metrics, OldestDueAgeAndProcessFiguresAreReadAtScrape) {
  Enable();
  ReminderOldestDue(std::nullopt);
  EXPECT_EQ(Value(Scrape(), "crm_reminder_oldest_due_age_seconds"), 0);
  // The age is worked out at scrape time from this moment 600 seconds ago, so it can only be 600
  // or a little more. The upper bound leaves a minute for a slow run.
  ReminderOldestDue(std::time(nullptr) - 600);
  const double age = Value(Scrape(), "crm_reminder_oldest_due_age_seconds");
  EXPECT_GE(age, 600);
  EXPECT_LT(age, 660);

  int probes = 0;
  OnScrape([&probes] { SetRecords(Store::FollowUps, static_cast<size_t>(++probes)); });
  Scrape();
  const std::string s = Scrape();
  // The hook holds a reference to probes, so it must be removed before this test returns; a later
  // Scrape() would otherwise write to a dead variable.
  OnScrape(nullptr);
  EXPECT_EQ(Value(s, "crm_store_records{store=\"followups\"}"), 2);
  EXPECT_GT(Value(s, "process_resident_memory_bytes"), 1 << 20);
  // Standard input, output and error normally account for three descriptors.
  EXPECT_GE(Value(s, "process_open_fds"), 3);
  const double start = Value(s, "process_start_time_seconds");
  EXPECT_LE(start, static_cast<double>(std::time(nullptr) + 1));
  EXPECT_GT(start, static_cast<double>(std::time(nullptr)) - 3600);
}

TEST(Metrics, SeriesStayBoundedWhateverTheTraffic) {
  Enable();
  const size_t before = SeriesCount(Scrape());
  ExchangeStarted();
  ExchangeFinished("/bounded", "GET", 200, 0.001);
  const size_t withRoute = SeriesCount(Scrape());
  // The statuses run from 200 to 599, which covers four classes, and the 2000 made-up methods
  // share one label. That allows at most four new counters beyond those already there.
  for (int i = 0; i < 2000; ++i) {
    ExchangeStarted();
    ExchangeFinished("/bounded", "M" + std::to_string(i), 200 + i % 400, 0.001);
  }
  const std::string s = Scrape();
  // One route adds its duration histogram and at most one counter per
  // method and status class: the methods given collapse to "other".
  EXPECT_GT(withRoute, before);
  EXPECT_LE(SeriesCount(s), withRoute + 4);
  EXPECT_TRUE(std::regex_search(s, std::regex("method=\"other\",route=\"/bounded\",status=\"5xx\"")));
}

}  // namespace
}  // namespace crm::metrics
