#pragma once
// The history of the file backend: ./data/history.jsonl, one entry
// (history.hpp) a line, only ever appended to.
//
// How an entry and its change stay together. A change rewrites its data
// file whole and renames it into place (file_io.hpp); the history is
// appended to. The two cannot be one write, so their order decides what a
// crash can leave:
//   1. the entry is appended and fdatasync'ed;
//   2. the data file is saved (temporary file, fsync, rename, fsync of the
//      folder); only then is the change acknowledged;
//   3. a failed save cuts the entry off again (ftruncate, fdatasync).
// One lock covers all three steps for both data files, so at any moment at
// most one entry, the last, may lack its change: a crash between 1 and 2
// leaves exactly that. On start, the last line is checked against the data
// file it names (ChangeShows: the created record is there, the deleted one
// gone, the changed fields hold their new values) and cut off, with one log
// line, when its change is not there. A torn last line (a crash inside 1)
// is cut off the same way. So every acknowledged change has its entry
// (written before the data file), and no entry outlives a change that did
// not happen. The price is one fdatasync of a short append per change, on
// top of the data file's own save, and one more lock held across saves of
// the two data files (they were independent before).
//
// Each change also holds the folder's gate (change_gate.hpp) across its
// entry and its saves, so that a backup copies a state between two changes.
//
// A save that changes several records at once (RecordStore::ApplyBatch)
// appends their entries together, all with the same instant: when the last
// one's change is missing, the entries before it with that instant and
// record type are cut off with it. A bulk action's entries also share their
// batch (history.hpp); its own entry, first, names no change to check, so
// the group is judged by its last entry that does.
//
// When cutting an entry off fails (3), the log refuses every further
// change until the server restarts, so the entry stays the last and the
// start's check still finds it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "storage/history.hpp"

namespace crm::storage {

class HistoryFile final : public HistoryStorage, public ChangeLog {
 public:
  // Whether the records show the entry's change; nullopt when the entry is
  // not about records kept in a data file (nothing to check it against).
  using Reached = std::function<Result<std::optional<bool>>(const HistoryEntry&)>;

  // Reads the history at `path` (a missing file is an empty history),
  // drops a torn last line and a last entry whose change `reached` does
  // not find, each with one log line, and opens the file for appending.
  static Result<std::shared_ptr<HistoryFile>> Open(const std::string& path, const Reached& reached);
  ~HistoryFile() override;
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  Status Record(const std::vector<HistoryEntry>& entries, const std::function<Status()>& save) override;
  Result<HistoryPage> List(const HistoryQuery& query) override;
  Result<std::optional<HistoryEntry>> Find(const std::string& id) override;
  Status RecordAccountChanges(const std::vector<AccountChange>& changes, const std::function<Status()>& save) override;

 private:
  HistoryFile(std::string path, int fd, uint64_t size, std::vector<HistoryEntry> entries);
  Status CutTo(uint64_t size);
  // Record, once the change holds the folder's gate (change_gate.hpp).
  Status RecordInGate(const std::vector<HistoryEntry>& entries, const std::function<Status()>& save);

  const std::string path_;
  int fd_;  // opened at the first entry, which may also make the file
  std::mutex writeMutex_;
  uint64_t size_;       // the file's length as far as its entries are kept
  bool broken_ = false;  // an entry whose save failed could not be cut off
  std::shared_mutex readMutex_;
  std::vector<HistoryEntry> entries_;  // in file order, oldest first
};

inline constexpr char kHistoryFileName[] = "history.jsonl";

// The history beside the data files in `folder`, its last entry checked
// against them.
Result<std::shared_ptr<HistoryFile>> OpenHistoryFile(const std::string& folder);

}  // namespace crm::storage
