#include "storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <memory>
#include <vector>

namespace crm::storage {
namespace {

mode_t ProcessUmask() {
  // The mask can only be read by setting it; do it once, before threads start
  // depending on it, and put it straight back.
  static const mode_t kMask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return kMask;
}

// Touch the mask at load time so that reading it never races file creation.
[[maybe_unused]] const mode_t kInitialUmask = ProcessUmask();

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status MakeDirectories(const std::string& dir) {
  // mkdir -p, one element at a time, so the error names the element that failed.
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    const size_t next = dir.find('/', pos);
    partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
    pos = next == std::string::npos ? dir.size() + 1 : next + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), 0755) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        struct stat st{};
        if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Error{SystemErrorText("mkdir", partial, ENOTDIR)};
      }
      return Error{SystemErrorText("mkdir", partial, err)};
    }
  }
  return {};
}

}  // namespace

bool SavesTryUnnamedTempFiles() {
  static const bool kUnnamed = [] {
    const char* v = std::getenv("CRM_TEST_NAMED_TEMP_FILES");
    return v == nullptr || std::string_view(v) != "1";
  }();
  return kUnnamed;
}

std::string SystemErrorText(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return op + " " + path + ": " + text;
}

Presence ExamineFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Presence::Missing;
  return Presence::Present;
}

namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

Status ReadFileInChunks(const std::string& path, const std::function<Status(std::string_view)>& onChunk) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{SystemErrorText("open", path, errno)};
  std::string buf(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error{SystemErrorText("read", path, err)};
    }
    if (n == 0) break;
    if (Status s = onChunk(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
      ::close(fd);
      return s;
    }
  }
  ::close(fd);
  return {};
}

namespace {

// Writes all of iov; a short write resumes inside the piece it stopped in.
// Gives 0 or the errno of the failure.
int WriteAll(int fd, std::vector<iovec>& iov) {
  size_t first = 0;
  while (first < iov.size()) {
    const int batch = static_cast<int>(std::min<size_t>(iov.size() - first, 1024));
    const ssize_t n = ::writev(fd, iov.data() + first, batch);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_t done = static_cast<size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  iov.clear();
  return 0;
}

// Small pieces are gathered into one buffer before the kernel sees them: a
// data file is thousands of records, each in its own place in memory, and
// the kernel copies one long buffer much faster than thousands of short ones
// from all over the heap. Large pieces go as they are.
int WritePieces(int fd, size_t first, size_t count, const std::function<std::string_view(size_t)>& pieceAt) {
  constexpr size_t kGather = 256 * 1024;
  constexpr size_t kDirect = 64 * 1024;
  thread_local std::unique_ptr<char[]> buffer(new char[kGather]);
  std::vector<iovec> iov;
  size_t used = 0;  // of the buffer, by pieces in iov not yet written
  for (size_t i = first; i < count; ++i) {
    const std::string_view piece = pieceAt(i);
    if (piece.empty()) continue;
    if (piece.size() >= kDirect) {
      iov.push_back({const_cast<char*>(piece.data()), piece.size()});
      continue;
    }
    if (used + piece.size() > kGather) {
      if (const int err = WriteAll(fd, iov); err != 0) return err;
      used = 0;
    }
    char* at = buffer.get() + used;
    std::memcpy(at, piece.data(), piece.size());
    used += piece.size();
    if (!iov.empty() && static_cast<char*>(iov.back().iov_base) + iov.back().iov_len == at) {
      iov.back().iov_len += piece.size();
    } else {
      iov.push_back({at, piece.size()});
    }
  }
  return WriteAll(fd, iov);
}

// Copies the first `bytes` bytes of `from` to where `to` stands, inside the
// kernel. Gives 0 or the errno of the failure.
int CopyStart(int from, int to, uint64_t bytes) {
  loff_t offset = 0;
  while (static_cast<uint64_t>(offset) < bytes) {
    const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, bytes - static_cast<uint64_t>(offset), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // the file ended early
  }
  return 0;
}

// The content: the kept start copied, then the remaining pieces; where the
// copy fails, everything from the pieces. Gives 0 or the errno of the failure.
int WriteContent(int fd, int keptFd, const std::optional<KeptStart>& kept, size_t count,
                 const std::function<std::string_view(size_t)>& piece) {
  if (keptFd >= 0) {
    if (CopyStart(keptFd, fd, kept->bytes) == 0) return WritePieces(fd, kept->pieces, count, piece);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return errno;
  }
  return WritePieces(fd, 0, count, piece);
}

}  // namespace


Result<FileIdentity> WriteFileAtomically(const std::string& path, std::span<const std::string_view> pieces) {
  return WriteFileAtomically(path, pieces.size(), [&](size_t i) { return pieces[i]; });
}

Result<FileIdentity> WriteFileAtomically(const std::string& path, size_t count,
                                         const std::function<std::string_view(size_t)>& piece,
                                         const std::optional<KeptStart>& kept, std::optional<uint32_t> fixedMode) {
  const std::string dir = DirectoryOf(path);
  if (Status s = MakeDirectories(dir); !s) return s.error();

  // New files are the owner's alone: customers' contact details are nobody else's to read.
  mode_t mode = 0600 & ~ProcessUmask();
  struct stat existing{};
  if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  if (fixedMode) mode = static_cast<mode_t>(*fixedMode);

  // The old file, open for its kept start only while it is the file that
  // start was taken from.
  int keptFd = -1;
  if (kept && kept->pieces <= count) {
    keptFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (keptFd >= 0 && (::fstat(keptFd, &st) != 0 || !(IdentityOf(st) == kept->file) ||
                        static_cast<uint64_t>(st.st_size) < kept->bytes)) {
      ::close(keptFd);
      keptFd = -1;
    }
  }
  struct KeptCloser {
    int& fd;
    ~KeptCloser() {
      if (fd >= 0) ::close(fd);
    }
  } keptCloser{keptFd};

  const std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const std::string prefix = dir + "/." + base + ".tmp-";

  // The content goes first into a file without a name (O_TMPFILE): when the
  // process dies while writing it, the kernel drops that file. It gets a name
  // only for the moment between linking it and the rename. Where the file
  // system has no unnamed files (or /proc is missing), a named temporary file
  // is used throughout.
  //
  // Either way the temporary name is one per data file: saves of one file
  // follow one another, so a file already under that name was left by a save
  // that died before its rename, and is replaced. Killed saves therefore
  // leave at most this one file behind, never a pile of them.
  const std::string tmpName = prefix + "new";
  for (int unnamed = SavesTryUnnamedTempFiles() ? 1 : 0; unnamed >= 0; --unnamed) {
    std::string tmpl = tmpName;
    int fd = -1;
    if (unnamed) {
      fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
      if (fd < 0) continue;
    } else {
      for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST && attempt == 0) ::unlink(tmpl.c_str());
      }
      if (fd < 0) return Error{SystemErrorText("open", tmpl, errno)};
    }
    bool named = !unnamed;

    auto fail = [&](const std::string& op, int err) -> Error {
      ::close(fd);
      if (named) ::unlink(tmpl.c_str());
      return Error{SystemErrorText(op, op == "rename" ? path : tmpl, err)};
    };

    if (const int err = WriteContent(fd, keptFd, kept, count, piece); err != 0) return fail("write", err);
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    if (::fsync(fd) != 0) return fail("sync", errno);
    struct stat written{};
    if (::fstat(fd, &written) != 0) return fail("stat", errno);

    if (!named) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      for (int attempt = 0; attempt < 2 && !named; ++attempt) {
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmpl.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named = true;
        } else if (errno == EEXIST && attempt == 0) {
          ::unlink(tmpl.c_str());
        } else {
          break;
        }
      }
      if (!named) {
        ::close(fd);
        continue;
      }
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename", errno);
    if (::close(fd) != 0) return Error{SystemErrorText("close", path, errno)};

    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return IdentityOf(written);
  }
  return Error{SystemErrorText("open", tmpName, EIO)};
}

}  // namespace crm::storage
