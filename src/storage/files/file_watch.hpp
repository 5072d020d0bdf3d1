#pragma once
// Tells whether a file may have changed since the last question, from kernel
// change notifications on the directory that holds it (writes, renames,
// creations, deletions, attribute changes). Exact for changes made through
// the file system and free when nothing happened: one non-blocking read.
#include <string>

namespace crm::storage {

class FileWatch {
 public:
  explicit FileWatch(std::string filePath);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // True when the file may have changed since the previous call, or when no
  // watch is in place (the directory does not exist yet, notifications
  // unavailable, queue overflow): the caller must then read the file again.
  bool Changed();

 private:
  bool EnsureWatch();

  std::string dir_;
  std::string name_;
  int fd_ = -1;
  int wd_ = -1;
};

}  // namespace crm::storage
