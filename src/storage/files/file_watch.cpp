/*
 * Turns inotify events on a file's directory into one yes-or-no answer. The constructor splits the
 * path and opens the queue; each question places the watch if needed, then drains the queue. Doubt
 * counts as changed.
 */
#include "storage/files/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crm::storage {
namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                           IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileWatch::FileWatch(std::string filePath) {
  const auto slash = filePath.find_last_of('/');
  // A watch on the file itself would stay with the old inode after a rename into place, so its
  // directory is watched: "data/a.json" gives "data", "/a.json" gives "/".
  dir_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : filePath.substr(0, slash));
  name_ = slash == std::string::npos ? filePath : filePath.substr(slash + 1);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::EnsureWatch() {
  if (fd_ < 0) return false;
  if (wd_ >= 0) return true;
  // A failure leaves -1 here, so the next call tries again.
  wd_ = ::inotify_add_watch(fd_, dir_.c_str(), kMask);
  return false;  // a fresh watch says nothing about what happened before it
}

bool FileWatch::Changed() {
  if (!EnsureWatch()) return true;
  bool changed = false;
  alignas(inotify_event) char buf[16384];
  // Read until EAGAIN, or leftovers would make the next call report old changes.
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return true;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        changed = true;
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          // The directory itself went away or moved: watch it afresh next time.
          if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
          // The removal queues an IN_IGNORED, which this loop drains before a new watch is placed.
          wd_ = -1;
        }
        continue;
      }
      if (ev->len > 0 && std::strcmp(ev->name, name_.c_str()) == 0) changed = true;
    }
  }
  return changed;
}

}  // namespace crm::storage
