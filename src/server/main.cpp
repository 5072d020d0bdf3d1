// The process entry: settings, the two stores, the handlers, the reminder
// loop, the route table behind the token check and the cross-origin
// wrapper, then HTTP until listening fails or SIGTERM / SIGINT asks it to
// stop. Also the operator's commands: the data move, backup, verify, check.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "handlers/auth_handler.hpp"
#include "handlers/customer_handler.hpp"
#include "handlers/followup_handler.hpp"
#include "handlers/history_handler.hpp"
#include "handlers/reminder_status_handler.hpp"
#include "handlers/user_handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "models/field_list.hpp"
#include "reminders/reminders.hpp"
#include "server/access_log.hpp"
#include "server/api_description.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"
#include "storage/customer_links.hpp"
#include "storage/data_file.hpp"
#include "storage/files/backup.hpp"
#include "storage/files/file_stores.hpp"
#include "storage/files/history_file.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/pg/pool.hpp"
#include "storage/transfer/data_transfer.hpp"
#include "storage/user_storage.hpp"
#include "util/heap.hpp"
#include "util/process_log.hpp"
#include "util/temp_files.hpp"

namespace {

constexpr char kStaticDir[] = "./frontend";

// Creates the front-end directory only when it does not exist; any other
// answer (no permission, a regular file of that name) leaves it alone, and a
// failed creation is ignored: the server then answers 404 for its files.
void EnsureFrontendDirectory() {
  struct stat st{};
  if (::stat(kStaticDir, &st) != 0 && errno == ENOENT) {
    std::error_code ignored;
    std::filesystem::create_directories(kStaticDir, ignored);
  }
}

}  // namespace

namespace {

// `crm-server import-data|export-data [--replace]`: copies ./data's files
// into the database at DATABASE_URL or back, prints the counts and exits.
int TransferData(const std::string& command, bool replace) {
  using namespace crm;
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    LogLine(command + ": DATABASE_URL is not set");
    return 1;
  }
  const bool in = command == "import-data";
  auto counts = in ? storage::ImportDataFiles("./data", url, replace) : storage::ExportDataFiles(url, "./data", replace);
  if (!counts) {
    LogLine(command + ": " + counts.error().message);
    return 1;
  }
  LogLine(command + ": " + std::to_string(counts->customers) + " customers, " + std::to_string(counts->followUps) +
          " follow-ups and " + std::to_string(counts->users) + " accounts copied " +
          (in ? "into the database" : "into ./data"));
  return 0;
}

// `crm-server backup DIR`: a copy of ./data taken while the server runs.
// A database is backed up with PostgreSQL's own tool, which sees one
// transaction's state; a copy made here could not.
int BackUp(const std::string& target) {
  using namespace crm;
  const char* url = std::getenv("DATABASE_URL");
  if (url != nullptr && *url != '\0') {
    LogLine("backup: DATABASE_URL is set, so the data is in PostgreSQL: back it up with pg_dump "
            "(pg_dump --format=custom --file=crm.dump \"$DATABASE_URL\"; see docs/operations.md); nothing was copied");
    return 1;
  }
  auto manifest = storage::BackUpDataFolder("./data", target);
  if (!manifest) {
    LogLine("backup: " + manifest.error().message);
    return 1;
  }
  std::string files;
  for (const auto& f : manifest->files) {
    files += (files.empty() ? "" : ", ") + f.name + " (" + std::to_string(f.records) + ")";
  }
  PrintLine("backup: " + target + " at " + manifest->createdAt + ": " + (files.empty() ? "no data files" : files));
  return 0;
}

// `crm-server verify DIR`: one line per problem on standard error, exit 1;
// a sound backup is one line on standard output.
int Verify(const std::string& dir) {
  using namespace crm;
  const storage::BackupCheck check = storage::VerifyBackup(dir);
  for (const std::string& problem : check.problems) LogLine("verify: " + problem);
  if (!check.problems.empty()) return 1;
  std::string files;
  for (const auto& f : check.manifest->files) {
    files += (files.empty() ? "" : ", ") + f.name + " (" + std::to_string(f.records) + ")";
  }
  PrintLine("verify: " + dir + " from " + check.manifest->createdAt + " is sound: " +
            (files.empty() ? "no data files" : files));
  return 0;
}

// `crm-server check`: the settings a start would use, secrets masked, and
// whether their store can be reached.
int Check() {
  using namespace crm;
  auto settings = server::ReadSettings();
  if (!settings) {
    LogLine("check: " + settings.error().message);
    return 1;
  }
  PrintLine(server::DescribeSettings(*settings));
  if (!settings->databaseUrl.empty()) {
    auto probe = storage::ProbeDatabase(settings->databaseUrl);
    if (!probe) {
      LogLine("check: database: " + probe.error().message);
      return 1;
    }
    PrintLine("database: " + *probe);
    return 0;
  }
  struct stat st{};
  if (::stat("./data", &st) != 0) {
    PrintLine("data: ./data does not exist yet (the first change creates it)");
  } else if (!S_ISDIR(st.st_mode) || ::access("./data", R_OK | W_OK | X_OK) != 0) {
    LogLine("check: ./data is not a folder this user can read and write");
    return 1;
  } else {
    PrintLine("data: ./data");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace crm;

  if (argc > 1) {
    const std::string command = argv[1];
    const bool replace = argc == 3 && std::string(argv[2]) == "--replace";
    if ((command == "import-data" || command == "export-data") && (argc == 2 || replace)) {
      return TransferData(command, replace);
    }
    // The field tables, for scripts/make-field-files.py.
    if (command == "fields" && argc == 2) {
      std::fputs((models::FieldListJson() + "\n").c_str(), stdout);
      return 0;
    }
    if (command == "backup" && argc == 3) return BackUp(argv[2]);
    if (command == "verify" && argc == 3) return Verify(argv[2]);
    if (command == "check" && argc == 2) return Check();
    // The API's description, indented, for people and the tests' checks
    // (GET /api/openapi.json serves the same document compact).
    if (command == "openapi" && argc == 2) {
      std::fputs((server::WriteApiDescription("  ") + "\n").c_str(), stdout);
      return 0;
    }
    LogLine("usage: crm-server [import-data|export-data [--replace]|fields|openapi|backup DIR|verify DIR|check]");
    return 2;
  }

  TuneHeapForBursts();

  // Without a signing key or an administrator password there is nothing safe
  // to start: refuse before anything else, naming the missing setting.
  auto settings = server::ReadSettings();
  if (!settings) {
    LogLine(settings.error().message);
    return 1;
  }
  for (const std::string& warning : server::SettingsWarnings(*settings)) LogLine(warning);

  // SIGTERM and SIGINT are taken by the main thread alone (sigwait below):
  // blocked here, before any thread starts, every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // What a killed predecessor left in the temporary directory: spooled
  // bodies and exports being written, of processes that no longer run.
  if (size_t swept = SweepTempLeftovers(TempDirectory()); swept > 0) {
    LogLine("temporary files: " + std::to_string(swept) + " left by an earlier run removed");
  }

  // Metrics are kept only for someone who may read them: from here on, so
  // that the stores' start is counted too.
  if (!settings->metricsToken.empty()) metrics::Enable();

  std::shared_ptr<storage::CustomerStorage> customerStorage;
  std::shared_ptr<storage::FollowUpStorage> followUpStorage;
  std::shared_ptr<storage::HistoryStorage> history;
  std::shared_ptr<storage::UserStorage> userStorage;
  std::shared_ptr<storage::CustomerCascade> cascade;
  std::shared_ptr<storage::ViewStorage> viewStorage;
  std::shared_ptr<storage::StageStorage> stageStorage;
  if (settings->databaseUrl.empty()) {
    // The history first: its start drops an entry whose change a crash kept
    // from the data files, before any new change is appended after it.
    auto historyFile = storage::OpenHistoryFile("./data");
    if (!historyFile) {
      LogLine("history: " + historyFile.error().message);
      return 1;
    }
    history = *historyFile;
    customerStorage = storage::NewCustomerStorage(storage::DataFilePath<models::Customer>("./data"), *historyFile);
    followUpStorage = storage::NewFollowUpStorage(storage::DataFilePath<models::FollowUp>("./data"), *historyFile);
    userStorage = storage::NewUserStorage(std::string("./data/") + storage::kUsersFileName);
    cascade = storage::NewCustomerCascade(customerStorage, followUpStorage);
    viewStorage = storage::NewViewStorage(storage::DataFilePath<models::View>("./data"));
    stageStorage = storage::NewStageStorage(std::string("./data/") + storage::kStagesFileName);
    // A rename saves the follow-ups before the customer: a crash in between
    // leaves linked follow-ups with a name their customer does not have.
    if (auto repaired = storage::RepairLinkedNames(*customerStorage, *followUpStorage); !repaired) {
      LogLine("follow-ups: their customers' names could not be checked: " + repaired.error().message);
    } else if (*repaired > 0) {
      LogLine("follow-ups: " + std::to_string(*repaired) + " took their customer's current name");
    }
  } else {
    // One connection per request thread the HTTP server starts with, and
    // one for the reminder loop.
    const size_t connections = settings->databaseConnections > 0
                                   ? settings->databaseConnections
                                   : std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency())) + 1;
    storage::pg::PoolLimits limits;
    limits.statementTimeout = settings->databaseStatementTimeout;
    limits.wait = settings->databasePoolWait;
    auto stores = storage::OpenPostgresStores(settings->databaseUrl, connections, limits);
    if (!stores) {
      LogLine("database: " + stores.error().message);
      return 1;
    }
    customerStorage = stores->customers;
    followUpStorage = stores->followUps;
    history = stores->history;
    userStorage = stores->users;
    cascade = stores->cascade;
    viewStorage = stores->views;
    stageStorage = stores->stages;
  }

  reminders::FeishuOptions feishu;
  feishu.webhook = settings->feishuWebhook;
  feishu.secret = settings->feishuSecret;

  auto owners = std::make_shared<const handlers::OwnerCheck>(userStorage, settings->adminUsername);
  auto customerHandler = handlers::NewCustomerHandler(customerStorage, owners, followUpStorage, cascade);
  auto followUpHandler = handlers::NewFollowUpHandler(followUpStorage, owners, customerStorage);
  // One throttle for every password a client sends: logins and the checks
  // of a current password.
  handlers::LoginLimits loginLimits;
  loginLimits.nameFreeFailures = settings->loginNameFailures;
  auto throttle = std::make_shared<handlers::LoginThrottle>(loginLimits);
  auto accounts = std::make_shared<const handlers::Accounts>(
      userStorage, settings->adminUsername,
      std::make_shared<handlers::PasswordGate>(handlers::PasswordGate::DefaultSlots()), history);
  auto authHandler = std::make_shared<const handlers::AuthHandler>(
      handlers::AuthConfig{settings->jwtSecret, settings->adminUsername, settings->adminPassword}, throttle, accounts);

  // Stopped after the HTTP server at shutdown (it may be posting a card).
  auto reminderHealth = std::make_shared<ReminderHealth>(!feishu.webhook.empty());
  auto check = std::make_shared<const reminders::ReminderCheck>(followUpStorage, reminders::FeishuClient(feishu),
                                                                reminderHealth, settings->reminderLease, userStorage);
  auto* reminderLoop = new reminders::ReminderLoop(check, settings->reminderPeriod);
  reminderLoop->Start();

  EnsureFrontendDirectory();
  server::Endpoints endpoints;
  endpoints.auth = authHandler;
  endpoints.customers = customerHandler;
  endpoints.bulk = std::make_shared<const handlers::BulkHandler>(customerStorage, history, owners, settings->adminUsername);
  endpoints.imports =
      std::make_shared<const handlers::ImportHistoryHandler>(customerStorage, history, settings->adminUsername);
  endpoints.followUps = followUpHandler;
  endpoints.reminderStatus = std::make_shared<const handlers::ReminderStatusHandler>(followUpStorage, reminderHealth);
  endpoints.health = std::make_shared<const handlers::HealthHandler>(customerStorage, followUpStorage);
  endpoints.history = std::make_shared<const handlers::HistoryHandler>(history, customerStorage);
  endpoints.users = std::make_shared<const handlers::UserHandler>(accounts, throttle);
  endpoints.accounts = accounts;
  endpoints.views = std::make_shared<const handlers::ViewHandler>(viewStorage, settings->adminUsername);
  endpoints.pipeline = std::make_shared<const handlers::PipelineHandler>(customerStorage, stageStorage, customerHandler);
  endpoints.staticDir = kStaticDir;
  if (!settings->metricsToken.empty()) {
    endpoints.metrics = std::make_shared<const handlers::MetricsHandler>(settings->metricsToken);
    // Records per store are read at each scrape rather than counted.
    metrics::OnScrape([customerStorage, followUpStorage, userStorage] {
      if (auto page = customerStorage->List(storage::ListQuery::ForPage(1, 1))) {
        metrics::SetRecords(metrics::Store::Customers, page->total);
      }
      if (auto page = followUpStorage->List(storage::ListQuery::ForPage(1, 1))) {
        metrics::SetRecords(metrics::Store::FollowUps, page->total);
      }
      if (auto users = userStorage->List()) metrics::SetRecords(metrics::Store::Users, users->size());
    });
  }
  std::shared_ptr<const http::Router> routes = server::RouteTable(server::RouteLines(endpoints));

  http::ServerOptions options;
  options.address = ":" + settings->port;
  options.trustedProxies = settings->trustedProxies;
  options.maxConnectionsPerClient = settings->maxConnectionsPerClient;
  // Each request head is screened before its body is read: the token check
  // of the route it reaches and that route's body limit. A refused request
  // gets its 401 (through the cross-origin wrapper, as always) without its
  // body ever being taken in.
  options.screenHead = server::ScreenHeads(routes, settings->jwtSecret);
  // Monitoring: the metrics and the access log learn of each exchange.
  const auto accessLog = settings->accessLog;
  if (metrics::Enabled()) {
    options.observer.connectionOpened = metrics::ConnectionOpened;
    options.observer.connectionClosed = metrics::ConnectionClosed;
    options.observer.exchangeStarted = metrics::ExchangeStarted;
  }
  if (metrics::Enabled() || accessLog != server::Settings::AccessLog::Off) {
    options.observer.exchangeFinished = [accessLog](const http::Exchange& x) {
      metrics::ExchangeFinished(x.route, x.method, x.status, std::chrono::duration<double>(x.duration).count());
      server::LogExchange(accessLog, x);
    };
  }

  LogLine("Server starting on " + options.address);
  const bool nameRequests = accessLog != server::Settings::AccessLog::Off;
  // The history names who made each change: the token's user, or the
  // administrator for a token that names nobody.
  auto* httpServer = new http::Server(options, server::CrossOrigin([routes, admin = settings->adminUsername,
                                                                     nameRequests](http::Request& req,
                                                                                   http::Response& res) {
    storage::ActingUser as(req.user.empty() ? admin : req.user);
    // With the access log on, the process log's lines name their request.
    std::optional<RequestLogScope> named;
    if (nameRequests) named.emplace(req.requestId);
    routes->Serve(req, res);
  }));
  if (Status started = httpServer->Start(); !started) {
    LogLine(started.error().message);
    std::exit(1);
  }

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // The reminder run stops before its next claim while the requests in
  // flight finish; no new connection is taken, each reply closes its own.
  check->StopClaiming();
  if (httpServer->Drain(settings->shutdownGrace)) {
    httpServer->Stop();
  } else {
    // Stop would wait for the handlers still running; the exit below cuts
    // them off as a crash would, which every save is made to survive.
    LogLine("shutdown: requests still running after " + std::to_string(settings->shutdownGrace.count()) +
            " s were cut off");
  }
  reminderLoop->Stop();
  LogLine("server stopped");
  // Every acknowledged change is on disk (or committed in the database)
  // already; ending here skips destructors that other threads' objects
  // might still reach.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
