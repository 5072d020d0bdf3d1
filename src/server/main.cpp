// The process entry: settings, the two stores, the handlers, the reminder
// loop, the route table behind the token check and the cross-origin
// wrapper, then HTTP until listening fails.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "models/field_list.hpp"
#include "reminders/reminders.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"
#include "storage/customer_links.hpp"
#include "storage/data_file.hpp"
#include "storage/files/file_stores.hpp"
#include "storage/files/history_file.hpp"
#include "storage/pg/pg_stores.hpp"
#include "storage/transfer/data_transfer.hpp"
#include "storage/user_storage.hpp"
#include "util/heap.hpp"
#include "util/process_log.hpp"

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
    LogLine("usage: crm-server [import-data|export-data [--replace]|fields]");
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

  std::shared_ptr<storage::CustomerStorage> customerStorage;
  std::shared_ptr<storage::FollowUpStorage> followUpStorage;
  std::shared_ptr<storage::HistoryStorage> history;
  std::shared_ptr<storage::UserStorage> userStorage;
  std::shared_ptr<storage::CustomerCascade> cascade;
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
    const size_t connections = std::max<size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency())) + 1;
    auto stores = storage::OpenPostgresStores(settings->databaseUrl, connections);
    if (!stores) {
      LogLine("database: " + stores.error().message);
      return 1;
    }
    customerStorage = stores->customers;
    followUpStorage = stores->followUps;
    history = stores->history;
    userStorage = stores->users;
    cascade = stores->cascade;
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
  auto throttle = std::make_shared<handlers::LoginThrottle>();
  auto accounts = std::make_shared<const handlers::Accounts>(
      userStorage, settings->adminUsername,
      std::make_shared<handlers::PasswordGate>(handlers::PasswordGate::DefaultSlots()), history);
  auto authHandler = std::make_shared<const handlers::AuthHandler>(
      handlers::AuthConfig{settings->jwtSecret, settings->adminUsername, settings->adminPassword}, throttle, accounts);

  // Runs for the life of the process; there is no orderly shutdown.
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
  endpoints.followUps = followUpHandler;
  endpoints.reminderStatus = std::make_shared<const handlers::ReminderStatusHandler>(followUpStorage, reminderHealth);
  endpoints.health = std::make_shared<const handlers::HealthHandler>(customerStorage, followUpStorage);
  endpoints.history = std::make_shared<const handlers::HistoryHandler>(history, customerStorage);
  endpoints.users = std::make_shared<const handlers::UserHandler>(accounts, throttle);
  endpoints.accounts = accounts;
  endpoints.pipeline = std::make_shared<const handlers::PipelineHandler>(customerStorage, stageStorage, customerHandler);
  endpoints.staticDir = kStaticDir;
  std::shared_ptr<const http::Router> routes = server::RouteTable(server::RouteLines(endpoints));

  http::ServerOptions options;
  options.address = ":" + settings->port;
  options.trustedProxies = settings->trustedProxies;
  // Each request head is screened before its body is read: the token check
  // of the route it reaches and that route's body limit. A refused request
  // gets its 401 (through the cross-origin wrapper, as always) without its
  // body ever being taken in.
  options.screenHead = server::ScreenHeads(routes, settings->jwtSecret);

  LogLine("Server starting on " + options.address);
  // The history names who made each change: the token's user, or the
  // administrator for a token that names nobody.
  Status served = http::Serve(options, server::CrossOrigin([routes, admin = settings->adminUsername](
                                                               http::Request& req, http::Response& res) {
    storage::ActingUser as(req.user.empty() ? admin : req.user);
    routes->Serve(req, res);
  }));
  LogLine(served.ok() ? "server stopped" : served.error().message);
  std::exit(1);
}
