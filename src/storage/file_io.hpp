#pragma once
// File-system steps of the stores. Errors carry the operating system's text
// naming the path ("open data/customers.json: permission denied").
#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <span>
#include <string>

#include "util/result.hpp"

namespace crm::storage {

enum class Presence { Missing, Present };

// What identifies one version of a file on disk.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanos = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path` now, or nothing when it cannot be examined.
std::optional<FileIdentity> IdentifyFile(const std::string& path);

// Missing when the file does not exist; any other failure to examine it is
// treated as present so that the read that follows reports it.
Presence ExamineFile(const std::string& path);

// Reads the file piece by piece, handing each piece to `onChunk`; stops at the
// first failure, of reading or of `onChunk`.
Status ReadFileInChunks(const std::string& path, const std::function<Status(std::string_view)>& onChunk);

// Replaces the file's content atomically: creates the directory (0755) when
// missing, writes a temporary file beside the target, fsyncs it, gives it the
// mode of the file it replaces (0600 for a new one, less the umask), renames it
// over the target and fsyncs the directory. A crash leaves either the old or
// the new content, never a mix; a failed save leaves the old file untouched
// and removes its temporary file.
// The content is given as consecutive pieces, written without first joining
// them into one buffer. On success gives the identity of the file as written.
Result<FileIdentity> WriteFileAtomically(const std::string& path, std::span<const std::string_view> pieces);

// The same with the pieces handed out one by one: piece(i) for i < count,
// each valid until the write returns. No list of them is built, which for a
// file of many small pieces saves a large allocation on every save.
//
// With `kept`, the new content begins with the start of the file as it is
// now (the kernel copies those bytes over from the old file rather than
// taking them from memory again): a file that grows at its end is written
// at the cost of a copy of one long buffer. That start is used only while
// the file is still `kept->file`; otherwise, or where the file system cannot
// copy, all pieces are written as without it.
struct KeptStart {
  FileIdentity file;  // the file as the save that wrote it left it
  uint64_t bytes = 0;  // its first bytes, which are
  size_t pieces = 0;   // the new content's first pieces
};
//
// With `mode`, the file gets that mode whatever the file it replaces had (for
// files that only the owner may read).
Result<FileIdentity> WriteFileAtomically(const std::string& path, size_t count,
                                         const std::function<std::string_view(size_t)>& piece,
                                         const std::optional<KeptStart>& kept = std::nullopt,
                                         std::optional<uint32_t> mode = std::nullopt);

// Whether saves try an unnamed temporary file (O_TMPFILE) first. They do,
// unless the environment holds CRM_TEST_NAMED_TEMP_FILES=1 (read once): the
// tests set it to run the named-file path on file systems that have unnamed
// files, since production takes that path only where they are missing.
bool SavesTryUnnamedTempFiles();

std::string SystemErrorText(const std::string& op, const std::string& path, int err);

}  // namespace crm::storage
