// The operator's side of the server: a backup taken while clients write
// verifies and, restored into a fresh server, holds every write acknowledged
// before it began; verify names each kind of damage; SIGTERM lets requests
// in flight finish and loses no acknowledged write; `check` prints the
// settings with their secrets masked.
//
// CRM_BACKUP_LOAD_SECONDS (default 3) is how long 8 clients write around the
// backup, CRM_RESTART_CYCLES (default 5) how many SIGTERM restarts run under
// load; bench/operations/run.sh runs them at 30 s and 100 restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// DATABASE_URL empty: the data files even where the suites run on PostgreSQL.
const EnvList kEnv = {{"JWT_SECRET", "operations-test-signing-key-4d1f0a9b"},
                      {"ADMIN_PASSWORD", "ops-pw"},
                      {"DATABASE_URL", ""}};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

struct CommandResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the server binary with `args` in `cwd`, the environment this process
// has less the server's settings, plus `env`.
CommandResult RunServerCommand(const fs::path& cwd, const std::vector<std::string>& args, const EnvList& env = {}) {
  testing::TempDir logs("crm-ops-cmd");
  const std::string outPath = logs / "out";
  const std::string errPath = logs / "err";
  const std::string binary = DefaultServerBinary();
  // Everything is prepared before the fork: other threads of this process
  // may hold the allocator's lock, so the child only calls what is safe then.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    bool setting = false;
    for (const char* s : {"DATABASE_URL", "JWT_SECRET", "ADMIN_PASSWORD", "ADMIN_USERNAME", "PORT",
                          "FEISHU_WEBHOOK_URL", "FEISHU_WEBHOOK_SECRET", "TRUSTED_PROXIES", "SHUTDOWN_GRACE_SECONDS"}) {
      setting = setting || name == s;
    }
    if (!setting) environment.emplace_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  CommandResult result;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit = WEXITSTATUS(status);
  result.out = ReadWholeFile(outPath).value_or("");
  result.err = ReadWholeFile(errPath).value_or("");
  return result;
}

std::string Login(ServerProcess& srv) {
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"ops-pw"})");
  EXPECT_EQ(login.status, 200) << login.raw;
  if (login.status != 200) return {};
  return std::string(boost::json::parse(login.body).as_object()["token"].as_string());
}

// A record a client was told about: its collection, its id, when the reply came.
struct Acknowledged {
  std::string collection;
  std::string id;
  Clock::time_point at;
};

// Clients that create customers and follow-ups and update what they created,
// each over its own keep-alive connection, until told to stop or, with
// `stopAtFailure`, until the server goes away.
class Writers {
 public:
  Writers(uint16_t port, std::string token, int count, bool stopAtFailure) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, token, i, stopAtFailure] { Run(port, token, i, stopAtFailure); });
    }
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<Acknowledged> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  void Run(uint16_t port, const std::string& token, int index, bool stopAtFailure) {
    HttpClient client(port);
    client.SetTimeout(std::chrono::milliseconds(20000));
    const HeaderList auth = {{"Authorization", "Bearer " + token}};
    std::vector<Acknowledged> mine;
    for (int n = 0; !stop_; ++n) {
      HttpResponse r;
      const std::string tag = "w" + std::to_string(index) + "-" + std::to_string(n) + "-" + std::to_string(::getpid());
      const bool update = n % 3 == 2 && !mine.empty();
      const bool followUp = n % 4 == 1;
      if (update) {
        const Acknowledged& target = mine[static_cast<size_t>(n) % mine.size()];
        const std::string body = target.collection == "/api/customers" ? R"({"statusProgress":")" + tag + R"("})"
                                                                       : R"({"dealStatus":")" + tag + R"("})";
        r = client.Request("PUT", target.collection + "/" + target.id, auth, body);
      } else if (followUp) {
        r = client.Request("POST", "/api/followups", auth,
                           R"({"customerName":")" + tag + R"(","followUpTime":"2031-05-06T07:08:09+08:00"})");
      } else {
        r = client.Request("POST", "/api/customers", auth, R"({"customerName":")" + tag + R"("})");
      }
      if (r.status == 0) {
        if (stopAtFailure) return;
        client = HttpClient(port);
        client.SetTimeout(std::chrono::milliseconds(20000));
        continue;
      }
      if (r.closed) client.Close();
      if (r.status == 201) {
        Acknowledged a{followUp ? "/api/followups" : "/api/customers",
                       std::string(boost::json::parse(r.body).as_object()["id"].as_string()), Clock::now()};
        mine.push_back(a);
        std::lock_guard lock(mu_);
        acked_.push_back(a);
      } else if (r.status != 200) {
        std::lock_guard lock(mu_);
        ADD_FAILURE() << "unexpected reply: " << r.raw.substr(0, 300);
        return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Acknowledged> acked_;
  std::vector<std::thread> threads_;
};

// The ids a data file holds.
std::set<std::string> IdsIn(const fs::path& file) {
  std::set<std::string> ids;
  auto text = ReadWholeFile(file);
  if (!text) return ids;
  boost::system::error_code ec;
  auto doc = boost::json::parse(*text, ec);
  EXPECT_FALSE(ec) << file << " does not decode";
  if (ec || !doc.is_array()) return ids;
  for (const auto& v : doc.as_array()) ids.insert(std::string(v.as_object().at("id").as_string()));
  return ids;
}

void CopyBackupInto(const fs::path& backup, const fs::path& data) {
  fs::create_directories(data);
  for (const auto& entry : fs::directory_iterator(backup)) {
    if (entry.path().filename() == "manifest.json") continue;
    fs::copy_file(entry.path(), data / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
}

TEST(Backup, TakenUnderLoadVerifiesAndRestoresEveryAcknowledgedRecord) {
  const int seconds = EnvInt("CRM_BACKUP_LOAD_SECONDS", 3);
  ServerProcess srv(kEnv);
  const std::string token = Login(srv);
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(srv.Request("POST", "/api/users", {{"Authorization", "Bearer " + token}},
                        R"({"username":"bo","password":"bo-password-1","role":"member"})")
                .status,
            201);
  testing::TempDir out("crm-backup");
  const std::string target = out / "backup";

  Writers writers(srv.Port(), token, 8, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / 2));
  const Clock::time_point began = Clock::now();
  const CommandResult backup = RunServerCommand(srv.Dir(), {"backup", target});
  const auto took = Clock::now() - began;
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 / 2));
  writers.Stop();
  ASSERT_EQ(backup.exit, 0) << backup.err;
  EXPECT_NE(backup.out.find("customers.json ("), std::string::npos) << backup.out;
  std::cout << "backup under load took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;

  const CommandResult verify = RunServerCommand(srv.Dir(), {"verify", target});
  EXPECT_EQ(verify.exit, 0) << verify.err;
  EXPECT_EQ(verify.err, "");
  EXPECT_NE(verify.out.find("is sound"), std::string::npos) << verify.out;
  // The accounts hold password hashes: the copy stays the owner's alone.
  EXPECT_EQ(fs::status(fs::path(target) / "users.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::vector<Acknowledged> before;
  size_t total = 0;
  for (const Acknowledged& a : writers.Acked()) {
    ++total;
    if (a.at < began) before.push_back(a);
  }
  ASSERT_FALSE(before.empty());
  EXPECT_GT(total, before.size()) << "no write was acknowledged during or after the backup";

  ServerProcessOptions later;
  later.start = false;
  ServerProcess restored(kEnv, later);
  CopyBackupInto(target, restored.Dir() / "data");
  ASSERT_TRUE(restored.Start());
  const std::string restoredToken = Login(restored);
  HttpClient client(restored.Port());
  size_t missing = 0;
  for (const Acknowledged& a : before) {
    auto r = client.Request("GET", a.collection + "/" + a.id, {{"Authorization", "Bearer " + restoredToken}});
    if (r.status != 200 && missing++ < 5) ADD_FAILURE() << a.collection << "/" << a.id << ": " << r.status;
  }
  EXPECT_EQ(missing, 0u) << "of " << before.size() << " records acknowledged before the backup";
  auto bo = client.Request("GET", "/api/users", {{"Authorization", "Bearer " + restoredToken}});
  EXPECT_NE(bo.body.find(R"("username":"bo")"), std::string::npos) << bo.body;
  std::cout << before.size() << " of " << total << " acknowledged creates came before the backup" << std::endl;
  // The restored start found nothing to repair: the history agrees with the data files.
  EXPECT_EQ(restored.Stderr().find("history: dropped"), std::string::npos) << restored.Stderr();
}

TEST(Backup, VerifyNamesEachDamage) {
  ServerProcess srv(kEnv);
  const std::string token = Login(srv);
  const HeaderList auth = {{"Authorization", "Bearer " + token}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(srv.Request("POST", "/api/customers", auth, R"({"customerName":"C)" + std::to_string(i) + R"("})").status, 201);
  }
  ASSERT_EQ(srv.Request("POST", "/api/followups", auth, R"({"customerName":"C0","followUpTime":"2031-05-06T07:08:09Z"})").status, 201);
  ASSERT_EQ(srv.Request("POST", "/api/users", auth, R"({"username":"bo","password":"bo-password-1","role":"member"})").status, 201);
  testing::TempDir out("crm-backup");
  const fs::path good = out / "good";
  const CommandResult backup = RunServerCommand(srv.Dir(), {"backup", good.string()});
  ASSERT_EQ(backup.exit, 0) << backup.err;
  auto manifest = ReadWholeFile(good / "manifest.json");
  ASSERT_TRUE(manifest);
  auto files = boost::json::parse(*manifest).as_object()["files"].as_array();
  std::map<std::string, int64_t> records;
  for (const auto& f : files) records[std::string(f.as_object().at("name").as_string())] = f.as_object().at("records").to_number<int64_t>();
  EXPECT_EQ(records, (std::map<std::string, int64_t>{{"customers.json", 3}, {"followups.json", 1}, {"users.json", 1}, {"history.jsonl", 5}}));

  // A second backup into the same folder would mix two moments.
  const CommandResult again = RunServerCommand(srv.Dir(), {"backup", good.string()});
  EXPECT_EQ(again.exit, 1);
  EXPECT_NE(again.err.find("already holds a backup"), std::string::npos) << again.err;

  auto rewrite = [](const fs::path& file, const std::function<void(std::string&)>& change) {
    std::string text = ReadWholeFile(file).value();
    change(text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> lines;  // each must be among the problems
  } cases[] = {
      {"a byte changed", [&](const fs::path& d) { rewrite(d / "customers.json", [](std::string& t) { t[t.find("C1")] = 'X'; }); },
       {"customers.json: its sha256 differs from the manifest's"}},
      {"cut short", [&](const fs::path& d) { rewrite(d / "followups.json", [](std::string& t) { t.resize(t.size() / 2); }); },
       {"followups.json: " , "bytes, the manifest says", "followups.json: does not read"}},
      {"a file gone", [](const fs::path& d) { fs::remove(d / "users.json"); }, {"users.json: missing"}},
      {"a torn history line", [&](const fs::path& d) { rewrite(d / "history.jsonl", [](std::string& t) { t.pop_back(); }); },
       {"history.jsonl: does not read: its last line has no end"}},
      {"counts that disagree",
       [&](const fs::path& d) {
         rewrite(d / "manifest.json", [](std::string& t) { t.replace(t.find("\"records\":3"), 11, "\"records\":4"); });
       },
       {"customers.json: holds 3 records, the manifest says 4"}},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "manifest.json"); }, {"manifest.json: no such file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = out / c.name;
    fs::copy(good, copy);
    c.damage(copy);
    const CommandResult verify = RunServerCommand(srv.Dir(), {"verify", copy.string()});
    EXPECT_EQ(verify.exit, 1);
    EXPECT_EQ(verify.out, "");
    for (const std::string& line : c.lines) EXPECT_NE(verify.err.find(line), std::string::npos) << line << " not in\n" << verify.err;
  }
  EXPECT_EQ(RunServerCommand(srv.Dir(), {"verify", good.string()}).exit, 0);
}

// On PostgreSQL the backup is pg_dump's; in a folder without data/ there is
// nothing to copy. Either way nothing is made and the exit status says so.
TEST(Backup, RefusedWhereItCannotBeTaken) {
  struct Case {
    const char* name;
    EnvList env;
    std::string err;
  } cases[] = {
      {"on PostgreSQL", {{"DATABASE_URL", "postgresql://crm@127.0.0.1:1/crm"}}, "back it up with pg_dump"},
      {"without data/", {}, "./data does not exist: run the backup in the folder that holds the server's data/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("crm-backup");
    const CommandResult r = RunServerCommand(dir.Path(), {"backup", dir / "b"}, c.env);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_FALSE(fs::exists(dir / "data"));
  }
}

// A request whose body is still on its way when SIGTERM comes is served in
// full; idle keep-alive connections do not hold the stop up; no new
// connection is taken meanwhile.
TEST(Shutdown, FinishesTheRequestInFlightAndExitsZero) {
  ServerProcess srv(kEnv);
  const std::string token = Login(srv);
  HttpClient idle = srv.Client();
  ASSERT_EQ(idle.Request("GET", "/healthz").status, 200);

  HttpClient slow = srv.Client();
  const std::string body = R"({"customerName":"in flight"})";
  ASSERT_TRUE(slow.SendRaw("POST /api/customers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto signalled = Clock::now();
  srv.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(idle.PeerClosed(std::chrono::milliseconds(1000))) << "an idle connection is kept open";
  EXPECT_FALSE(HttpClient(srv.Port()).Connect()) << "a new connection is taken while stopping";
  ASSERT_TRUE(srv.Running());

  ASSERT_TRUE(slow.SendRaw(body.substr(10)));
  HttpResponse r = slow.ReadResponse();
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.Header("Connection").value_or(""), "close");
  EXPECT_EQ(srv.WaitExit(std::chrono::milliseconds(5000)), 0);
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_NE(srv.Stderr().find("server stopped"), std::string::npos) << srv.Stderr();

  ASSERT_TRUE(srv.Start());
  const std::string id(boost::json::parse(r.body).as_object()["id"].as_string());
  EXPECT_EQ(srv.Request("GET", "/api/customers/" + id, {{"Authorization", "Bearer " + token}}).status, 200);
}

TEST(Shutdown, GraceEndsAStalledRequest) {
  EnvList env = kEnv;
  env.emplace_back("SHUTDOWN_GRACE_SECONDS", "1");
  ServerProcess srv(env);
  const std::string token = Login(srv);
  HttpClient stalled = srv.Client();
  ASSERT_TRUE(stalled.SendRaw("POST /api/customers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Length: 100\r\n\r\n{\"customerName\":"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto signalled = Clock::now();
  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.WaitExit(std::chrono::milliseconds(5000)), 0);
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_NE(srv.Stderr().find("shutdown: requests still running after 1 s were cut off"), std::string::npos)
      << srv.Stderr();
}

// Restarts by SIGTERM while clients write: every write answered before the
// stop is in the data files after it, and each stop exits 0.
TEST(Shutdown, NoAcknowledgedWriteLostAcrossRestarts) {
  const int cycles = EnvInt("CRM_RESTART_CYCLES", 5);
  ServerProcess srv(kEnv);
  const std::string token = Login(srv);
  std::vector<Acknowledged> acked;
  int lostTotal = 0;
  Clock::duration slowest{};
  for (int cycle = 0; cycle < cycles; ++cycle) {
    {
      Writers writers(srv.Port(), token, 4, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + 50 * (cycle % 5)));
      const auto signalled = Clock::now();
      srv.Signal(SIGTERM);
      const auto exit = srv.WaitExit(std::chrono::milliseconds(15000));
      ASSERT_EQ(exit, 0) << "cycle " << cycle << "\n" << srv.Stderr();
      slowest = std::max(slowest, Clock::now() - signalled);
      writers.Stop();
      const auto mine = writers.Acked();
      acked.insert(acked.end(), mine.begin(), mine.end());
    }
    const std::set<std::string> customers = IdsIn(srv.Dir() / "data/customers.json");
    const std::set<std::string> followUps = IdsIn(srv.Dir() / "data/followups.json");
    for (const Acknowledged& a : acked) {
      const auto& ids = a.collection == "/api/customers" ? customers : followUps;
      if (!ids.count(a.id)) ++lostTotal;
    }
    ASSERT_EQ(lostTotal, 0) << "after stop " << cycle;
    ASSERT_TRUE(srv.Start());
  }
  std::cout << "restarts: " << cycles << ", acknowledged creates: " << acked.size() << ", lost: " << lostTotal
            << ", slowest stop: " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms"
            << std::endl;
}

TEST(Check, PrintsTheSettingsWithSecretsMasked) {
  testing::TempDir dir("crm-check");
  const EnvList good = {{"JWT_SECRET", "check-signing-key-0123456789abcdef012"}, {"ADMIN_PASSWORD", "check-pw-31"}};
  struct Case {
    const char* name;
    EnvList env;
    int exit;
    std::vector<std::string> out;  // lines on standard output
    std::string err;               // a part of standard error
  } cases[] = {
      {"defaults", good, 0,
       {"PORT=8081", "JWT_SECRET=**** (37 bytes)", "ADMIN_PASSWORD=**** (11 bytes)", "SHUTDOWN_GRACE_SECONDS=10",
        "DATABASE_URL=(not set: the data files in ./data)", "data: ./data does not exist yet (the first change creates it)"},
       ""},
      {"a grace", [&] { EnvList e = good; e.emplace_back("SHUTDOWN_GRACE_SECONDS", "30"); return e; }(), 0,
       {"SHUTDOWN_GRACE_SECONDS=30"}, ""},
      {"a bad grace", [&] { EnvList e = good; e.emplace_back("SHUTDOWN_GRACE_SECONDS", "soon"); return e; }(), 1, {},
       "SHUTDOWN_GRACE_SECONDS is not a whole number of seconds"},
      {"no key", {{"ADMIN_PASSWORD", "check-pw-31"}}, 1, {}, "JWT_SECRET is not set"},
      {"a database out of reach",
       [&] { EnvList e = good; e.emplace_back("DATABASE_URL", "postgresql://crm:db-pw-5@127.0.0.1:1/crm?connect_timeout=2"); return e; }(),
       1, {"DATABASE_URL=postgresql://crm:****@127.0.0.1:1/crm?connect_timeout=2"}, "check: database: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = RunServerCommand(dir.Path(), {"check"}, c.env);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << " not in\n" << r.out;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    for (const char* secret : {"check-signing-key", "check-pw-31", "db-pw-5"}) {
      EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace crm::test
