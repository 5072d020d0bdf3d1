// A thousand connections that sit idle, half-way through a request or
// without reading their answer must not keep the server from answering a new
// client promptly: the server serves others while they wait (until their
// time-outs, which are far longer than this test), and when idle connections
// use up its descriptors the oldest make room for new clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

constexpr int kIdle = 1000;

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(IdleConnections, ThousandHalfOpenConnectionsDoNotDelayOthers) {
  // Two descriptors a connection on this side (none) and the server's side
  // (one each): raise the soft limit for the client's thousand.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(kIdle + 64)) << "descriptor limit too low for this test";

  ServerProcess srv(EnvList{{"JWT_SECRET", "idle-connections-test-signing-key-e61d"}, {"ADMIN_PASSWORD", "idle-pw"}});
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"idle-pw"})");
  ASSERT_EQ(login.status, 200);
  const std::string token(boost::json::parse(login.body).as_object()["token"].as_string());
  const HeaderList auth = {{"Authorization", "Bearer " + token}};

  // Four kinds of waiting client, in turn: silent after connecting; half a
  // request line; a complete head whose body never comes; a complete request
  // whose answer is never read.
  const std::string kinds[] = {
      "",
      "GET /api/custo",
      "POST /api/customers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
          "\r\nContent-Length: 1000\r\n\r\n{\"customerName\":",
      "GET /api/customers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n",
  };
  std::vector<int> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    int fd = ConnectLoopback(srv.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
    const std::string& bytes = kinds[i % 4];
    if (!bytes.empty()) {
      ASSERT_TRUE(SendAll(fd, bytes)) << "connection " << i;
    }
  }

  // New clients are answered while all of them wait, reads and a write alike.
  std::vector<double> millis;
  for (int i = 0; i < 5; ++i) {
    HttpClient client(srv.Port());
    client.SetTimeout(std::chrono::milliseconds(5000));
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = i == 2 ? client.Request("POST", "/api/customers", auth, R"({"customerName":"while idle"})")
                            : client.Request("GET", "/api/customers", auth);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(r.status, i == 2 ? 201 : 200) << r.error;
  }
  std::sort(millis.begin(), millis.end());
  EXPECT_LT(millis[millis.size() / 2], 1000.0) << "median answer time in ms with " << kIdle << " idle connections";

  // The waiting clients were not dropped to make room: the server still holds
  // every one of them open (a closed one would read as end of stream).
  int dropped = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (i % 4 == 3) continue;  // these got their answer and stay open for more
    char c;
    if (::recv(idle[i], &c, 1, MSG_DONTWAIT) == 0) ++dropped;
  }
  EXPECT_EQ(dropped, 0);

  // The half-sent create is completed by nobody: closing them all changes no data.
  for (int fd : idle) ::close(fd);
  HttpResponse list = srv.Request("GET", "/api/customers", auth);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(boost::json::parse(list.body).as_object()["total"].to_number<int64_t>(), 1);
  EXPECT_TRUE(srv.Running());
}

TEST(IdleConnections, IdleConnectionsBeyondTheDescriptorLimitDoNotLockOthersOut) {
  constexpr int kLimit = 512;
  constexpr int kMany = 600;
  ServerProcess srv(EnvList{{"JWT_SECRET", "idle-connections-cap-signing-key-0123456789"}, {"ADMIN_PASSWORD", "idle-pw"}});
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"idle-pw"})");
  ASSERT_EQ(login.status, 200);
  const std::string token(boost::json::parse(login.body).as_object()["token"].as_string());
  // The server's own descriptor limit, lowered while it runs.
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(srv.Pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // More connections than the server has descriptors; they send nothing.
  std::vector<int> idle;
  for (int i = 0; i < kMany; ++i) {
    int fd = ConnectLoopback(srv.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::vector<double> millis;
  for (int i = 0; i < 5; ++i) {
    HttpClient client(srv.Port());
    client.SetTimeout(std::chrono::milliseconds(5000));
    const auto start = std::chrono::steady_clock::now();
    HttpResponse r = i == 2 ? client.Request("POST", "/api/customers", {{"Authorization", "Bearer " + token}},
                                             R"({"customerName":"past the limit"})")
                            : client.Request("GET", "/api/customers", {{"Authorization", "Bearer " + token}});
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(r.status, i == 2 ? 201 : 200) << r.error;
  }
  std::sort(millis.begin(), millis.end());
  EXPECT_LT(millis[millis.size() / 2], 1000.0) << "median answer time in ms";

  // Room was made from the oldest idle connections, not from the newest.
  char c;
  const timeval wait{2, 0};
  ::setsockopt(idle.front(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_EQ(::recv(idle.front(), &c, 1, 0), 0) << "the oldest idle connection is still open";
  EXPECT_EQ(::recv(idle.back(), &c, 1, MSG_DONTWAIT), -1) << "the newest idle connection was closed";
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(srv.Running());
}

TEST(IdleConnections, TricklingAnonymousBodiesDoNotLockOthersOut) {
  constexpr int kLimit = 512;
  constexpr int kMany = 600;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ASSERT_GE(rl.rlim_cur, static_cast<rlim_t>(kMany + 64)) << "descriptor limit too low for this test";
  ServerProcess srv(
      EnvList{{"JWT_SECRET", "idle-connections-trickle-signing-key-0123456789"}, {"ADMIN_PASSWORD", "idle-pw"}});
  const rlimit low{kLimit, kLimit};
  ASSERT_EQ(::prlimit(srv.Pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // More logins than the server has descriptors, each body a byte now and
  // then: every one keeps within the wait for more body, none is idle.
  const std::string head = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 1000\r\n\r\n{";
  std::vector<int> trickling;
  for (int i = 0; i < kMany; ++i) {
    int fd = ConnectLoopback(srv.Port());
    ASSERT_GE(fd, 0) << "connection " << i;
    trickling.push_back(fd);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  int answered = 0;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    HttpClient client(srv.Port());
    client.SetTimeout(std::chrono::milliseconds(5000));
    HttpResponse r = client.Request("GET", "/healthz");
    EXPECT_EQ(r.status, 200) << "round " << round << ": " << r.error;
    answered += r.status == 200;
    for (int fd : trickling) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  EXPECT_EQ(answered, 3);
  for (int fd : trickling) ::close(fd);
  EXPECT_TRUE(srv.Running());
}

}  // namespace
}  // namespace crm::test
