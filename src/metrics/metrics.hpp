#pragma once
// The service's metrics: every family is defined in metrics.cpp, and the
// layers report here through plain calls, without seeing the Prometheus
// library. Until Enable() every report returns at once, so a server that
// nobody scrapes pays one relaxed load per report.
//
// Label values come only from the fixed sets below or from the route table's
// patterns (which the server passes in), never from what a client sent, so the
// number of series stays bounded whatever the traffic.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace crm::metrics {

// Turns the reports on; called once at start, before serving.
void Enable();
bool Enabled();

// --- HTTP ---

void ConnectionOpened();
void ConnectionClosed();
void ExchangeStarted();
// `route` is a route table pattern, or empty for a request no route took.
// `method` is reduced to the methods the service knows ("other" for the
// rest); status 0 means the connection ended before a reply went out.
void ExchangeFinished(std::string_view route, std::string_view method, int status, double seconds);

// --- Stores ---

enum class StoreOp { Create, Get, Change, Delete, Batch, Restore, List, Choices, Import, Pending, Claim };
enum class Backend { Files, Postgres };
enum class Store { Customers, FollowUps, Users };

void ObserveStore(StoreOp op, Backend backend, double seconds);

// Times one store operation from its construction to its end.
class StoreTimer {
 public:
  StoreTimer(StoreOp op, Backend backend)
      : op_(op), backend_(backend), start_(Enabled() ? Now() : Clock::time_point()) {}
  ~StoreTimer() {
    if (start_ != Clock::time_point()) ObserveStore(op_, backend_, Seconds(Now() - start_));
  }
  StoreTimer(const StoreTimer&) = delete;
  StoreTimer& operator=(const StoreTimer&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  static Clock::time_point Now() { return Clock::now(); }
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  StoreOp op_;
  Backend backend_;
  Clock::time_point start_;
};

// Records per store; the server sets them from a probe run at each scrape.
void SetRecords(Store store, size_t count);

// --- The import ---

enum class ImportResult { Imported, Refused, Failed };
// One uploaded file (previews are not counted). `imported` rows became
// customers, `skipped` rows did not (duplicates and rows the import leaves out).
void ImportFinished(ImportResult result, int64_t imported, int64_t skipped);

// --- Reminders ---

enum class ReminderFailure { Read, Claim, Post, Mark, Release };
void ReminderCheckRan();
void ReminderPosted();
void ReminderFailed(ReminderFailure kind);
// The due time (Unix seconds) of the oldest follow-up still waiting for its
// card after a check, or nothing when none waits; its age is given at scrape.
void ReminderOldestDue(std::optional<int64_t> unixSeconds);

// --- Logins ---

enum class LoginResult { Success, Failure, Throttled };
void Login(LoginResult result);

// --- The PostgreSQL pool ---

void PoolSize(size_t connections);
void PoolLeased(int delta);  // +1 when a connection is handed out, -1 when back
void PoolWaited(double seconds);  // a request waited for a free connection

// --- Scraping ---

// Runs before each scrape, to set the values that are read rather than
// counted (records per store). Set once at start.
void OnScrape(std::function<void()> probe);
// Every family in the Prometheus text format, version 0.0.4.
std::string Scrape();
inline constexpr std::string_view kScrapeContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace crm::metrics
