/*
 * Tests the zip reader on packages built in memory and then damaged byte by byte. Put and Get edit
 * the little-endian fields of the end records, so a package can claim entry counts or directory
 * sizes it does not have. The tests follow the order in which a package is judged: its end records
 * on opening, then the sizes of its entries, then what each read really inflates. Refusals are
 * matched by a word of their message, which shows that the intended rule was the one that fired.
 */
#include "formats/zip_archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "unit/formats/package_builder.hpp"

namespace crm::formats {
namespace {

using testing::BuildZip;
using testing::Entry;

constexpr uint64_t kMiB = 1024 * 1024;

// Overwrites width bytes in place, lowest byte first, so the field must already lie within the
// string. Put(record, 0, 0x06064b50, 4) writes 50 4B 06 06, which is "PK" followed by 6 and 6.
void Put(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}
uint64_t Get(const std::string& bytes, size_t at, size_t width) {
  uint64_t v = 0;
  // Runs from the last byte to the first because the highest byte of a little-endian field comes
  // last; the cast keeps bytes above 0x7F from being sign-extended.
  for (size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A package without a comment ends with its 22-byte end record.
size_t EndRecordOf(const std::string& zip) { return zip.size() - 22; }

// The same package with zip64 end records in front of the plain one,
// claiming `entries` entries.
std::string WithZip64EndRecords(const std::string& zip, uint64_t entries) {
  const size_t end = EndRecordOf(zip);
  // In the end record the directory's size is at offset 12 and its position at 16. The position
  // stays true in the result, since the new records go in behind the directory.
  const uint64_t dirSize = Get(zip, end + 12, 4), dirAt = Get(zip, end + 16, 4);
  std::string out = zip.substr(0, end);
  const size_t recordAt = out.size();
  std::string record(56, '\0');
  Put(record, 0, 0x06064b50, 4);
  // The record's size field leaves out the signature and the size field itself: 56 - 12 = 44.
  Put(record, 4, 44, 8);
  Put(record, 12, 45, 2);
  Put(record, 14, 45, 2);
  Put(record, 24, entries, 8);
  Put(record, 32, entries, 8);
  Put(record, 40, dirSize, 8);
  Put(record, 48, dirAt, 8);
  std::string locator(20, '\0');
  Put(locator, 0, 0x07064b50, 4);
  // The locator gives the position of the zip64 record, which starts where the plain end record
  // used to.
  Put(locator, 8, recordAt, 8);
  Put(locator, 16, 1, 4);
  std::string plain = zip.substr(end);
  // 0xFFFF in both 16-bit entry counts is the zip format's sign that the real count is in the
  // zip64 record.
  Put(plain, 8, 0xFFFF, 2);
  Put(plain, 10, 0xFFFF, 2);
  return out + record + locator + plain;
}

// Later tests rely on these contents: "first entry" is 11 bytes long, and b.txt holds 5,000.
std::vector<Entry> TwoEntries() { return {{"a.txt", "first entry"}, {"b.txt", std::string(5000, 'b')}}; }

// Each entry gives its name, inflated size and stored size. The ratio rule spares small entries:
// 100 KiB from 10 bytes is 10240:1 and passes, while 2000 KiB from 2 KiB is exactly 1000:1 and one
// byte more is refused. The inflated sizes may total 512 MiB, and 1,001 entries are too many even
// when empty.
TEST(ZipLimits, Rules) {
  struct Case {
    const char* name;
    std::vector<ZipEntryInfo> entries;
    bool ok;
  } cases[] = {
      {"ordinary", {{"a", 500 * 1024, 50 * 1024}, {"b", 10, 10}}, true},
      {"small entries may compress well", {{"a", 100 * 1024, 10}}, true},
      {"a sheet of repetitive text, 57 MB at 121:1", {{"s", 57'000'000, 57'000'000 / 121}}, true},
      {"ratio exactly 1000", {{"a", 2000 * 1024, 2 * 1024}}, true},
      {"ratio above 1000", {{"a", 2000 * 1024 + 1, 2 * 1024}}, false},
      {"stored size zero", {{"a", 200 * 1024, 0}}, false},
      {"total at the limit", {{"a", 256 * kMiB, 8 * kMiB}, {"b", 256 * kMiB, 8 * kMiB}}, true},
      {"total beyond", {{"a", 256 * kMiB, 8 * kMiB}, {"b", 256 * kMiB + 1, 8 * kMiB}}, false},
      {"one huge entry", {{"a", UINT64_MAX, UINT64_MAX}}, false},
      {"many entries", std::vector<ZipEntryInfo>(1001, ZipEntryInfo{"e", 0, 0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckZipLimits(c.entries).ok(), c.ok) << c.name;
  }
}

// The end records are judged before libzip reads the directory they describe:
// the refusal names the reader's own rule, not libzip's complaint about a
// directory that is not there.
TEST(ZipArchive, EndRecordsAreCheckedBeforeTheDirectoryIsRead) {
  const std::string zip = BuildZip(TwoEntries());
  ASSERT_TRUE(ZipArchive::Open(zip).ok());
  // The unpatched package and a truthful zip64 one must open first, so that the refusals below can
  // only come from the false claims.
  ASSERT_TRUE(ZipArchive::Open(WithZip64EndRecords(zip, 2)).ok()) << "true zip64 records open";

  std::string many = zip;
  Put(many, EndRecordOf(many) + 10, 40000, 2);
  std::string bigDirectory = zip;
  Put(bigDirectory, EndRecordOf(bigDirectory) + 12, 2 * kMiB, 4);
  std::string withEndRecordsInComment = zip;
  const std::string fakeEnd = std::string("PK\5\6", 4) + std::string(18, '\0');
  std::string comment;
  for (int i = 0; i < 5; ++i) comment += fakeEnd;
  // Offset 20 holds the comment's length, here 5 * 22 = 110 bytes. The position is taken from the
  // untouched zip because EndRecordOf only holds for a package without a comment.
  Put(withEndRecordsInComment, EndRecordOf(zip) + 20, comment.size(), 2);
  withEndRecordsInComment += comment;

  struct Case {
    const char* name;
    std::string bytes;
    const char* rule;
  } cases[] = {
      {"40,000 entries claimed", many, "entries"},
      {"a 2 MiB directory claimed", bigDirectory, "directory"},
      {"5 million entries in a zip64 record", WithZip64EndRecords(zip, 5'000'000), "entries"},
      {"end records hidden in the comment", withEndRecordsInComment, "end records"},
  };
  for (const auto& c : cases) {
    auto archive = ZipArchive::Open(c.bytes);
    ASSERT_FALSE(archive.ok()) << c.name;
    EXPECT_NE(archive.error().message.find(c.rule), std::string::npos) << c.name << ": " << archive.error().message;
  }
}

// An entry that inflates past its declared size stops there: the sink never
// sees more than was declared, whatever the entry really holds (libzip's own
// check of the size comes only after everything is inflated).
TEST(ZipArchive, ReadStopsAtTheDeclaredSize) {
  std::string zip = BuildZip({{"big.xml", std::string(5u << 20, 'x')}, {"short.xml", std::string(100, 'y')}});
  testing::PatchDeclaredSize(zip, "big.xml", 2048);
  testing::PatchDeclaredSize(zip, "short.xml", 200);
  auto archive = ZipArchive::Open(zip);
  // Opening succeeds although both declared sizes are false; the mismatch shows only when the data
  // is inflated.
  ASSERT_TRUE(archive.ok()) << archive.error().message;

  uint64_t handed = 0;
  // The sink accepts every piece, so the failure has to come from the reader.
  Status s = archive->Read("big.xml", [&](std::string_view piece) -> Status {
    handed += piece.size();
    return {};
  });
  EXPECT_FALSE(s.ok());
  EXPECT_LE(handed, 2048u);
  EXPECT_NE(s.error().message.find("beyond its declared size"), std::string::npos) << s.error().message;

  // The archive stays usable after the failed read, and an entry that ends too early (100 bytes of
  // a declared 200) is refused as well.
  auto shortEntry = archive->ReadAll("short.xml");
  ASSERT_FALSE(shortEntry.ok());
  EXPECT_NE(shortEntry.error().message.find("shorter than declared"), std::string::npos);
}

// The inflate budget is the package's: reading one entry again spends it
// again, and the read that would pass it fails before inflating a byte.
TEST(ZipArchive, EveryReadCountsAgainstThePackagesBudget) {
  ZipLimits limits;
  // 700 KiB is 716,800 bytes. Two reads of 300 KiB use 600, and a third would bring the total to
  // 900.
  limits.maxTotalSize = 700u << 10;
  auto archive = ZipArchive::Open(BuildZip({{"part.xml", std::string(300u << 10, 'p'), true}}), limits);
  ASSERT_TRUE(archive.ok()) << archive.error().message;
  for (int i = 0; i < 2; ++i) {
    auto again = archive->ReadAll("part.xml");
    ASSERT_TRUE(again.ok()) << i << ": " << again.error().message;
    EXPECT_EQ(again->size(), 300u << 10);
  }
  uint64_t handed = 0;
  Status third = archive->Read("part.xml", [&](std::string_view piece) -> Status {
    handed += piece.size();
    return {};
  });
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(handed, 0u);
  EXPECT_NE(third.error().message.find("would inflate beyond 716800 bytes"), std::string::npos)
      << third.error().message;
}

// The same package read from a copy, in place, and from a stretch of a larger file.
TEST(ZipArchive, OpensInMemoryInPlaceOrWithinAFile) {
  const std::string zip = BuildZip(TwoEntries());
  const std::string prefix(1000, 'P'), suffix = "trailing bytes that are not part of the package";
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("crm-zip-test-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, so the file is written out and
  // closed before OpenFile reads it.
  std::ofstream(path, std::ios::binary) << prefix << zip << suffix;

  std::vector<Result<ZipArchive>> opened;
  opened.push_back(ZipArchive::Open(zip));
  // The view reads the string in place, so zip has to outlive the archives in opened.
  opened.push_back(ZipArchive::OpenView(zip));
  opened.push_back(ZipArchive::OpenFile(path.string(), prefix.size(), zip.size()));
  for (auto& archive : opened) {
    ASSERT_TRUE(archive.ok()) << archive.error().message;
    EXPECT_EQ(archive->Entries().size(), 2u);
    // Entry names match without regard to case, and the next lookup shows that a leading slash is
    // ignored.
    EXPECT_EQ(*archive->ReadAll("B.TXT"), std::string(5000, 'b'));
    EXPECT_EQ(archive->SizeOf("/a.txt"), 11u);
  }
  // This stretch begins with the 1,000 filler bytes and stops 1,000 bytes short of the package's
  // end, so the end record lies outside it.
  EXPECT_FALSE(ZipArchive::OpenFile(path.string(), 0, zip.size()).ok()) << "the wrong stretch is no package";
  // A length of zero is refused; it does not mean "up to the end of the file".
  EXPECT_FALSE(ZipArchive::OpenFile(path.string(), prefix.size(), 0).ok());
  EXPECT_FALSE(ZipArchive::OpenFile((path.string() + "-missing"), 0, zip.size()).ok());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace crm::formats
