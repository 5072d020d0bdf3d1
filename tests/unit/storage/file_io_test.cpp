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
#include <vector>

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

// The file holds the pieces end to end, whatever their sizes: many small
// ones that fill the save's gathering buffer several times over, pieces of
// exactly its size, large ones written as they are between small ones, and
// empty ones.
TEST(AtomicSave, WritesThePiecesEndToEnd) {
  std::string tmpl = (fs::temp_directory_path() / "crm-file-io-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path target = dir / "customers.json";
  auto text = [](size_t size, char seed) {
    std::string s(size, ' ');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return s;
  };
  const struct {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"none", {}},
      {"one empty", {0}},
      {"thousands of small", std::vector<size_t>(5000, 97)},
      {"a buffer's worth and one byte", {256 * 1024, 1, 256 * 1024 - 1, 2}},
      {"large between small", {10, 64 * 1024, 3, 0, 1 << 20, 64 * 1024 - 1, 5, 300 * 1024}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < c.sizes.size(); ++i) pieces.push_back(text(c.sizes[i], static_cast<char>(i)));
    std::string whole;
    for (const auto& p : pieces) whole += p;
    auto written =
        WriteFileAtomically(target.string(), pieces.size(), [&](size_t i) { return std::string_view(pieces[i]); });
    ASSERT_TRUE(written) << c.name;
    EXPECT_EQ(written->size, static_cast<int64_t>(whole.size())) << c.name;
    EXPECT_TRUE(Read(target) == whole) << c.name;
  }
  fs::remove_all(dir);
}

// A kept start comes from the old file while it is the file it was taken
// from, and from the pieces once anything else stands there.
TEST(AtomicSave, KeepsTheStartOfTheFileOnlyWhileItIsTheSameFile) {
  std::string tmpl = (fs::temp_directory_path() / "crm-file-io-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string target = (dir / "customers.json").string();
  auto first = Save(target, "[\n  old\n]");
  ASSERT_TRUE(first);
  // The pieces that stand for the kept start differ from the file's bytes
  // here, so the result shows which of the two was used.
  const std::vector<std::string> pieces = {"[\n", "  OLD", ",\n", "  new", "\n]"};
  auto piece = [&](size_t i) { return std::string_view(pieces[i]); };
  const KeptStart kept{*first, 7, 2};

  auto second = WriteFileAtomically(target, pieces.size(), piece, kept);
  ASSERT_TRUE(second);
  EXPECT_EQ(Read(target), "[\n  old,\n  new\n]");

  // The identity of the first file no longer matches: all from the pieces.
  auto third = WriteFileAtomically(target, pieces.size(), piece, kept);
  ASSERT_TRUE(third);
  EXPECT_EQ(Read(target), "[\n  OLD,\n  new\n]");
  // A file shorter than the start: all from the pieces too.
  const KeptStart tooLong{*third, 4096, 2};
  ASSERT_TRUE(WriteFileAtomically(target, pieces.size(), piece, tooLong));
  EXPECT_EQ(Read(target), "[\n  OLD,\n  new\n]");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace crm::storage
