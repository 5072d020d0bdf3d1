// The atomic save's temporary file. CTest runs this program twice: as it is,
// and with CRM_TEST_NAMED_TEMP_FILES=1, which sends every save down the
// named-file path that production takes where unnamed files are missing.
#include "storage/file_io.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace crm::storage {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Saves one piece of content.
Result<FileIdentity> Save(const fs::path& path, std::string_view content) {
  return WriteFileAtomically(path.string(), std::span<const std::string_view>(&content, 1));
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(TempFileSwitch, FollowsTheEnvironment) {
  const char* v = ::getenv("CRM_TEST_NAMED_TEMP_FILES");
  EXPECT_EQ(SavesTryUnnamedTempFiles(), v == nullptr || std::string_view(v) != "1");
}

// A save killed before its rename leaves its temporary file; the next save
// takes that name over instead of adding another file, and never writes
// through a link found under it.
TEST(TempFileSwitch, LeftoverOfAKilledSaveIsReplacedAndLinksAreNotFollowed) {
  std::string tmpl = (fs::temp_directory_path() / "crm-file-io-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path target = dir / "data" / "customers.json";
  const fs::path leftover = dir / "data" / ".customers.json.tmp-new";
  const fs::path outside = dir / "outside.txt";
  ASSERT_TRUE(Save(target, "[1]\n").ok());

  std::ofstream(leftover, std::ios::binary) << "half a save";
  ASSERT_TRUE(Save(target, "[2]\n").ok());
  EXPECT_EQ(Read(target), "[2]\n");
  EXPECT_EQ(Names(dir / "data"), std::set<std::string>{"customers.json"});

  std::ofstream(outside, std::ios::binary) << "keep me";
  fs::create_symlink(outside, leftover);
  ASSERT_TRUE(Save(target, "[3]\n").ok());
  EXPECT_EQ(Read(target), "[3]\n");
  EXPECT_EQ(Read(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Names(dir / "data"), std::set<std::string>{"customers.json"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace crm::storage
