/*
 * Creates temporary files and clears those that ended processes left behind. TempTemplate writes
 * the kind and process id into a name, OwnerOf parses the same pattern back, and
 * SweepTempLeftovers removes an entry when Gone says its owner has ended. The two ends must agree:
 * a kind missing from kKinds is passed over by the sweep.
 */
#include "util/temp_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>

namespace crm {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kKinds = {"body", "multipart", "export"};
constexpr size_t kRandomChars = 6;  // the XXXXXX of the template

// The process id in a leftover's name, or 0 when the name is none of ours.
pid_t OwnerOf(std::string_view name) {
  if (!name.starts_with("crm-")) return 0;
  name.remove_prefix(4);
  bool known = false;
  for (std::string_view kind : kKinds) {
    if (name.starts_with(kind) && name.size() > kind.size() && name[kind.size()] == '-') {
      name.remove_prefix(kind.size() + 1);
      known = true;
      break;
    }
  }
  if (!known) return 0;
  const size_t dash = name.find('-');
  // For "crm-body-412-a1B2c3" the rest is "412-a1B2c3": the dash is at 3, and 10 - 3 - 1 leaves
  // the 6 random characters.
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != kRandomChars) return 0;
  long pid = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + dash, pid);
  // The number must fill the whole part before the dash, and be positive because kill() takes 0
  // and negative values as process groups.
  if (err != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

bool Gone(pid_t pid) {
  // Because the own id counts as gone, sweep before this process creates named temporaries in the
  // directory.
  if (pid == ::getpid()) return true;
  // Signal 0 only tests for existence. EPERM means a live process of another user, so ESRCH alone
  // counts.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string TempDirectory() {
  std::error_code ec;
  std::string dir = fs::temp_directory_path(ec).string();
  return ec || dir.empty() ? std::string("/tmp") : dir;
}

std::string TempTemplate(const std::string& dir, std::string_view kind) {
  return (fs::path(dir) / ("crm-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
}

int OpenUnnamedTemp(const std::string& dir, std::string_view kind) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = TempTemplate(dir, kind);
  // mkostemp writes the chosen characters into `name`, which is then the real path to unlink.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

size_t SweepTempLeftovers(const std::string& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = OwnerOf(it->path().filename().native());
    if (owner == 0 || !Gone(owner)) continue;
    std::error_code removeError;
    if (fs::remove_all(it->path(), removeError) > 0 && !removeError) ++removed;
  }
  return removed;
}

}  // namespace crm
