#pragma once
// A backup of the data folder, taken while the server runs: the customers,
// the follow-ups, the accounts and the history, each copied from one
// committed version (change_gate.hpp says why the copies agree with one
// another), fsynced, and described by a manifest written last:
//
//   {"createdAt":"2026-12-18T09:30:00.123Z","files":[
//    {"name":"customers.json","bytes":1234,"sha256":"…","records":12}, …]}
//
// A file the folder does not have is not in the backup (the server reads a
// missing file as one without records). Each copy keeps its file's mode: the
// accounts stay readable by their owner alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace crm::storage {

inline constexpr char kBackupManifestName[] = "manifest.json";

struct BackupFile {
  std::string name;  // as in the data folder
  uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
  uint64_t records = 0;  // records, accounts or history entries
};

struct BackupManifest {
  std::string createdAt;  // RFC 3339, UTC
  std::vector<BackupFile> files;
};

// Copies the data folder into `target` (made when missing, with mode 0700;
// one that already holds a manifest is refused). Each copy is checked to
// decode before the manifest is written; a failure leaves no manifest, so
// the unfinished folder never verifies.
Result<BackupManifest> BackUpDataFolder(const std::string& folder, const std::string& target);

// Checks a backup: the manifest reads, every file it names is there with its
// size and hash, decodes, and holds the records it says. Each problem is one
// line naming the file; none means the backup is sound.
struct BackupCheck {
  std::optional<BackupManifest> manifest;  // when it could be read
  std::vector<std::string> problems;
};
BackupCheck VerifyBackup(const std::string& dir);

}  // namespace crm::storage
