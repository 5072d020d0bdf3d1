#include "storage/files/history_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "storage/data_file.hpp"
#include "storage/files/change_gate.hpp"
#include "util/process_log.hpp"

namespace crm::storage {
namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

Status SyncFolder(const std::string& folder) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error{SystemErrorText("open", folder, errno)};
  const int rc = ::fsync(dfd);
  const int err = errno;
  ::close(dfd);
  if (rc != 0) return Error{SystemErrorText("sync", folder, err)};
  return {};
}

// Opens the file for appending, creating it (and its folder) when missing;
// a file made here is made durable by syncing its folder.
Result<int> OpenForAppend(const std::string& path) {
  const std::string folder = FolderOf(path);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const bool existed = ExamineFile(path) == Presence::Present;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{SystemErrorText("open", path, errno)};
  if (!existed) {
    if (Status s = SyncFolder(folder); !s) {
      ::close(fd);
      return s.error();
    }
  }
  return fd;
}

Status CutFile(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error{SystemErrorText("open", path, errno)};
  int rc = ::ftruncate(fd, static_cast<off_t>(size));
  if (rc == 0) rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error{SystemErrorText("truncate", path, err)};
  return {};
}

// Whether the data file of the record type holds a record under `id`, and
// its encoding when it does.
template <class Record>
Result<std::optional<std::string>> StoredJson(const std::string& folder, const std::string& id) {
  std::optional<std::string> found;
  Status s = ReadDataFile<Record>(DataFilePath<Record>(folder), [&](Record&& r) {
    if (!found && r.id == id) found = RecordJson(r);
  });
  if (!s) return s.error();
  return found;
}

}  // namespace

HistoryFile::HistoryFile(std::string path, int fd, uint64_t size, std::vector<HistoryEntry> entries)
    : path_(std::move(path)), fd_(fd), size_(size), entries_(std::move(entries)) {}

HistoryFile::~HistoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<HistoryFile>> HistoryFile::Open(const std::string& path, const Reached& reached) {
  std::string text;
  if (ExamineFile(path) == Presence::Present) {
    Status read = ReadFileInChunks(path, [&](std::string_view chunk) -> Status {
      text.append(chunk);
      return {};
    });
    if (!read) return read.error();
  }
  std::vector<HistoryEntry> entries;
  std::vector<uint64_t> starts;  // where each entry's line begins
  size_t at = 0;
  uint64_t kept = 0;
  size_t line = 0;
  while (at < text.size()) {
    ++line;
    const size_t end = text.find('\n', at);
    const bool last = end == std::string::npos || end + 1 == text.size();
    auto entry = end == std::string::npos ? Result<HistoryEntry>(Error{"no line end"})
                                          : ReadHistoryEntry(std::string_view(text).substr(at, end - at));
    if (!entry) {
      // Only an append cut short by a crash leaves a broken line, and only
      // at the end; one anywhere else is damage the server must not hide.
      if (!last) {
        return Error{path + ": line " + std::to_string(line) + " is no history entry: " + entry.error().message};
      }
      LogLine("history: dropped a torn last line (" + std::to_string(text.size() - at) + " bytes) of " + path);
      break;
    }
    starts.push_back(at);
    entries.push_back(std::move(*entry));
    at = end + 1;
    kept = at;
  }
  if (!entries.empty()) {
    // The entries of one save of several records are appended together and
    // share its instant and data file (a bulk action's also their batch), so
    // the trailing group stands or falls as a whole, judged by its last
    // entry whose change a data file can show.
    const HistoryEntry& last = entries.back();
    auto together = [&](const HistoryEntry& e) {
      return (!last.batch.empty() && e.batch == last.batch) || (e.at == last.at && e.recordType == last.recordType);
    };
    size_t first = entries.size() - 1;
    while (first > 0 && together(entries[first - 1])) --first;
    std::optional<bool> shows;
    for (size_t k = entries.size(); k-- > first && !shows;) {
      auto judged = reached(entries[k]);
      if (!judged) return judged.error();
      shows = *judged;
    }
    if (shows && !*shows) {
      for (size_t k = entries.size(); k-- > first;) {
        const HistoryEntry& e = entries[k];
        LogLine("history: dropped the " + std::string(k + 1 == entries.size() ? "last entry" : "entry saved with it") +
                " (" + e.action + " " + e.recordType + " " + e.recordId + "), its change never reached the data file");
      }
      kept = starts[first];
      entries.resize(first);
    }
  }
  if (kept < text.size()) {
    if (Status s = CutFile(path, kept); !s) return s.error();
  }
  return std::shared_ptr<HistoryFile>(new HistoryFile(path, -1, kept, std::move(entries)));
}

Status HistoryFile::CutTo(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fdatasync(fd_) != 0) {
    broken_ = true;
    return Error{SystemErrorText("truncate", path_, errno)};
  }
  return {};
}

Status HistoryFile::Record(const std::vector<HistoryEntry>& entries, const std::function<Status()>& save) {
  auto gate = ChangeGate::Enter(FolderOf(path_), ChangeGate::Hold::Change);
  if (!gate) return gate.error();
  return RecordInGate(entries, save);
}

Status HistoryFile::RecordInGate(const std::vector<HistoryEntry>& entries, const std::function<Status()>& save) {
  std::lock_guard lock(writeMutex_);
  if (broken_) {
    return Error{path_ + ": an entry of a failed change could not be removed; restart the server to repair the history"};
  }
  if (fd_ < 0) {
    auto fd = OpenForAppend(path_);
    if (!fd) return fd.error();
    fd_ = *fd;
  }
  std::string lines;
  for (const auto& e : entries) lines += HistoryEntryJson(e) + "\n";
  size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::write(fd_, lines.data() + written, lines.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error failed{SystemErrorText("write", path_, errno)};
      (void)CutTo(size_);
      return failed;
    }
    written += static_cast<size_t>(n);
  }
  if (::fdatasync(fd_) != 0) {
    const Error failed{SystemErrorText("sync", path_, errno)};
    (void)CutTo(size_);
    return failed;
  }
  if (Status saved = save(); !saved) {
    (void)CutTo(size_);
    return saved;
  }
  size_ += lines.size();
  std::unique_lock readLock(readMutex_);
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  return {};
}

Result<HistoryPage> HistoryFile::List(const HistoryQuery& query) {
  std::shared_lock lock(readMutex_);
  std::vector<const HistoryEntry*> selected;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (query.Selects(*it)) selected.push_back(&*it);
  }
  HistoryPage page;
  page.total = selected.size();
  const PageSlice slice = CutPage(selected.size(), query.page);
  page.totalPages = slice.totalPages;
  for (size_t k = slice.begin; k < slice.end; ++k) page.entries.push_back(*selected[k]);
  return page;
}

Result<std::optional<HistoryEntry>> HistoryFile::Find(const std::string& id) {
  std::shared_lock lock(readMutex_);
  for (const auto& e : entries_) {
    if (e.id == id) return std::optional<HistoryEntry>(e);
  }
  return std::optional<HistoryEntry>();
}

Status HistoryFile::RecordAccountChanges(const std::vector<AccountChange>& changes,
                                         const std::function<Status()>& save) {
  // The accounts file is saved first and the entries appended after it: the
  // start cannot check an account entry against the accounts file (a new
  // password leaves nothing it could compare), so the order alone has to
  // keep an entry from outliving a change that never happened. A crash in
  // between leaves a change without its entries, never acknowledged. A
  // backup sees both or neither.
  auto gate = ChangeGate::Enter(FolderOf(path_), ChangeGate::Hold::Change);
  if (!gate) return gate.error();
  if (Status saved = save(); !saved) return saved;
  std::vector<HistoryEntry> entries;
  entries.reserve(changes.size());
  for (const AccountChange& change : changes) entries.push_back(AccountChangeEntry(change));
  return RecordInGate(entries, [] { return Status(); });
}

Result<std::shared_ptr<HistoryFile>> OpenHistoryFile(const std::string& folder) {
  return HistoryFile::Open(folder + "/" + kHistoryFileName, [folder](const HistoryEntry& e) -> Result<std::optional<bool>> {
    // A bulk action's or a recorded import's own entry names no record of its own.
    if (e.action == kBulkAction || e.action == kUndoAction || IsRecordedImport(e)) return std::optional<bool>();
    Result<std::optional<std::string>> stored = std::optional<std::string>();
    if (e.recordType == HistoryRecordType<models::Customer>()) {
      stored = StoredJson<models::Customer>(folder, IdToCheck(e));
    } else if (e.recordType == HistoryRecordType<models::FollowUp>()) {
      stored = StoredJson<models::FollowUp>(folder, IdToCheck(e));
    } else {
      return std::optional<bool>();
    }
    if (!stored) return stored.error();
    return std::optional<bool>(ChangeShows(e, *stored ? &**stored : nullptr));
  });
}

}  // namespace crm::storage
