// The database going down and coming back while a client writes: the server
// answers the store-failure replies meanwhile, never dies, logs the outage
// once, serves again by itself, and every write it acknowledged is there
// afterwards. The database is stopped as a crash would stop it, so this test
// runs a cluster of its own rather than the one the other tests share.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// A throwaway cluster (tests/support/pg-cluster.sh) that commits durably, so
// that an acknowledged write survives the crash; removed at the end whatever
// the test's outcome.
class OwnCluster {
 public:
  OwnCluster() {
    std::string pattern = (fs::temp_directory_path() / "crm-restart-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = fs::path(pattern) / "cluster";
    if (!Script("CRM_PG_SETTINGS='-c synchronous_commit=on' ", "start")) return;
    url_ = ReadWholeFile(dir_ / "url").value_or("");
    while (!url_.empty() && url_.back() == '\n') url_.pop_back();
  }
  ~OwnCluster() {
    if (dir_.empty()) return;
    Script("", "stop");
    std::error_code ignored;
    fs::remove_all(dir_.parent_path(), ignored);
  }
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  const std::string& Url() const { return url_; }
  bool Crash() { return Script("", "pause"); }
  bool Restart() { return Script("", "resume"); }

 private:
  bool Script(const std::string& env, const std::string& action) {
    const std::string command = env + "'" CRM_SOURCE_DIR "/tests/support/pg-cluster.sh' " + action + " '" +
                                dir_.string() + "' >/dev/null";
    return std::system(command.c_str()) == 0;
  }

  fs::path dir_;
  std::string url_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits (bounded) for `done`; false when time ran out.
template <class Done>
bool WaitFor(Done done, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

TEST(DatabaseRestart, WritesFailWhileItIsDownResumeByThemselvesAndLoseNothingAcknowledged) {
  OwnCluster cluster;
  ASSERT_FALSE(cluster.Url().empty()) << "the cluster did not start";
  ServerProcess srv({{"JWT_SECRET", "restart-test-signing-key-0b6e2d94c1"},
                     {"ADMIN_PASSWORD", "pw"},
                     {"DATABASE_URL", cluster.Url()}});
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
  ASSERT_EQ(login.status, 200) << login.raw;
  const HeaderList auth = {
      {"Authorization", "Bearer " + std::string(boost::json::parse(login.body).as_object()["token"].as_string())}};

  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::string> unexpected;  // neither 201 nor a one-line store-failure 500
  std::atomic<size_t> acks{0};
  std::atomic<size_t> failures{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      auto r = srv.Request("POST", "/api/customers", auth, R"({"customerName":"r)" + std::to_string(i) + "\"}");
      std::lock_guard lock(mutex);
      if (r.status == 201) {
        acknowledged.push_back(std::string(boost::json::parse(r.body).as_object()["id"].as_string()));
        ++acks;
      } else if (r.status == 500 && Count(r.body, "\n") == 1 &&
                 r.Header("Content-Type").value_or("") == "text/plain; charset=utf-8") {
        ++failures;
        std::this_thread::sleep_for(milliseconds(5));  // a client's pause before trying again
      } else {
        unexpected.push_back(r.raw.empty() ? r.error : r.raw);
      }
    }
  });

  EXPECT_TRUE(WaitFor([&] { return acks >= 30; }, milliseconds(10000)));
  ASSERT_TRUE(cluster.Crash());
  EXPECT_TRUE(WaitFor([&] { return failures >= 5; }, milliseconds(10000)));
  EXPECT_EQ(srv.Request("GET", "/healthz").status, 503);
  EXPECT_EQ(srv.Request("GET", "/api/customers", auth).status, 500);

  ASSERT_TRUE(cluster.Restart());
  const size_t before = acks;
  EXPECT_TRUE(WaitFor([&] { return acks >= before + 30; }, milliseconds(15000))) << "no service after the restart";
  stop = true;
  writer.join();

  EXPECT_TRUE(srv.Running());
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_EQ(srv.Request("GET", "/healthz").body, "ok\n");
  size_t missing = 0;
  for (const auto& id : acknowledged) {
    if (srv.Request("GET", "/api/customers/" + id, auth).status != 200) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged";
  const std::string log = srv.Stderr();
  EXPECT_EQ(Count(log, "database unreachable"), 1u) << log;
  EXPECT_EQ(Count(log, "database reachable again"), 1u) << log;
}

}  // namespace
}  // namespace crm::test
