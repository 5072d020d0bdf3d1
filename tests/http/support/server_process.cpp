/*
 * Runs a server binary as a child of the test process and lets the test talk to it, signal it and
 * read its files. The constructor settles the environment and port, then Start() calls
 * StartOnce(), which forks, execs and polls the port until a connection succeeds. The shared state
 * is pid_: it is positive from the fork until Running(), WaitExit() or Stop() reaps the child, and
 * the reaping call leaves the decoded result in exitStatus_. Output goes to two log files that are
 * read afresh on each call.
 */
#include "http/support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace crm::test {
namespace fs = std::filesystem;

namespace {

const char* const kServerSettings[] = {"PORT", "JWT_SECRET", "ADMIN_USERNAME", "ADMIN_PASSWORD",
                                       "FEISHU_WEBHOOK_URL", "FEISHU_WEBHOOK_SECRET",
                                       "CRM_TEST_REMINDER_PERIOD_MS", "CRM_TEST_REMINDER_LEASE_MS",
                                       "DATABASE_URL", "TRUSTED_PROXIES", "SHUTDOWN_GRACE_SECONDS",
                                       "MAX_CONNECTIONS_PER_CLIENT", "LOGIN_NAME_FAILURES",
                                       // Monitoring.
                                       "METRICS_TOKEN", "ACCESS_LOG"};

bool IsServerSetting(std::string_view entry) {
  for (const char* name : kServerSettings) {
    std::string_view n(name);
    // The '=' check keeps a longer name from matching: "PORT=80" is dropped because entry[4] is
    // '=', while "PORTAL=1" stays. The strict size comparison makes that index valid.
    if (entry.size() > n.size() && entry.substr(0, n.size()) == n && entry[n.size()] == '=') {
      return true;
    }
  }
  return false;
}

// A port that was free on loopback a moment ago.
uint16_t PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The result is 0 when any
  // step fails.
  addr.sin_port = 0;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string DefaultServerBinary() { return CRM_SERVER_PATH; }

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file yields "" here, so nullopt means only that the file could not be opened.
  ss << in.rdbuf();
  return ss.str();
}

ServerProcess::ServerProcess(EnvList env, ServerProcessOptions options)
    : env_(std::move(env)), options_(std::move(options)) {
  workDir_ = fs::path(root_.Path()) / "work";
  stdoutPath_ = root_ / "stdout.log";
  stderrPath_ = root_ / "stderr.log";
  fs::create_directory(workDir_);

  bool databaseGiven = false;
  for (const auto& [name, value] : env_) {
    if (name == "PORT") {
      portGiven_ = true;
      port_ = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
    databaseGiven = databaseGiven || name == "DATABASE_URL";
  }
  // The suites' second run on PostgreSQL: each server its own schema.
  const char* onDatabase = std::getenv("CRM_TEST_SERVERS_ON_PG");
  // An empty variable counts as unset, whereas a DATABASE_URL entry in env_ prevents the schema
  // even if its value is empty.
  if (!databaseGiven && onDatabase != nullptr && *onDatabase != '\0') {
    schema_ = std::make_unique<PgTestSchema>();
    if (!schema_->Ready()) {
      ADD_FAILURE() << "no test database: " << schema_->Why();
      return;
    }
    // Stored in env_ so that every later Start() passes the same URL and finds the same data.
    env_.emplace_back("DATABASE_URL", schema_->Url());
  }
  if (options_.start) Start();
}

ServerProcess::~ServerProcess() {
  // The server has to be gone before its schema is released.
  Stop();
  schema_.reset();
}

bool ServerProcess::Start() {
  // A server that ended by itself still counts as started until it is reaped, so call Running() or
  // WaitExit() before starting it again.
  if (pid_ > 0) return true;
  std::string why;
  // A port picked as free can be taken by someone else before the server
  // binds it; pick again in that case.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first attempt keeps the port of an earlier run, so a restart stays reachable at the same
    // address; only retries pick another.
    if (!portGiven_ && (port_ == 0 || attempt > 0)) port_ = PickFreePort();
    if (StartOnce(why)) return true;
    // The match is on the server's own stderr text, which StartOnce() puts into `why`. With
    // waitReady off there is no such retry, since StartOnce() returns before any bind error is
    // seen.
    if (portGiven_ || why.find("address already in use") == std::string::npos) break;
  }
  ADD_FAILURE() << "server did not start: " << why;
  return false;
}

bool ServerProcess::StartOnce(std::string& why) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!IsServerSetting(*e)) envStrings.emplace_back(*e);
  }
  if (!portGiven_) envStrings.push_back("PORT=" + std::to_string(port_));
  for (const auto& [name, value] : env_) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into envStrings, which must not change from here until execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string binary = options_.binary;
  std::vector<char*> argv{binary.data(), nullptr};
  std::string dir = workDir_.string();

  // O_TRUNC makes the logs cover the latest start only. O_CLOEXEC closes these descriptors at
  // execve, while the dup2 copies on 1 and 2 stay open.
  int outFd = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || errFd < 0 || nullFd < 0) {
    why = std::string("cannot open log files: ") + std::strerror(errno);
    for (int fd : {outFd, errFd, nullFd}) {
      if (fd >= 0) ::close(fd);
    }
    return false;
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server must not outlive a test process that dies early.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; a changed parent id reveals one
    // that died before it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    // A relative binary path is resolved after this step, so from workDir_. A failed chdir or
    // execve shows up as status 127.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  ::close(nullFd);
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  pid_ = pid;
  exitStatus_.reset();
  if (!options_.waitReady) return true;

  auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each connection attempt so that an early exit is reported at once, not after
    // the full timeout.
    if (!Running()) {
      why = "the server exited with status " + std::to_string(exitStatus_.value_or(-1)) +
            "; stderr: " + Stderr();
      pid_ = -1;
      return false;
    }
    // A given PORT that is not a number leaves port_ at 0, which cannot be probed; the loop then
    // ends by exit or timeout.
    if (port_ != 0 && CanConnect(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  why = "no answer on port " + std::to_string(port_) + " in time; stderr: " + Stderr();
  Stop();
  return false;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retries when a signal interrupts the wait. If the child had already ended by itself, its own
  // status is recorded, not 137.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitStatus_ = DecodeWaitStatus(status);
  pid_ = -1;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitStatus_ = DecodeWaitStatus(status);
    // Once reaped, the id may be reused by the system, so it is forgotten before Signal() or
    // Stop() could hit another process.
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Tested before the deadline, so a wait of 0 still polls once. A server that was never started
    // gives nullopt too.
    if (!Running()) return exitStatus_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ServerProcess::Stdout() const { return ReadWholeFile(stdoutPath_).value_or(""); }
std::string ServerProcess::Stderr() const { return ReadWholeFile(stderrPath_).value_or(""); }

HttpResponse ServerProcess::Request(std::string_view method, std::string_view target,
                                    const HeaderList& headers, std::string_view body) {
  HttpClient client(port_);
  return client.Request(method, target, headers, body);
}

void ServerProcess::WriteFile(const fs::path& rel, std::string_view content) const {
  fs::path p = workDir_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) ADD_FAILURE() << "cannot write " << p;
}

std::optional<std::string> ServerProcess::ReadFile(const fs::path& rel) const {
  return ReadWholeFile(workDir_ / rel);
}

// Name "a", content "1" and boundary "b" give "--b", the disposition line, a blank line, "1" and
// the closing "--b--", each ended by CRLF. Names and contents are inserted unescaped, so the
// boundary must not occur in them.
FormBody BuildMultipartForm(const std::vector<FormPart>& parts, std::string boundary) {
  FormBody out;
  out.contentType = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.fileName) out.body += "; filename=\"" + *part.fileName + "\"";
    out.body += "\r\n";
    if (!part.contentType.empty()) out.body += "Content-Type: " + part.contentType + "\r\n";
    out.body += "\r\n";
    out.body += part.content;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace crm::test
