// The file-system floors the server's writes are compared with: the least
// work any store must do to put the same bytes on disk the same way.
//
//   floor save FILE DIR SECONDS MAX_ROUNDS
//       Durable replace: write FILE's bytes to a temporary file in DIR, fsync
//       it, rename it over DIR/customers.json and fsync DIR (so that the
//       rename itself survives a crash, as the server's save does); repeated
//       for SECONDS or MAX_ROUNDS rounds (at least 3). Prints
//       "rounds=R mean_us=M".
//   floor append DIR BYTES SECONDS MAX_ROUNDS
//       Durable append: append a line of BYTES bytes to DIR/history.jsonl
//       and fdatasync it, as the history does for each change; repeated like
//       save. Prints "rounds=R mean_us=M".
//   floor rows FILE DIR
//       The growing file of a row-by-row import: FILE is a data file of n
//       records; for k = 1..n write the file holding its first k records to a
//       temporary file and rename it over DIR/customers.json, with one fsync
//       of the result at the end. Prints "saves=n seconds=S".
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die(std::string("open ") + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(int fd, const struct iovec* parts, int count, const std::string& path) {
  std::vector<struct iovec> iov(parts, parts + count);
  size_t first = 0;
  while (first < iov.size()) {
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("write " + path);
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
}

// Writes the parts to tmp (created or truncated), optionally fsyncs, closes
// and renames it over target; with sync, the directory is fsynced after the
// rename too.
void Replace(const std::string& tmp, const std::string& target, const struct iovec* parts,
             int count, bool sync) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + tmp);
  WriteAll(fd, parts, count, tmp);
  if (sync && ::fsync(fd) != 0) Die("fsync " + tmp);
  if (::close(fd) != 0) Die("close " + tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) Die("rename " + tmp);
  if (!sync) return;
  const std::string dir = target.substr(0, target.find_last_of('/') + 1);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) Die("open " + dir);
  if (::fsync(dfd) != 0) Die("fsync " + dir);
  ::close(dfd);
}

int Save(const char* file, const std::string& dir, double seconds, long maxRounds) {
  std::string bytes = ReadAll(file);
  const std::string target = dir + "/customers.json";
  const std::string tmp = dir + "/.customers.json.tmp";
  struct iovec part{bytes.data(), bytes.size()};
  Replace(tmp, target, &part, 1, true);  // the target exists, as it does for a create

  long rounds = 0;
  const auto start = Clock::now();
  const auto limit = std::chrono::duration<double>(seconds);
  while (rounds < 3 || (rounds < maxRounds && Clock::now() - start < limit)) {
    Replace(tmp, target, &part, 1, true);
    ++rounds;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::printf("rounds=%ld mean_us=%.1f\n", rounds, us / static_cast<double>(rounds));
  return 0;
}

int Append(const std::string& dir, size_t bytes, double seconds, long maxRounds) {
  const std::string path = dir + "/history.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + path);
  std::string line(bytes > 0 ? bytes - 1 : 0, 'x');
  line += '\n';
  long rounds = 0;
  const auto start = Clock::now();
  const auto limit = std::chrono::duration<double>(seconds);
  while (rounds < 3 || (rounds < maxRounds && Clock::now() - start < limit)) {
    struct iovec part{line.data(), line.size()};
    WriteAll(fd, &part, 1, path);
    if (::fdatasync(fd) != 0) Die("fdatasync " + path);
    ++rounds;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  ::close(fd);
  std::printf("rounds=%ld mean_us=%.1f\n", rounds, us / static_cast<double>(rounds));
  return 0;
}

// End offsets of each record element in a data file of the store's layout:
// an element closes with a line "  }" followed by "," or the final "\n]".
// Strings in the file never hold a raw line feed, so the pattern is exact.
std::vector<size_t> RecordEnds(std::string_view text) {
  std::vector<size_t> ends;
  for (size_t pos = text.find("\n  }"); pos != std::string_view::npos;
       pos = text.find("\n  }", pos + 1)) {
    size_t end = pos + 4;
    if (end < text.size() && (text[end] == ',' || text[end] == '\n')) ends.push_back(end);
  }
  return ends;
}

int Rows(const char* file, const std::string& dir) {
  std::string bytes = ReadAll(file);
  const std::vector<size_t> ends = RecordEnds(bytes);
  if (ends.empty()) {
    std::fprintf(stderr, "floor: %s holds no records in the store's layout\n", file);
    return 1;
  }
  const std::string target = dir + "/customers.json";
  const std::string tmp = dir + "/.customers.json.tmp";
  ::unlink(target.c_str());
  static char closing[] = "\n]";

  const auto start = Clock::now();
  for (size_t k = 0; k < ends.size(); ++k) {
    struct iovec parts[2] = {{bytes.data(), ends[k]}, {closing, 2}};
    Replace(tmp, target, parts, 2, false);
  }
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) Die("fsync " + target);
  ::close(fd);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("saves=%zu seconds=%.3f\n", ends.size(), s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "save" && argc == 6) return Save(argv[2], argv[3], std::atof(argv[4]), std::atol(argv[5]));
  if (mode == "rows" && argc == 4) return Rows(argv[2], argv[3]);
  if (mode == "append" && argc == 6) {
    return Append(argv[2], static_cast<size_t>(std::atol(argv[3])), std::atof(argv[4]), std::atol(argv[5]));
  }
  std::fprintf(stderr,
               "usage: floor save FILE DIR SECONDS MAX_ROUNDS\n"
               "       floor append DIR BYTES SECONDS MAX_ROUNDS\n"
               "       floor rows FILE DIR\n");
  return 2;
}
