#pragma once
// Starts the real server binary for an integration test: in a fresh temporary
// working directory, on a free loopback port, with the environment the test
// gives; captures its standard output and error to files; kills it at the end.
//
//   crm::test::ServerProcess srv({{"JWT_SECRET", "k"}, {"ADMIN_PASSWORD", "pw"}});
//   auto r = srv.Request("GET", "/api/customers", {{"Authorization", "Bearer " + token}});
//   EXPECT_EQ(r.status, 200);
//   srv.WriteFile("frontend/index.html", "<p>hi</p>");
//   srv.Restart();
//   EXPECT_NE(srv.Stderr().find("Server starting on"), std::string::npos);
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/support/http_client.hpp"
#include "support/pg_test_schema.hpp"
#include "support/temp_dir.hpp"

namespace crm::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The server binary of this build.
std::string DefaultServerBinary();

struct ServerProcessOptions {
  // Start in the constructor (otherwise call Start() after preparing Dir()).
  bool start = true;
  // Wait until the server accepts connections (turn off for a server that is
  // expected to fail at start-up, then use WaitExit).
  bool waitReady = true;
  std::chrono::milliseconds readyTimeout{15000};
  // The binary to run; the project's server by default.
  std::string binary = DefaultServerBinary();
};

class ServerProcess {
 public:
  // `env` is added to this process's environment, from which the server's own
  // settings (PORT, JWT_SECRET, ADMIN_USERNAME, ADMIN_PASSWORD, FEISHU_WEBHOOK_URL,
  // FEISHU_WEBHOOK_SECRET, CRM_TEST_REMINDER_PERIOD_MS, CRM_TEST_REMINDER_LEASE_MS,
  // DATABASE_URL, TRUSTED_PROXIES, SHUTDOWN_GRACE_SECONDS, MAX_CONNECTIONS_PER_CLIENT, LOGIN_NAME_FAILURES,
  // METRICS_TOKEN, ACCESS_LOG) are removed first; a value "" sets the variable empty.
  // PORT is chosen free on loopback unless `env` names it. With
  // CRM_TEST_SERVERS_ON_PG (the cluster's URL file) in this process's
  // environment (the suites' run on PostgreSQL), a server whose `env` names
  // no DATABASE_URL gets one of a fresh schema in the tests' cluster, kept
  // across restarts.
  explicit ServerProcess(EnvList env = {}, ServerProcessOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server (again) in the same directory with the same
  // environment and port. Returns false (and records a test failure) when it
  // does not come up.
  bool Start();
  // Kills the server (SIGKILL) and reaps it.
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  // Sends a signal without waiting.
  void Signal(int sig);
  // Waits for the process to end by itself: its exit status, or 128 + the
  // signal number; nullopt when it is still running after `wait`.
  std::optional<int> WaitExit(std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
  bool Running();
  pid_t Pid() const { return pid_; }

  uint16_t Port() const { return port_; }
  // The server's working directory (holds ./frontend and ./data).
  const std::filesystem::path& Dir() const { return workDir_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // One request on a fresh connection (see HttpClient::Request).
  HttpResponse Request(std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string_view body = {});
  // A connection of its own, for keep-alive and raw-bytes tests.
  HttpClient Client() const { return HttpClient(port_); }

  // Files relative to Dir(); parent directories are created.
  void WriteFile(const std::filesystem::path& rel, std::string_view content) const;
  std::optional<std::string> ReadFile(const std::filesystem::path& rel) const;

 private:
  bool StartOnce(std::string& why);

  EnvList env_;
  ServerProcessOptions options_;
  bool portGiven_ = false;
  uint16_t port_ = 0;
  testing::TempDir root_{"crm-it"};  // the working directory and the output logs
  std::filesystem::path workDir_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::unique_ptr<PgTestSchema> schema_;
};

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// A multipart/form-data body. Parts without a file name are plain values.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> fileName;
  std::string contentType;  // optional Content-Type of the part
};
struct FormBody {
  std::string contentType;  // "multipart/form-data; boundary=..."
  std::string body;
};
FormBody BuildMultipartForm(const std::vector<FormPart>& parts,
                            std::string boundary = "crmTestBoundary7MA4YWxkTrZu0gW");

}  // namespace crm::test
