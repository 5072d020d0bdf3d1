/*
 * Copies the data folder's files into a backup folder and later checks such a folder against its
 * manifest. BackUpDataFolder opens the files under the change gate, then, with the gate released,
 * copies and hashes each one, decodes the copy to count its records, renames it into place and
 * writes the manifest last. VerifyBackup goes the other way: it reads the manifest, then hashes
 * and decodes each file it names and compares the results. Both directions share CountRecords and
 * the list of known names, so a copy is accepted and verified by the same reading code.
 */
#include "storage/files/backup.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "storage/data_file.hpp"
#include "storage/file_io.hpp"
#include "storage/files/change_gate.hpp"
#include "storage/files/history_file.hpp"
#include "storage/history.hpp"
#include "storage/users_file.hpp"
#include "util/time.hpp"

namespace crm::storage {
namespace {

// What a backup copies, in the manifest's order.
std::vector<std::string> BackedUpNames() {
  // The order matters beyond the manifest: CountRecords picks the decoder for customers by
  // position 0 and for follow-ups by position 1.
  return {std::string(RecordTraits<models::Customer>::kKind) + ".json",
          std::string(RecordTraits<models::FollowUp>::kKind) + ".json", kUsersFileName, kHistoryFileName};
}

// A running SHA-256 over bytes added in pieces, so a file is hashed without being held in memory
// whole. Hex finishes the digest, so it is called once, after the last Add.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      // The high four bits come first, then the low four: the byte 0xAF gives "af", and 0x05 gives
      // "05" with its leading zero.
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 15];
    }
    return hex;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The history's entries: every line one entry, the last one ended too.
Result<uint64_t> CountHistoryEntries(const std::string& path) {
  uint64_t entries = 0;
  uint64_t line = 0;
  std::string pending;
  Status read = ReadFileInChunks(path, [&](std::string_view chunk) -> Status {
    pending.append(chunk);
    size_t at = 0;
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', at)) {
      ++line;
      if (auto entry = ReadHistoryEntry(std::string_view(pending).substr(at, end - at)); !entry) {
        return Error{"line " + std::to_string(line) + " is no history entry: " + entry.error().message};
      }
      ++entries;
      at = end + 1;
    }
    // Dropped once per piece rather than once per line, so the remaining text is moved only once
    // however many lines the piece held.
    pending.erase(0, at);
    return {};
  });
  if (!read) return read.error();
  // Text after the last newline is an entry cut short, so the file is refused instead of being
  // counted without it. An empty file passes with 0 entries.
  if (!pending.empty()) return Error{"its last line has no end"};
  return entries;
}

// How many records the file of that name holds; fails when it does not decode.
Result<uint64_t> CountRecords(const std::string& name, const std::string& path) {
  // The record files are decoded one record at a time and only counted; the accounts are read as a
  // whole and their number taken. In each case a decoding failure is returned in place of a count.
  uint64_t records = 0;
  Status read;
  if (name == BackedUpNames()[0]) {
    read = ReadDataFile<models::Customer>(path, [&](models::Customer&&) { ++records; });
  } else if (name == BackedUpNames()[1]) {
    read = ReadDataFile<models::FollowUp>(path, [&](models::FollowUp&&) { ++records; });
  } else if (name == kUsersFileName) {
    auto users = ReadUsersFile(path);
    if (!users) return users.error();
    records = users->size();
  } else if (name == kHistoryFileName) {
    return CountHistoryEntries(path);
  } else {
    return Error{"no file a backup holds"};
  }
  if (!read) return read.error();
  return records;
}

// Fsyncs the directory itself: fsync on a file makes its content durable, but not necessarily the
// directory entry that a rename has just changed.
Status SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{SystemErrorText("open", folder, errno)};
  const int rc = ::fsync(fd);
  // Kept before the close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error{SystemErrorText("sync", folder, err)};
  return {};
}

// A file opened under the gate, with the size and mode it had then. `name` is the path within the
// data folder, not the bare file name, and the descriptor is closed by the Closer in
// BackUpDataFolder.
struct OpenedFile {
  std::string name;
  int fd = -1;
  uint64_t bytes = 0;  // what belongs to the state the gate saw
  mode_t mode = 0600;
};

// Copies `from.bytes` bytes of the opened file into `path`, hashing them, and fsyncs the copy.
Result<std::string> CopyOpened(const OpenedFile& from, const std::string& path) {
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, from.mode);
  if (out < 0) return Error{SystemErrorText("open", path, errno)};
  // Abandons the copy: closes and removes it, so that no half-written file stays behind. The error
  // number comes in as an argument, read before these calls can change errno.
  auto fail = [&](const std::string& op, const std::string& at, int err) -> Error {
    ::close(out);
    ::unlink(path.c_str());
    return Error{SystemErrorText(op, at, err)};
  };
  // The mode given to open is reduced by the umask and ignored when the file already exists, such
  // as a partial copy left by an earlier run; this sets it exactly.
  if (::fchmod(out, from.mode) != 0) return fail("chmod", path, errno);
  Sha256 hash;
  std::string buffer(256 * 1024, '\0');
  uint64_t copied = 0;
  // Stops at the size seen under the gate, so history entries appended since then stay out of the
  // copy. For 614400 bytes, the reads ask for 262144, 262144 and then 90112 bytes, if none comes
  // back short.
  while (copied < from.bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), from.bytes - copied));
    const ssize_t n = ::pread(from.fd, buffer.data(), want, static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", from.name, errno);
    if (n == 0) return fail("read", from.name, EIO);  // shorter than when it was opened
    // A write may take fewer bytes than offered, so the rest is offered again until the whole
    // piece is out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", path, errno);
      done += w;
    }
    hash.Add(std::string_view(buffer.data(), static_cast<size_t>(n)));
    copied += static_cast<uint64_t>(n);
  }
  // The content must be on disk before the caller renames the copy to its final name; otherwise a
  // crash could leave that name on incomplete data.
  if (::fsync(out) != 0) return fail("sync", path, errno);
  if (::close(out) != 0) return Error{SystemErrorText("close", path, errno)};
  return hash.Hex();
}

Result<std::string> HashFile(const std::string& path) {
  Sha256 hash;
  Status read = ReadFileInChunks(path, [&](std::string_view chunk) -> Status {
    hash.Add(chunk);
    return {};
  });
  if (!read) return read.error();
  return hash.Hex();
}

// The keys written here are the ones ReadManifest requires, so the two change together.
std::string ManifestJson(const BackupManifest& manifest) {
  boost::json::array files;
  for (const BackupFile& f : manifest.files) {
    files.push_back(boost::json::object{
        {"name", f.name}, {"bytes", f.bytes}, {"sha256", f.sha256}, {"records", f.records}});
  }
  boost::json::object root{{"createdAt", manifest.createdAt}, {"files", std::move(files)}};
  return boost::json::serialize(root) + "\n";
}

Result<BackupManifest> ReadManifest(const std::string& path) {
  std::string text;
  Status read = ReadFileInChunks(path, [&](std::string_view chunk) -> Status {
    text.append(chunk);
    return {};
  });
  if (!read) return read.error();
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(text, ec);
  if (ec) return Error{path + ": no JSON: " + ec.message()};
  const auto* object = root.if_object();
  const auto* createdAt = object ? object->if_contains("createdAt") : nullptr;
  const auto* files = object ? object->if_contains("files") : nullptr;
  if (!createdAt || !createdAt->is_string() || !files || !files->is_array()) {
    return Error{path + ": not a backup's manifest (createdAt and files are needed)"};
  }
  BackupManifest manifest;
  manifest.createdAt = std::string(createdAt->get_string());
  for (const auto& item : files->get_array()) {
    const auto* f = item.if_object();
    const auto* name = f ? f->if_contains("name") : nullptr;
    const auto* bytes = f ? f->if_contains("bytes") : nullptr;
    const auto* sha = f ? f->if_contains("sha256") : nullptr;
    const auto* records = f ? f->if_contains("records") : nullptr;
    // The parser stores a non-negative integer as signed when it fits and as unsigned only above
    // that range, so both kinds are accepted. 1234 arrives as int64; -1, 1.5 and a missing key
    // give nothing.
    auto count = [](const boost::json::value* v) -> std::optional<uint64_t> {
      if (v && v->is_uint64()) return v->get_uint64();
      if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
      return std::nullopt;
    };
    if (!name || !name->is_string() || !count(bytes) || !sha || !sha->is_string() || !count(records)) {
      return Error{path + ": a file's entry lacks name, bytes, sha256 or records"};
    }
    manifest.files.push_back(
        {std::string(name->get_string()), *count(bytes), std::string(sha->get_string()), *count(records)});
  }
  return manifest;
}

}  // namespace

Result<BackupManifest> BackUpDataFolder(const std::string& folder, const std::string& target) {
  // Run in the wrong folder, a backup of nothing would look like a good one.
  if (ExamineFile(folder) == Presence::Missing) {
    return Error{folder + " does not exist: run the backup in the folder that holds the server's data/"};
  }
  const std::string manifestPath = target + "/" + kBackupManifestName;
  // ExamineFile also answers Present when the path cannot be examined, so a doubtful target is
  // refused too, and an existing manifest is never replaced.
  if (ExamineFile(manifestPath) == Presence::Present) {
    return Error{target + " already holds a backup; give an empty or new folder"};
  }
  std::error_code made;
  // A folder that already exists is no error here, and the mode set below applies to it as well.
  std::filesystem::create_directories(target, made);
  if (made) return Error{SystemErrorText("mkdir", target, made.value())};
  ::chmod(target.c_str(), 0700);

  BackupManifest manifest;
  std::vector<OpenedFile> opened;
  // Closes the descriptors on every way out, early errors included. It refers to the vector, so
  // files added later are covered, and being declared after `opened` it is destroyed before it.
  struct Closer {
    std::vector<OpenedFile>& files;
    ~Closer() {
      for (auto& f : files) ::close(f.fd);
    }
  } closer{opened};
  {
    // Only opening happens under the gate: a change waits for four opens
    // and four stats, never for the copy.
    auto gate = ChangeGate::Enter(folder, ChangeGate::Hold::Snapshot);
    if (!gate) return gate.error();
    // Taken while the gate is held, so the time belongs to the state being copied and not to the
    // end of the copying.
    manifest.createdAt = FormatRFC3339(Timestamp::Now());
    for (const std::string& name : BackedUpNames()) {
      const std::string path = folder + "/" + name;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
      if (fd < 0) return Error{SystemErrorText("open", path, errno)};
      struct stat st{};
      if (::fstat(fd, &st) != 0) {
        // This descriptor is not in `opened` yet, so the Closer would not close it.
        const int err = errno;
        ::close(fd);
        return Error{SystemErrorText("stat", path, err)};
      }
      // The size is recorded under the gate and limits the later copy; of the mode, only the
      // permission bits are kept.
      opened.push_back({path, fd, static_cast<uint64_t>(st.st_size), static_cast<mode_t>(st.st_mode & 0777)});
    }
  }

  for (const OpenedFile& file : opened) {
    // Strips the folder and its slash: with folder "data", "data/users.x" loses 5 characters and
    // leaves "users.x".
    const std::string name = file.name.substr(folder.size() + 1);
    // The partial copy lies in the target folder itself, so the rename stays within one file
    // system, and a final name appears only once its copy has decoded.
    const std::string partial = target + "/." + name + ".partial";
    auto sha = CopyOpened(file, partial);
    if (!sha) return sha.error();
    auto records = CountRecords(name, partial);
    if (!records) return Error{file.name + " as copied does not read: " + records.error().message};
    const std::string finalPath = target + "/" + name;
    if (::rename(partial.c_str(), finalPath.c_str()) != 0) return Error{SystemErrorText("rename", finalPath, errno)};
    manifest.files.push_back({name, file.bytes, *sha, *records});
  }
  // The renames are made durable before the manifest exists, so after a crash a manifest does not
  // stand beside names that were never recorded.
  if (Status synced = SyncFolder(target); !synced) return synced.error();
  const std::string text = ManifestJson(manifest);
  const std::string_view pieces[] = {text};
  if (auto written = WriteFileAtomically(manifestPath, pieces); !written) return written.error();
  return manifest;
}

BackupCheck VerifyBackup(const std::string& dir) {
  // Problems are collected rather than ending the check at the first one, except when the manifest
  // cannot be read: then there is nothing to compare, and `manifest` stays empty.
  BackupCheck check;
  auto manifest = ReadManifest(dir + "/" + kBackupManifestName);
  if (!manifest) {
    check.problems.push_back(manifest.error().message);
    return check;
  }
  const std::vector<std::string> known = BackedUpNames();
  std::vector<std::string> seen;
  for (const BackupFile& file : manifest->files) {
    const std::string path = dir + "/" + file.name;
    // Only names from the known list go further, so an entry such as "../x" is reported without
    // its path being opened.
    if (std::find(known.begin(), known.end(), file.name) == known.end()) {
      check.problems.push_back(path + ": the manifest names a file no backup holds");
      continue;
    }
    if (std::find(seen.begin(), seen.end(), file.name) != seen.end()) {
      check.problems.push_back(path + ": the manifest names it twice");
      continue;
    }
    seen.push_back(file.name);
    if (ExamineFile(path) == Presence::Missing) {
      check.problems.push_back(path + ": missing");
      continue;
    }
    // A wrong size does not end the checks for this file: its hash and records are still compared,
    // so one damaged file can give several lines.
    if (auto identity = IdentifyFile(path); identity && static_cast<uint64_t>(identity->size) != file.bytes) {
      check.problems.push_back(path + ": " + std::to_string(identity->size) + " bytes, the manifest says " +
                               std::to_string(file.bytes));
    }
    auto sha = HashFile(path);
    if (!sha) {
      check.problems.push_back(sha.error().message);
      continue;
    }
    if (*sha != file.sha256) check.problems.push_back(path + ": its sha256 differs from the manifest's");
    auto records = CountRecords(file.name, path);
    if (!records) {
      check.problems.push_back(path + ": does not read: " + records.error().message);
    } else if (*records != file.records) {
      check.problems.push_back(path + ": holds " + std::to_string(*records) + " records, the manifest says " +
                               std::to_string(file.records));
    }
  }
  // Moved only after the loop, which reads the entries in place. It is handed over even when
  // problems were found, so the caller judges the backup by `problems`.
  check.manifest = std::move(*manifest);
  return check;
}

}  // namespace crm::storage
