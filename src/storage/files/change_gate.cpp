#include "storage/files/change_gate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "storage/file_io.hpp"

namespace crm::storage {

Result<ChangeGate> ChangeGate::Enter(const std::string& folder, Hold hold) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && hold == Hold::Change) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Error{SystemErrorText("open", folder, errno)};
  // Each hold opens the folder anew: flock belongs to the open file, so two
  // holds of one process (an account change's save and its entries) never
  // release each other's.
  const int operation = hold == Hold::Change ? LOCK_SH : LOCK_EX;
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return Error{SystemErrorText("lock", folder, err)};
  }
  return ChangeGate(fd);
}

ChangeGate::~ChangeGate() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace crm::storage
