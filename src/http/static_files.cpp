#include "http/static_files.hpp"
#include "http/html.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "http/content_type.hpp"
#include "http/http_date.hpp"
#include "http/url.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace crm::http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Ranges left after overlapping and adjacent ones are merged; a request for
// more is answered with the whole file, so that a small request cannot ask
// for thousands of parts.
constexpr size_t kMaxRanges = 16;

// An open descriptor, closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens names below a served folder without leaving it: a symlink that leads
// out of the folder, or a ".." that climbs out through one, is refused as if
// the name did not exist. openat2() with RESOLVE_BENEATH does it in the
// kernel; where it is missing, and for absolute symlinks (which it refuses
// even when they stay inside), the real path of the file opened is checked.
class Beneath {
 public:
  explicit Beneath(const std::string& root) : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (root_.Get() < 0) rootError_ = errno;
  }

  // The name relative to the folder ("" for the folder itself); -1 with
  // errno set as open() would, ENOENT for a name that leads out.
  int Open(std::string_view relative, bool noSymlinks = false) const {
    if (root_.Get() < 0) {
      errno = rootError_;
      return -1;
    }
    const std::string rel = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noSymlinks ? RESOLVE_NO_SYMLINKS : 0);
    int fd = static_cast<int>(::syscall(SYS_openat2, root_.Get(), rel.c_str(), &how, sizeof how));
    if (fd >= 0) return fd;
    if (noSymlinks && (errno == ELOOP || errno == EXDEV)) {
      errno = ENOENT;
      return -1;
    }
    // EXDEV: the kernel refuses every absolute symlink, even one that stays
    // inside; the real path tells.
    if (errno != EXDEV && errno != ENOSYS && errno != EPERM) return -1;
    return OpenChecked(rel, noSymlinks);
  }

 private:
  // Without openat2: open, then make sure the real path is inside the
  // folder's real path (and, with `noSymlinks`, is the very name asked for).
  int OpenChecked(const std::string& rel, bool noSymlinks) const {
    Fd fd(::openat(root_.Get(), rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0) return -1;
    auto real = [](int d) -> std::string {
      char buf[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(d);
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const std::string base = real(root_.Get());
    const std::string path = real(fd.Get());
    const std::string expected = rel == "." ? base : (base == "/" ? "" : base) + "/" + rel;
    const bool inside = !base.empty() && (path == base || path.starts_with(base == "/" ? base : base + "/"));
    if (!inside || (noSymlinks && path != expected)) {
      errno = ENOENT;
      return -1;
    }
    return fd.Release();
  }

  Fd root_;
  int rootError_ = 0;
};

void WriteOpenError(Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      WriteError(res, 404, "404 page not found");
      return;
    case EACCES:
    case EPERM:
      WriteError(res, 403, "403 Forbidden");
      return;
    default:
      WriteError(res, 500, "500 Internal Server Error");
  }
}

// A redirect relative to the request's own path (so it works under any
// prefix), keeping the query; no body.
void LocalRedirect(const Request& req, Response& res, std::string_view to) {
  std::string location = EscapePath(to);
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  res.headers.Set("Location", location);
  res.status = 301;
  res.body.clear();
  res.file.reset();
}

enum class Cond { None, True, False };

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Files carry no entity tags, so only "*" can match one.
bool ListHasStar(std::string_view list) {
  size_t b = 0;
  while (b < list.size() && (list[b] == ' ' || list[b] == '\t')) ++b;
  size_t e = list.size();
  while (e > b && (list[e - 1] == ' ' || list[e - 1] == '\t')) --e;
  return list.substr(b, e - b) == "*";
}

Cond CheckIfMatch(const Request& req) {
  auto im = req.headers.Get("If-Match");
  if (!im || im->empty()) return Cond::None;
  return ListHasStar(*im) ? Cond::True : Cond::False;
}

Cond CheckIfUnmodifiedSince(const Request& req, time_t mtime) {
  auto ius = req.headers.Get("If-Unmodified-Since");
  if (!ius || ius->empty() || mtime <= 0) return Cond::None;
  auto t = ParseHttpDate(*ius);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

Cond CheckIfNoneMatch(const Request& req) {
  auto inm = req.headers.Get("If-None-Match");
  if (!inm || inm->empty()) return Cond::None;
  return ListHasStar(*inm) ? Cond::False : Cond::True;
}

Cond CheckIfModifiedSince(const Request& req, time_t mtime) {
  if (!IsGetOrHead(req)) return Cond::None;
  auto ims = req.headers.Get("If-Modified-Since");
  if (!ims || ims->empty() || mtime <= 0) return Cond::None;
  auto t = ParseHttpDate(*ims);
  if (!t) return Cond::None;
  // Last-Modified has whole seconds; the file's time is compared the same way.
  return mtime <= *t ? Cond::False : Cond::True;
}

Cond CheckIfRange(const Request& req, time_t mtime) {
  if (!IsGetOrHead(req)) return Cond::None;
  auto ir = req.headers.Get("If-Range");
  if (!ir || ir->empty()) return Cond::None;
  if ((*ir)[0] == '"' || ir->substr(0, 2) == "W/") return Cond::False;  // an entity tag: none match
  auto t = ParseHttpDate(*ir);
  if (!t || mtime <= 0) return Cond::False;
  return *t == mtime ? Cond::True : Cond::False;
}

void WriteNotModified(Response& res) {
  res.headers.Remove("Content-Type");
  res.headers.Remove("Content-Length");
  res.headers.Remove("Content-Encoding");
  res.status = 304;
  res.body.clear();
  res.file.reset();
}

void SetLastModified(Response& res, time_t mtime) {
  if (mtime > 0) res.headers.Set("Last-Modified", FormatHttpDate(mtime));
}

// Answers the conditional headers. True when the reply is complete; else
// `range` holds the Range header to honour (empty for none).
bool CheckPreconditions(const Request& req, Response& res, time_t mtime, std::string& range) {
  Cond c = CheckIfMatch(req);
  if (c == Cond::None) c = CheckIfUnmodifiedSince(req, mtime);
  if (c == Cond::False) {
    res.status = 412;
    res.body.clear();
    res.file.reset();
    return true;
  }
  switch (CheckIfNoneMatch(req)) {
    case Cond::False:
      if (IsGetOrHead(req)) {
        WriteNotModified(res);
      } else {
        res.status = 412;
        res.body.clear();
        res.file.reset();
      }
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(req, mtime) == Cond::False) {
        WriteNotModified(res);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = std::string(req.headers.Get("Range").value_or(""));
  if (!range.empty() && CheckIfRange(req, mtime) == Cond::False) range.clear();
  return false;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// A position or length: one or more decimal digits. Numbers beyond 64 bits
// are still numbers (they lie past any file), so they saturate.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  return v;
}

enum class RangeError { None, Invalid, NoOverlap };

// "bytes=0-99,200-,-50" against a file of `size` bytes, in the order asked.
RangeError ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeError::Invalid;
  std::string_view items = header.substr(kUnit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = items.find(',');
    std::string_view item = Trim(items.substr(0, comma), " \t");
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = Trim(item.substr(0, dash), " \t");
      std::string_view last = Trim(item.substr(dash + 1), " \t");
      if (first.empty()) {
        // The last N bytes; none of an empty file, and "-0" asks for none.
        auto n = ParseDigits(last);
        if (!n) return RangeError::Invalid;
        const uint64_t take = std::min(*n, size);
        if (take == 0) {
          noOverlap = true;
        } else {
          out.push_back({size - take, take});
        }
      } else {
        auto start = ParseDigits(first);
        if (!start) return RangeError::Invalid;
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = ParseDigits(last);
          if (!end || *end < *start) return RangeError::Invalid;
        }
        if (*start >= size) {
          noOverlap = true;
        } else {
          const uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out.push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// The ranges worth answering: as asked, or, when some overlap or adjoin,
// merged and in file order. Empty when the whole file is the better answer:
// more bytes asked for than the file holds (a confused or hostile client),
// or more than kMaxRanges parts.
std::vector<ByteRange> WorthServing(std::vector<ByteRange> ranges, uint64_t size) {
  uint64_t total = 0;
  for (const auto& r : ranges) {
    total += r.length;  // each at most `size`: compared before it can wrap
    if (total > size) return {};
  }
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : sorted) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& m = merged.back();
      m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
    } else {
      if (merged.size() == kMaxRanges) return {};
      merged.push_back(r);
    }
  }
  return merged.size() == ranges.size() ? ranges : merged;
}

Result<std::string> ReadAt(int fd, uint64_t offset, uint64_t length) {
  std::string data(length, '\0');
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, data.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{"short read"};
    done += static_cast<uint64_t>(n);
  }
  return data;
}

std::string RandomBoundary() {
  std::string raw = RandomBytes(15);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A regular file: type, conditions, ranges, then the bytes from the file.
void ServeContent(const Request& req, Response& res, const std::string& fsPath, int fd,
                  const struct stat& st, std::string_view name) {
  const time_t mtime = st.st_mtim.tv_sec;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  SetLastModified(res, mtime);
  std::string rangeHeader;
  if (CheckPreconditions(req, res, mtime, rangeHeader)) return;

  std::string ctype;
  if (auto set = res.headers.Get("Content-Type")) {
    ctype = std::string(*set);
  } else {
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) ctype = std::string(ContentTypeByExtension(name.substr(dot)));
    if (ctype.empty()) {
      auto head = ReadAt(fd, 0, std::min<uint64_t>(size, 512));
      if (!head) return WriteError(res, 500, "500 Internal Server Error");
      ctype = std::string(DetectContentType(*head));
    }
    res.headers.Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (ParseRange(rangeHeader.empty() ? std::string_view() : std::string_view(rangeHeader), size,
                     ranges)) {
    case RangeError::None:
      break;
    case RangeError::NoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request; an empty file is
        // simply sent whole.
        ranges.clear();
        break;
      }
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return WriteError(res, 416, "invalid range: failed to overlap");
    case RangeError::Invalid:
      if (rangeHeader.empty()) break;
      return WriteError(res, 416, "invalid range");
  }
  if (rangeHeader.empty()) ranges.clear();

  ranges = WorthServing(std::move(ranges), size);

  res.headers.Set("Accept-Ranges", "bytes");
  res.body.clear();
  if (ranges.size() == 1) {
    res.status = 206;
    res.headers.Set("Content-Range", ranges[0].ContentRange(size));
    res.file = FileBody{fsPath, ranges[0].start, ranges[0].length, {}, {}};
    return;
  }
  if (ranges.size() > 1) {
    // Each part's head and the closing boundary are texts; the parts' bytes
    // are sent from the file.
    const std::string boundary = RandomBoundary();
    FileBody file{fsPath, 0, 0, {}, "\r\n--" + boundary + "--\r\n"};
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      head += "Content-Range: " + ranges[i].ContentRange(size) + "\r\n";
      head += "Content-Type: " + ctype + "\r\n\r\n";
      file.parts.push_back({std::move(head), ranges[i].start, ranges[i].length});
    }
    res.status = 206;
    res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    res.file = std::move(file);
    return;
  }
  res.status = 200;
  res.file = FileBody{fsPath, 0, size, {}, {}};
}

void ListDirectory(const Request& req, Response& res, int fd, time_t mtime) {
  if (CheckIfModifiedSince(req, mtime) == Cond::False) return WriteNotModified(res);
  SetLastModified(res, mtime);

  int dupFd = ::dup(fd);
  DIR* dir = dupFd >= 0 ? ::fdopendir(dupFd) : nullptr;
  if (dir == nullptr) {
    if (dupFd >= 0) ::close(dupFd);
    return WriteError(res, 500, "Error reading directory");
  }
  struct Entry {
    std::string name;
    bool isDir;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n.starts_with('.')) continue;  // ".", ".." and the dot files, which are never served
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(n), isDir});
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return WriteError(res, 500, "Error reading directory");

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.name + (e.isDir ? "/" : "");
    // A ":" in the first element would read as a URL scheme.
    std::string href = EscapePath(name);
    if (href.substr(0, href.find('/')).find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + HtmlEscape(href) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.file.reset();
  res.body = std::move(body);
}

// `urlPath` is the request path as the file tree sees it (it starts with
// "/"); `fsPath` the file it names. With `redirect`, a directory must be
// asked for with a trailing "/" and a file without one. With `beneath`, the
// file is opened as `relative` below its folder and never outside it, and
// a directory other than the folder itself is listed only when no symlink
// leads to it.
void ServePath(const Request& req, Response& res, const std::string& fsPath, std::string_view urlPath,
               bool redirect, const Beneath* beneath = nullptr, const std::string& relative = {}) {
  if (urlPath.ends_with(kIndexPage)) return LocalRedirect(req, res, "./");
  // No file name can hold a NUL byte.
  if (fsPath.find('\0') != std::string::npos) return WriteError(res, 404, "404 page not found");

  Fd fd(beneath != nullptr ? beneath->Open(relative) : ::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) return WriteOpenError(res, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return WriteOpenError(res, errno);

  std::string servedPath = fsPath;
  if (redirect) {
    const bool trailing = !urlPath.empty() && urlPath.back() == '/';
    if (S_ISDIR(st.st_mode) && !trailing) return LocalRedirect(req, res, BaseName(urlPath) + "/");
    if (!S_ISDIR(st.st_mode) && trailing) return LocalRedirect(req, res, "../" + BaseName(urlPath));
  }
  if (S_ISDIR(st.st_mode)) {
    if (urlPath.empty() || urlPath.back() != '/') return LocalRedirect(req, res, BaseName(urlPath) + "/");
    std::string index = fsPath;
    while (index.size() > 1 && index.back() == '/') index.pop_back();
    index += kIndexPage;
    Fd indexFd(beneath != nullptr ? beneath->Open(relative.empty() ? kIndexPage.substr(1)
                                                                  : relative + std::string(kIndexPage))
                                  : ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat indexSt {};
    if (indexFd.Get() >= 0 && ::fstat(indexFd.Get(), &indexSt) == 0) {
      fd = std::move(indexFd);
      st = indexSt;
      servedPath = index;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    if (beneath != nullptr && !relative.empty() && Fd(beneath->Open(relative, true)).Get() < 0) {
      return WriteError(res, 404, "404 page not found");
    }
    return ListDirectory(req, res, fd.Get(), st.st_mtim.tv_sec);
  }
  if (!S_ISREG(st.st_mode)) return WriteError(res, 403, "403 Forbidden");
  ServeContent(req, res, servedPath, fd.Get(), st, BaseName(servedPath));
  // The reply is sent from the file opened here, never from the name again
  // (which a symlink may have taken meanwhile).
  if (res.file) {
    int sendFd = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0);
    if (sendFd < 0) return WriteError(res, 500, "500 Internal Server Error");
    res.openFile = std::make_shared<const OpenFile>(sendFd);
  }
}

// Names whose element starts with a dot (".env", ".git/config") are never
// served: such files are kept beside the front end, not part of it.
bool HasDotElement(std::string_view cleaned) {
  for (size_t i = cleaned.find('/'); i != std::string_view::npos; i = cleaned.find('/', i + 1)) {
    if (i + 1 < cleaned.size() && cleaned[i + 1] == '.') return true;
  }
  return false;
}

bool HasDotDotElement(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string TrimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

Handler ServeStaticDir(std::string root, std::string prefix) {
  root = TrimTrailingSlashes(std::move(root));
  return [root = std::move(root), prefix = std::move(prefix)](Request& req, Response& res) {
    if (req.path.compare(0, prefix.size(), prefix) != 0 ||
        req.rawPath.compare(0, prefix.size(), prefix) != 0) {
      return WriteError(res, 404, "404 page not found");
    }
    std::string urlPath = req.path.substr(prefix.size());
    if (urlPath.empty() || urlPath[0] != '/') urlPath.insert(0, "/");
    // Cleaning a rooted path can never climb above the root.
    std::string name = CleanPath(urlPath);
    if (HasDotElement(name)) return WriteError(res, 404, "404 page not found");
    std::string fsPath = root == "/" ? name : root + (name == "/" ? std::string() : name);
    if (name == "/") fsPath += "/";
    const Beneath beneath(root);
    ServePath(req, res, fsPath, urlPath, true, &beneath, name.substr(1));
  };
}

Handler ServeFile(std::string path) {
  return [path = std::move(path)](Request& req, Response& res) {
    if (HasDotDotElement(req.path)) return WriteError(res, 400, "invalid URL path");
    ServePath(req, res, path, req.path, false);
  };
}

}  // namespace crm::http
