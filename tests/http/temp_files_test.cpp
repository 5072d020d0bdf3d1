// The server's temporary files do not outlive it: a spooled upload has no
// name a crash could leave behind, and what a killed server did leave (named
// files of a file system without unnamed ones, an export's folder) is swept
// away by the next start, while the files of servers still running stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "http/support/server_process.hpp"

namespace crm::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A process id that no process has: a child's, once it has been reaped.
pid_t DeadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TempFiles, SpooledUploadsHaveNoNameAndLeftoversAreSweptAtStart) {
  testing::TempDir tmp{"crm-temp-files"};
  const fs::path spool = tmp.Path();
  ServerProcess srv(EnvList{{"JWT_SECRET", "temp-files-test-signing-key-0a9b8c7d6e"},
                            {"ADMIN_PASSWORD", "pw"},
                            {"TMPDIR", spool.string()}});
  auto login = srv.Request("POST", "/api/login", {}, R"({"username":"admin","password":"pw"})");
  ASSERT_EQ(login.status, 200);
  const std::string token(boost::json::parse(login.body).as_object()["token"].as_string());

  // An upload half-way: its first 4 MiB are spooled, the rest never comes.
  HttpClient upload = srv.Client();
  ASSERT_TRUE(upload.SendRaw("POST /api/customers/import HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::to_string(64 << 20) + "\r\n\r\n--b\r\n" + std::string(4 << 20, 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Names(spool).empty()) << "a spooled body has a name: " << *Names(spool).begin();
  srv.Stop();  // SIGKILL
  EXPECT_TRUE(Names(spool).empty());

  // What killed servers leave, beside what others own.
  const std::string dead = std::to_string(DeadPid());
  const std::string alive = std::to_string(::getpid());
  const std::set<std::string> swept = {"crm-body-" + dead + "-a1B2c3", "crm-multipart-" + dead + "-d4E5f6",
                                       "crm-export-" + dead + "-g7H8i9"};
  const std::set<std::string> kept = {"crm-body-" + alive + "-j0K1l2", "crm-export-" + dead, "crm-body-x-m3N4o5",
                                      "crm-notes-" + dead + "-p6Q7r8", "notes.txt"};
  for (const auto& name : swept) std::ofstream(spool / name) << "left";
  fs::remove(spool / ("crm-export-" + dead + "-g7H8i9"));
  fs::create_directories(spool / ("crm-export-" + dead + "-g7H8i9"));
  std::ofstream(spool / ("crm-export-" + dead + "-g7H8i9") / "export.xlsx") << "part";
  for (const auto& name : kept) std::ofstream(spool / name) << "other";

  ASSERT_TRUE(srv.Start());
  EXPECT_EQ(Names(spool), kept);
  EXPECT_NE(srv.Stderr().find("temporary files: 3 left by an earlier run removed"), std::string::npos) << srv.Stderr();
  EXPECT_EQ(srv.Request("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace crm::test
