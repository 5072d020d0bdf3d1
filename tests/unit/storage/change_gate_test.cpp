// The data folder's gate: a backup's hold keeps every change (its history
// entry and its saves) out until it lets go, and waits for a change under
// way; changes do not wait for one another.
#include "storage/files/change_gate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "storage/files/history_file.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChangeGateTest : public ::testing::Test {
 protected:
  ChangeGateTest() {
    std::string pattern = (fs::temp_directory_path() / "crm-gate-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ChangeGateTest() override { fs::remove_all(dir_); }

  uintmax_t HistoryBytes() const {
    std::error_code ec;
    const auto size = fs::file_size(dir_ + "/" + kHistoryFileName, ec);
    return ec ? 0 : size;
  }

  std::string dir_;
};

TEST_F(ChangeGateTest, ABackupsHoldKeepsChangesOutUntilItLetsGo) {
  auto history = OpenHistoryFile(dir_);
  ASSERT_TRUE(history);
  models::Customer c;
  c.id = "c1";
  c.customerName = "Acme";
  const std::vector<AccountChange> accounts = {{AccountChange::What::Role, "amy", "member", "admin"}};
  struct Case {
    const char* what;
    std::function<Status(const std::function<Status()>&)> change;
  } cases[] = {
      {"a record's change", [&](const auto& save) { return (*history)->Record({CreatedEntry(c)}, save); }},
      {"an account's change", [&](const auto& save) { return (*history)->RecordAccountChanges(accounts, save); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const uintmax_t before = HistoryBytes();
    std::atomic<bool> saved{false};
    std::thread changer;
    {
      auto snapshot = ChangeGate::Enter(dir_, ChangeGate::Hold::Snapshot);
      ASSERT_TRUE(snapshot);
      changer = std::thread([&] {
        EXPECT_TRUE(k.change([&] {
          saved = true;
          return Status();
        }));
      });
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(saved.load()) << "a data file was saved during the backup's hold";
      EXPECT_EQ(HistoryBytes(), before) << "an entry was appended during the backup's hold";
    }
    changer.join();
    EXPECT_TRUE(saved.load());
    EXPECT_GT(HistoryBytes(), before);
  }
}

TEST_F(ChangeGateTest, ABackupWaitsForTheChangeUnderWayAndChangesShareTheGate) {
  std::optional<ChangeGate> change;
  {
    auto held = ChangeGate::Enter(dir_, ChangeGate::Hold::Change);
    ASSERT_TRUE(held);
    change.emplace(std::move(*held));
  }
  // A second change (an account's save and then its entries) is let in at once.
  auto second = ChangeGate::Enter(dir_, ChangeGate::Hold::Change);
  ASSERT_TRUE(second);

  std::atomic<bool> granted{false};
  std::thread backup([&] {
    auto snapshot = ChangeGate::Enter(dir_, ChangeGate::Hold::Snapshot);
    EXPECT_TRUE(snapshot);
    granted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(granted.load());
  change.reset();
  { auto drop = std::move(*second); }
  backup.join();
  EXPECT_TRUE(granted.load());
}

// A change makes the folder it will save into; a backup of a folder that
// is not there is refused rather than made empty.
TEST_F(ChangeGateTest, AChangeMakesAMissingFolderABackupDoesNot) {
  EXPECT_FALSE(ChangeGate::Enter(dir_ + "/data", ChangeGate::Hold::Snapshot));
  EXPECT_FALSE(fs::exists(dir_ + "/data"));
  EXPECT_TRUE(ChangeGate::Enter(dir_ + "/data", ChangeGate::Hold::Change));
  EXPECT_TRUE(fs::is_directory(dir_ + "/data"));
  std::ofstream(dir_ + "/file") << "x";
  auto refused = ChangeGate::Enter(dir_ + "/file", ChangeGate::Hold::Snapshot);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("open " + dir_ + "/file: not a directory"), std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace crm::storage
