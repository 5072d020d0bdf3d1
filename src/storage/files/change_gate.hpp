#pragma once
// The data folder's gate between changes and backups. Every change holds it
// shared (flock on the folder itself) from its history entry to the last
// data file it saves; a backup holds it exclusively for the moment it takes
// to open the files it copies. Opened descriptors keep the version of each
// file they found (saves replace files by renaming, history appends only
// grow), so the files a backup then copies at leisure are one state between
// two changes, whatever the server does meanwhile. The lock is the kernel's
// and lives on the folder, not in a file: the folder holds no extra file,
// and a process that dies releases its hold.
#include <string>

#include "util/result.hpp"

namespace crm::storage {

class ChangeGate {
 public:
  // Shared for a change, exclusive for a backup. Blocks until granted. For
  // a change, a folder that does not exist yet is made first (the change
  // would make it); a backup of a missing folder fails.
  enum class Hold { Change, Snapshot };
  static Result<ChangeGate> Enter(const std::string& folder, Hold hold);

  ChangeGate(ChangeGate&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ChangeGate& operator=(ChangeGate&&) = delete;
  ChangeGate(const ChangeGate&) = delete;
  ChangeGate& operator=(const ChangeGate&) = delete;
  ~ChangeGate();  // lets go

 private:
  explicit ChangeGate(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace crm::storage
