/*
 * Counts what the server does and renders the figures as Prometheus text. The event functions do
 * nothing until Enable has run; from then on they update series held in one static Families
 * object. Series with fixed labels are made in its constructor, while HTTP and store series are
 * made at first use under a lock. Scrape runs the probe, refreshes the process gauges and
 * serialises the registry. Enable belongs before the first connection, since a close whose opening
 * was not counted would pull a gauge below zero.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

namespace crm::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Stands for "nothing due" in oldestDueAt; 0 would not do, being a real Unix time.
constexpr int64_t kNoneDue = INT64_MIN;

// Upper bounds in seconds, which Prometheus needs in rising order. A request of 0.03 s falls in
// the 0.05 bucket, and one over 10 s is counted only in the implicit last bucket.
const Histogram::BucketBoundaries& RequestBuckets() {
  static const Histogram::BucketBoundaries kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10};
  return kBuckets;
}

// Starts at 0.1 ms, ten times lower than RequestBuckets, and ends at 2.5 s.
const Histogram::BucketBoundaries& StoreBuckets() {
  static const Histogram::BucketBoundaries kBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                    0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
  return kBuckets;
}

// In StoreOp's order.
constexpr std::array<std::string_view, 11> kStoreOpNames{"create", "get",     "change", "delete",  "batch", "restore",
                                                         "list",   "choices", "import", "pending", "claim"};
// Ties the table's length to Claim as the last operation: one put before Claim without a name here
// does not compile. The order of the names is not checked, and an operation added after Claim
// needs this line changed too.
static_assert(kStoreOpNames.size() == static_cast<size_t>(StoreOp::Claim) + 1);
// This table and the next four are indexed by the numeric value of their enum, so the names must
// stand in the enum's order or counts land under the wrong label.
constexpr std::array<std::string_view, 2> kBackendNames{"files", "postgres"};
constexpr std::array<std::string_view, 3> kStoreNames{"customers", "followups", "users"};
constexpr std::array<std::string_view, 5> kReminderFailureNames{"read", "claim", "post", "mark", "release"};
constexpr std::array<std::string_view, 3> kLoginNames{"success", "failure", "throttled"};
constexpr std::array<std::string_view, 3> kImportNames{"imported", "refused", "failed"};
constexpr std::array<std::string_view, 7> kMethods{"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};

// The method comes from the request and could be any word; folding unknown ones into "other" keeps
// the number of series bounded. The view returned points at a constant, so it does not depend on
// the caller's buffer.
std::string_view MethodLabel(std::string_view method) {
  for (std::string_view m : kMethods) {
    if (m == method) return m;
  }
  return "other";
}

// 0 means that no status was sent. 404 / 100 is 4 and gives "4xx"; 700 gives 7, outside the table,
// and so "other".
std::string_view StatusClass(int status) {
  static constexpr std::array<std::string_view, 6> kClasses{"aborted", "1xx", "2xx", "3xx", "4xx", "5xx"};
  if (status == 0) return kClasses[0];
  const int c = status / 100;
  return c >= 1 && c <= 5 ? kClasses[static_cast<size_t>(c)] : "other";
}

// The clock ticks since boot at which this process started, read into the
// Unix time of its start; the time of Enable() when /proc does not tell.
double ProcessStartTime() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::ifstream sys("/proc/stat");
  std::string line;
  // Stays -1 when no btime line is found, which leads to the fallback below.
  long long bootTime = -1;
  while (std::getline(sys, line)) {
    if (line.rfind("btime ", 0) == 0) bootTime = std::stoll(line.substr(6));
  }
  // The command name in parentheses may hold spaces: fields count from its end.
  const size_t close = text.rfind(')');
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (close != std::string::npos && bootTime >= 0 && ticks > 0) {
    // Steps over the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3, starttime field 22.
    for (int i = 3; i < 22 && rest >> field;) ++i;
    // The loop has consumed fields 3 to 21, which leaves field 22 next.
    unsigned long long start = 0;
    // Ticks become seconds: a boot time of 1000000 and a start of 25000 ticks at 100 per second
    // give 1000250.
    if (rest >> start) return static_cast<double>(bootTime) + static_cast<double>(start) / static_cast<double>(ticks);
  }
  return static_cast<double>(std::time(nullptr));
}

// The second number in statm is the resident size in pages, so 2000 pages of 4096 bytes give
// 8192000. An unreadable file reports 0.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// Member order matters here: registry comes first because each family below registers in it while
// being built, and the series pointers are filled last, in the constructor. The registry owns the
// families and they own their series, so these references and pointers hold as long as this object
// does.
struct Families {
  prometheus::Registry registry;

  Family<Counter>& requests = BuildCounter()
                                  .Name("crm_http_requests_total")
                                  .Help("HTTP requests answered, by route pattern, method and status class")
                                  .Register(registry);
  Family<Histogram>& durations = BuildHistogram()
                                     .Name("crm_http_request_duration_seconds")
                                     .Help("Time from a request's head to the end of its reply, by route pattern")
                                     .Register(registry);
  // A family without labels has a single series; adding it at once lets the member refer to the
  // gauge itself, and it reads 0 from the start.
  Gauge& inFlight = BuildGauge()
                        .Name("crm_http_requests_in_flight")
                        .Help("Requests being read, handled or answered")
                        .Register(registry)
                        .Add({});
  Gauge& connections = BuildGauge()
                           .Name("crm_http_connections_open")
                           .Help("Open client connections")
                           .Register(registry)
                           .Add({});

  Family<Histogram>& storeOps = BuildHistogram()
                                    .Name("crm_store_operation_duration_seconds")
                                    .Help("Record store operations, by operation and backend")
                                    .Register(registry);
  Family<Gauge>& records =
      BuildGauge().Name("crm_store_records").Help("Records held, by store").Register(registry);

  Family<Counter>& importFiles = BuildCounter()
                                     .Name("crm_import_files_total")
                                     .Help("Uploaded import files, by result (previews not counted)")
                                     .Register(registry);
  Family<Counter>& importRows = BuildCounter()
                                    .Name("crm_import_rows_total")
                                    .Help("Rows of imported files, by fate: imported or skipped")
                                    .Register(registry);

  Counter& reminderChecks = BuildCounter()
                                .Name("crm_reminder_checks_total")
                                .Help("Runs of the reminder check")
                                .Register(registry)
                                .Add({});
  Counter& remindersPosted = BuildCounter()
                                 .Name("crm_reminder_cards_posted_total")
                                 .Help("Reminder cards the chat accepted")
                                 .Register(registry)
                                 .Add({});
  Family<Counter>& reminderFailures = BuildCounter()
                                          .Name("crm_reminder_failures_total")
                                          .Help("Reminder failures, by kind: read, claim, post, mark, release")
                                          .Register(registry);
  Gauge& oldestDue = BuildGauge()
                         .Name("crm_reminder_oldest_due_age_seconds")
                         .Help("Age of the oldest due follow-up whose card has not gone out (0: none)")
                         .Register(registry)
                         .Add({});

  Family<Counter>& logins = BuildCounter()
                                .Name("crm_login_attempts_total")
                                .Help("Logins, by result: success, failure, throttled")
                                .Register(registry);

  // Both gauges share one family and differ only in the state label. The total already includes
  // the connections in use, so summing over the label counts those twice.
  Family<Gauge>& poolGauges =
      BuildGauge().Name("crm_pg_pool_connections").Help("PostgreSQL pool connections, by state").Register(registry);
  Gauge& poolSize = poolGauges.Add({{"state", "total"}});
  Gauge& poolInUse = poolGauges.Add({{"state", "in_use"}});
  Counter& poolWaits = BuildCounter()
                           .Name("crm_pg_pool_waits_total")
                           .Help("Requests that waited for a free PostgreSQL connection")
                           .Register(registry)
                           .Add({});
  Counter& poolWaitSeconds = BuildCounter()
                                 .Name("crm_pg_pool_wait_seconds_total")
                                 .Help("Time spent waiting for a free PostgreSQL connection")
                                 .Register(registry)
                                 .Add({});

  Gauge& rss = BuildGauge()
                   .Name("process_resident_memory_bytes")
                   .Help("Resident memory size in bytes")
                   .Register(registry)
                   .Add({});
  Gauge& fds = BuildGauge()
                   .Name("process_open_fds")
                   .Help("Number of open file descriptors")
                   .Register(registry)
                   .Add({});
  Gauge& startTime = BuildGauge()
                         .Name("process_start_time_seconds")
                         .Help("Start time of the process since the Unix epoch in seconds")
                         .Register(registry)
                         .Add({});

  // Series with fixed labels, made up front so that they read 0 before
  // their first event (an alert on a rate needs the series to exist).
  std::array<Counter*, kReminderFailureNames.size()> reminderFailure{};
  std::array<Counter*, kLoginNames.size()> login{};
  std::array<Counter*, kImportNames.size()> importFile{};
  Counter& rowsImported = importRows.Add({{"fate", "imported"}});
  Counter& rowsSkipped = importRows.Add({{"fate", "skipped"}});
  std::array<Gauge*, kStoreNames.size()> record{};
  // Store series appear with the backend's first operation.
  std::array<std::atomic<Histogram*>, kStoreOpNames.size() * kBackendNames.size()> storeOp{};
  // Guards only the making of a store series; finding an existing one goes through the atomic
  // pointer alone.
  std::mutex storeMu;

  // HTTP series, by route: found under a shared lock, made once.
  std::shared_mutex httpMu;
  // Keyed by route, method and status class joined with spaces, while durationSeries is keyed by
  // the route alone. Both maps are guarded by httpMu.
  std::unordered_map<std::string, Counter*> requestSeries;
  std::unordered_map<std::string, Histogram*> durationSeries;

  // Holds the due time and not the age, so the reported age keeps growing between two calls of
  // ReminderOldestDue.
  std::atomic<int64_t> oldestDueAt{kNoneDue};
  std::mutex scrapeMu;
  // Guarded by scrapeMu; empty until OnScrape sets it.
  std::function<void()> probe;

  Families() {
    for (size_t i = 0; i < kReminderFailureNames.size(); ++i) {
      reminderFailure[i] = &reminderFailures.Add({{"kind", std::string(kReminderFailureNames[i])}});
    }
    for (size_t i = 0; i < kLoginNames.size(); ++i) login[i] = &logins.Add({{"result", std::string(kLoginNames[i])}});
    for (size_t i = 0; i < kImportNames.size(); ++i) {
      importFile[i] = &importFiles.Add({{"result", std::string(kImportNames[i])}});
    }
    for (size_t i = 0; i < kStoreNames.size(); ++i) record[i] = &records.Add({{"store", std::string(kStoreNames[i])}});
    // Set once, as the start time cannot change.
    startTime.Set(ProcessStartTime());
  }

  // Counts one answered request and records its duration. For route "/customers", GET and status
  // 404 the counter's key is "/customers GET 4xx" and the histogram's is "/customers".
  void Request(std::string_view route, std::string_view method, int status, double seconds) {
    const std::string_view routeLabel = route.empty() ? std::string_view("none") : route;
    const std::string_view methodLabel = MethodLabel(method);
    const std::string_view statusLabel = StatusClass(status);
    std::string key;
    // Room for the longest labels: "OPTIONS" and "aborted" take 7 characters each, and the two
    // spaces make 16.
    key.reserve(routeLabel.size() + 16);
    key.append(routeLabel).append(" ").append(methodLabel).append(" ").append(statusLabel);
    Counter* counter = nullptr;
    Histogram* histogram = nullptr;
    {
      // Series that exist already are found under the shared lock, so requests do not hold each
      // other up once their series are made.
      std::shared_lock lock(httpMu);
      if (auto it = requestSeries.find(key); it != requestSeries.end()) counter = it->second;
      if (auto it = durationSeries.find(std::string(routeLabel)); it != durationSeries.end()) histogram = it->second;
    }
    // One can be missing without the other: a known route answered with a new status class has its
    // histogram but no counter yet.
    if (counter == nullptr || histogram == nullptr) {
      std::unique_lock lock(httpMu);
      // The subscript inserts a null pointer for a new key. Another thread may have filled it
      // between the two locks, hence the second test before Add.
      auto& c = requestSeries[key];
      if (c == nullptr) {
        c = &requests.Add({{"route", std::string(routeLabel)},
                           {"method", std::string(methodLabel)},
                           {"status", std::string(statusLabel)}});
      }
      auto& h = durationSeries[std::string(routeLabel)];
      if (h == nullptr) h = &durations.Add({{"route", std::string(routeLabel)}}, RequestBuckets());
      counter = c;
      histogram = h;
    }
    // Done without the lock: prometheus-cpp metrics accept updates from several threads, and no
    // series is ever removed here.
    counter->Increment();
    histogram->Observe(seconds);
  }

  void Store(StoreOp op, Backend backend, double seconds) {
    // One row per operation, one column per backend: the third operation on the second backend is
    // 2 * 2 + 1 = 5.
    const size_t i = static_cast<size_t>(op) * kBackendNames.size() + static_cast<size_t>(backend);
    // Pairs with the release store below, so a thread that sees the pointer also sees the finished
    // histogram.
    Histogram* h = storeOp[i].load(std::memory_order_acquire);
    if (h == nullptr) {
      std::lock_guard lock(storeMu);
      // Looked up again because another thread may have made the series while this one waited.
      // Relaxed is enough, as the mutex already orders the two.
      h = storeOp[i].load(std::memory_order_relaxed);
      if (h == nullptr) {
        h = &storeOps.Add({{"operation", std::string(kStoreOpNames[static_cast<size_t>(op)])},
                           {"backend", std::string(kBackendNames[static_cast<size_t>(backend)])}},
                          StoreBuckets());
        storeOp[i].store(h, std::memory_order_release);
      }
    }
    h->Observe(seconds);
  }
};

std::atomic<bool> enabled{false};

// Built by the first caller, and C++ makes other threads wait until that is done. The metrics
// therefore exist from the first Enable, OnScrape or Scrape, whichever comes first.
Families& All() {
  static Families families;
  return families;
}

}  // namespace

void Enable() {
  // Builds the families before the flag goes up, so that no event has to pay for it.
  All();
  enabled.store(true, std::memory_order_release);
}

// Relaxed is enough because the flag guards no data: All() does its own synchronising. A thread
// may see the change a little late and miss an event.
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

void ConnectionOpened() {
  if (Enabled()) All().connections.Increment();
}
// Must match one ConnectionOpened, or the gauge drifts for the rest of the run.
void ConnectionClosed() {
  if (Enabled()) All().connections.Decrement();
}
void ExchangeStarted() {
  if (Enabled()) All().inFlight.Increment();
}
// Ends what ExchangeStarted began, once per exchange, even when no reply went out; status is then
// 0 and counts as "aborted".
void ExchangeFinished(std::string_view route, std::string_view method, int status, double seconds) {
  if (!Enabled()) return;
  Families& f = All();
  f.inFlight.Decrement();
  f.Request(route, method, status, seconds);
}

void ObserveStore(StoreOp op, Backend backend, double seconds) {
  if (Enabled()) All().Store(op, backend, seconds);
}

// Takes the full count and not a change, so a missed call is made good by the next one.
void SetRecords(Store store, size_t count) {
  if (Enabled()) All().record[static_cast<size_t>(store)]->Set(static_cast<double>(count));
}

// The file is counted whatever its result, its rows only when there are some. Counters can only
// rise, so zero and negative numbers are left out.
void ImportFinished(ImportResult result, int64_t imported, int64_t skipped) {
  if (!Enabled()) return;
  Families& f = All();
  f.importFile[static_cast<size_t>(result)]->Increment();
  if (imported > 0) f.rowsImported.Increment(static_cast<double>(imported));
  if (skipped > 0) f.rowsSkipped.Increment(static_cast<double>(skipped));
}

void ReminderCheckRan() {
  if (Enabled()) All().reminderChecks.Increment();
}
void ReminderPosted() {
  if (Enabled()) All().remindersPosted.Increment();
}
void ReminderFailed(ReminderFailure kind) {
  if (Enabled()) All().reminderFailure[static_cast<size_t>(kind)]->Increment();
}
// Takes the due time in Unix seconds; an empty value clears it, and Scrape then reports 0.
void ReminderOldestDue(std::optional<int64_t> unixSeconds) {
  if (Enabled()) All().oldestDueAt.store(unixSeconds.value_or(kNoneDue), std::memory_order_relaxed);
}

void Login(LoginResult result) {
  if (Enabled()) All().login[static_cast<size_t>(result)]->Increment();
}

void PoolSize(size_t connections) {
  if (Enabled()) All().poolSize.Set(static_cast<double>(connections));
}
// Adds delta to the gauge, so leases and returns have to cancel out: +1 and later -1 bring it
// back.
void PoolLeased(int delta) {
  if (Enabled()) All().poolInUse.Increment(static_cast<double>(delta));
}
void PoolWaited(double seconds) {
  if (!Enabled()) return;
  All().poolWaits.Increment();
  All().poolWaitSeconds.Increment(seconds);
}

// Works before Enable as well. A later call replaces the earlier probe, and the lock makes it wait
// for a scrape in progress.
void OnScrape(std::function<void()> probe) {
  Families& f = All();
  std::lock_guard lock(f.scrapeMu);
  f.probe = std::move(probe);
}

std::string Scrape() {
  Families& f = All();
  // One scrape at a time, so the gauges set below are not overwritten by another scrape before
  // they are collected.
  std::lock_guard lock(f.scrapeMu);
  // Runs first so that whatever it updates is in this reply. The lock is held meanwhile, so the
  // probe must not call Scrape or OnScrape: the mutex is not recursive.
  if (f.probe) f.probe();
  f.rss.Set(ResidentBytes());
  f.fds.Set(OpenDescriptors());
  const int64_t due = f.oldestDueAt.load(std::memory_order_relaxed);
  // Due at 1000 and read at 1090 gives 90. A due time still ahead would come out negative and is
  // raised to 0.
  f.oldestDue.Set(due == kNoneDue ? 0.0 : std::max(0.0, static_cast<double>(std::time(nullptr) - due)));
  return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

}  // namespace crm::metrics
