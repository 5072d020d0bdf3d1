/*
 * Turns a multipart/form-data body into a MultipartForm in one pass from front to back.
 * ParseMultipartForm checks the query string and the boundary, then runs a MultipartParser over a
 * BodyStream, which hides whether the bytes come from memory or from a spooled file. For each part
 * the parser calls NextPart, ReadPartHeaders and ReadBody in that order, and each leaves the
 * stream where the next one has to start. The memory and file budgets run down across the whole
 * form. A temporary file is recorded in the form before it is written to, so dropping the form
 * after an error removes it.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "http/url.hpp"
#include "util/temp_files.hpp"
#include "util/text.hpp"

namespace crm::http {
namespace {

constexpr size_t kMaxLine = 64 * 1024;      // preamble, boundary and header lines
constexpr size_t kReadChunk = 256 * 1024;   // reads from a spooled body
constexpr uint64_t kPartOverhead = 200;     // memory charged per part, beyond its bytes

std::string ErrnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// The casts put UTF-8 bytes (0x80 and up) under the second test whether char is signed or not, so
// they are no token characters. Such text can appear in a parameter only inside quotes or
// percent-encoded.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }


std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
  return s;
}

// A media type with parameters, as in Content-Type and Content-Disposition:
// `type[/subtype] *(; name=token-or-quoted-string)`. RFC 2231 `name*=`
// values (charset'language'percent-encoded) are decoded for UTF-8 and ASCII.
struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string> params;  // names in lower case
};

// Returns nullopt on any syntax error, so callers treat a half-readable header as if it were
// absent. Parameter values keep their case; the type and the names do not.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  base = SkipSpace(base);
  if (base.empty()) return std::nullopt;
  size_t slash = base.find('/');
  // Only the first slash is skipped here. A second one, as in "a/b/c", reaches IsTokenChar and
  // fails the whole value.
  for (size_t i = 0; i < base.size(); ++i) {
    if (i == slash) continue;
    if (!IsTokenChar(base[i])) return std::nullopt;
  }
  if (slash != std::string_view::npos && (slash == 0 || slash + 1 == base.size())) return std::nullopt;
  mt.type = AsciiLower(base);

  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  // Kept apart from the plain parameters, so that "filename" and "filename*" may appear together
  // without counting as duplicates.
  std::map<std::string, std::string> extended;  // name* values
  while (true) {
    rest = SkipSpace(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return std::nullopt;
    rest = SkipSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";"
    size_t n = 0;
    while (n < rest.size() && IsTokenChar(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    std::string name = AsciiLower(rest.substr(0, n));
    rest = SkipSpace(rest.substr(n));
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    rest = SkipSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        char c = rest[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // A backslash quotes only special characters; elsewhere it stays, as
        // in the Windows paths some browsers send as file names.
        if (c == '\\' && i + 1 < rest.size() && IsTSpecial(rest[i + 1])) {
          value.push_back(rest[i + 1]);
          i += 2;
          continue;
        }
        value.push_back(c);
        ++i;
      }
      if (!closed) return std::nullopt;
      rest = rest.substr(i);
    } else {
      size_t k = 0;
      while (k < rest.size() && IsTokenChar(rest[k])) ++k;
      if (k == 0) return std::nullopt;
      value = std::string(rest.substr(0, k));
      rest = rest.substr(k);
    }
    // The names are already in lower case here, so "Name=a; name=b" is a duplicate and fails.
    auto& target = (!name.empty() && name.back() == '*') ? extended : mt.params;
    if (target.contains(name)) return std::nullopt;  // duplicate parameter
    target[name] = std::move(value);
  }
  // Runs after all parameters are read, so a decoded extended value replaces the plain one
  // wherever either stood in the header. An extended value with missing quotes, another charset or
  // a failed decoding is passed over, and the plain one stays.
  for (auto& [name, value] : extended) {
    // charset'language'text
    size_t q1 = value.find('\'');
    size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
    if (q2 == std::string::npos) continue;
    std::string charset = AsciiLower(value.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    // In UTF-8''a%20b.txt the quotes are at 5 and 6, so the text starts at 7. The result is stored
    // under the name without its "*".
    auto decoded = DecodePath(std::string_view(value).substr(q2 + 1));
    if (!decoded) continue;
    mt.params[name.substr(0, name.size() - 1)] = std::move(*decoded);
  }
  return mt;
}


// The body as a stream of bytes with a look-ahead window: a view of the whole
// body when it is in memory, a buffer refilled from the file otherwise.
class BodyStream {
 public:
  // The view refers to the caller's bytes, which must outlive the stream. As eof_ is set from the
  // start, nothing is ever read from a descriptor.
  explicit BodyStream(std::string_view memory) : view_(memory), eof_(true) {}
  // The descriptor is borrowed: whoever opened it closes it. The window is empty until the first
  // Fill.
  explicit BodyStream(int fd) : fd_(fd) {}

  std::string_view Window() const { return view_.substr(pos_); }
  bool Eof() const { return eof_; }
  // Only moves the start of the window; n must not exceed the window's size. The bytes stay in
  // place, so a view taken before Consume can still be used until the next Fill.
  void Consume(size_t n) { pos_ += n; }
  // Where the window starts in the body.
  uint64_t Position() const { return base_ + pos_; }

  // Reads more into the window; false when the end was reached before.
  Status Fill() {
    if (eof_) return Error{"unexpected end of body"};
    // Dropping the consumed bytes keeps the buffer small, and adding them to base_ keeps Position
    // unchanged: base_ 0 and pos_ 1000 become base_ 1000 and pos_ 0.
    buf_.erase(0, pos_);
    base_ += pos_;
    pos_ = 0;
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      buf_.resize(old);
      return Error{ErrnoText("reading the request body")};
    }
    buf_.resize(old + static_cast<size_t>(n));
    // Reading zero bytes is still a success. The caller looks at the same window again, now
    // knowing that nothing follows, and only a further Fill fails.
    if (n == 0) eof_ = true;
    // The resize may have moved the buffer, so the view has to be set again; all earlier views are
    // invalid from here on.
    view_ = buf_;
    return {};
  }

 private:
  int fd_ = -1;
  std::string buf_;
  std::string_view view_;
  size_t pos_ = 0;
  uint64_t base_ = 0;  // body bytes dropped from the front of buf_
  bool eof_ = false;
};

// +1: the prefix found at the start of buf is a boundary; -1: it is not;
// 0: more input is needed to tell.
int MatchAfterPrefix(std::string_view buf, std::string_view prefix, bool eof) {
  // The caller has already found the prefix, so buf is at least that long. With nothing after it,
  // only the end of the body settles that it is a boundary.
  if (buf.size() == prefix.size()) return eof ? +1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    // A lone "-" may be the first half of the closing "--" or plain content such as "-x", so it
    // stays undecided until another byte or the end arrives.
    if (buf.size() == prefix.size() + 1) return eof ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

// Also used the other way round, with the window as `p`, to ask whether the bytes so far could be
// the beginning of a boundary. An empty `p` matches, and an `s` shorter than `p` does not.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Reads one body, once: the budgets, counters and newline style carry over from part to part. It
// stands outside the unnamed namespace because MultipartForm names it as a friend, which lets it
// fill the form's private lists. The stream and the limits are held by reference and must outlive
// it.
class MultipartParser {
 public:
  // `bodyFile`: the file the body is read from, empty when it is in memory.
  MultipartParser(BodyStream& in, std::string boundary, const MultipartLimits& limits, std::string bodyFile = {})
      : in_(in), limits_(limits), fileMemoryLeft_(limits.maxFileMemory), memoryLeft_(limits.maxMemory),
        bodyFile_(std::move(bodyFile)) {
    // For the boundary "X" these are "--X" and "\r\n--X". The newline before a delimiter belongs
    // to the delimiter, not to the content.
    dashBoundary_ = "--" + boundary;
    nlDashBoundary_ = "\r\n" + dashBoundary_;
    tempDir_ = limits.tempDir;
    if (tempDir_.empty()) {
      std::error_code ec;
      tempDir_ = std::filesystem::temp_directory_path(ec).string();
      if (ec || tempDir_.empty()) tempDir_ = "/tmp";
    }
  }

  Status Parse(MultipartForm& form) {
    size_t parts = 0;
    for (;;) {
      auto next = NextPart();
      if (!next) return next.error();
      if (!*next) return {};  // the closing boundary
      // Skipped parts count as well. With a limit of 1000, the 1001st part fails before its
      // headers are read.
      if (++parts > limits_.maxParts) return Error{"multipart: too many parts"};

      Headers headers;
      if (auto st = ReadPartHeaders(headers); !st) return st;

      std::string name, fileName;
      if (auto cd = headers.Get("Content-Disposition")) {
        if (auto mt = ParseMediaType(*cd); mt && mt->type == "form-data") {
          // A missing name parameter gives an empty string here, which is handled like a missing
          // or unreadable Content-Disposition: the part is skipped.
          name = mt->params["name"];
          if (auto it = mt->params.find("filename"); it != mt->params.end() && !it->second.empty()) {
            fileName = BaseName(it->second);
          }
        }
      }
      if (name.empty()) {
        // The body still has to be read through, since NextPart expects the stream to stand at the
        // boundary.
        if (auto st = ReadBody([](std::string_view) { return Status{}; }); !st) return st;
        continue;
      }
      // A field called "file" costs 204 bytes, so even a flood of empty parts uses up the budget.
      if (!Charge(name.size() + kPartOverhead)) return TooLarge();

      // A part sent with an empty filename parameter also lands here and is kept as a plain value.
      if (fileName.empty()) {
        std::string value;
        auto st = ReadBody([&](std::string_view chunk) -> Status {
          // Charged before the append, so a value too large for the budget is refused without
          // being collected first.
          if (!Charge(chunk.size())) return TooLarge();
          value.append(chunk);
          return {};
        });
        if (!st) return st;
        form.values_.emplace_back(std::move(name), std::move(value));
        continue;
      }

      MultipartFile file;
      file.field = std::move(name);
      file.fileName = std::move(fileName);
      for (const auto& [n, v] : headers.Fields()) {
        if (!Charge(n.size() + v.size())) return TooLarge();
      }
      file.headers = std::move(headers);
      // The file stays in memory while it fits in what is left of the file
      // budget. Once it does not, all of it is left where it lies in a
      // spooled body, or goes to a temporary file from a body in memory.
      const uint64_t start = in_.Position();
      int fd = -1;
      auto st = ReadBody([&](std::string_view chunk) -> Status {
        file.size += chunk.size();
        // The budget is what earlier in-memory files left over. With 10 MiB in total, a 6 MiB file
        // leaves 4 MiB, so a following 5 MiB file moves out when its size passes 4 MiB.
        if (file.InMemory() && file.size <= fileMemoryLeft_) {
          file.data.append(chunk);
          return {};
        }
        // Setting file.path makes InMemory() false, so this move happens once per file. Later
        // chunks go straight to the descriptor, or are only counted when the content stays in the
        // spooled body.
        if (file.InMemory()) {
          if (!bodyFile_.empty()) {
            file.path = bodyFile_;
            file.offset = start;
          } else {
            std::string tmpl = TempTemplate(tempDir_, "multipart");
            fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
            if (fd < 0) return Error{ErrnoText("creating a temporary file")};
            file.path = tmpl;
            form.tempFiles_.push_back(tmpl);  // deleted with the form from now on
            // Writes what was gathered before this chunk; the chunk itself follows in the return
            // statement below, which keeps the bytes in order.
            if (auto w = WriteAll(fd, file.data); !w) return w;
          }
          file.data.clear();
          file.data.shrink_to_fit();
        }
        return fd >= 0 ? WriteAll(fd, chunk) : Status{};
      });
      // Reached on success and failure alike, so the descriptor is not leaked. A failing close can
      // be the first report of a lost write, but it does not replace an earlier error.
      if (fd >= 0) {
        bool closed = ::close(fd) == 0;
        if (st && !closed) st = Error{ErrnoText("writing a temporary file")};
      }
      if (!st) return st;
      // Only content that stayed in memory lowers the two budgets. A file that moved out leaves
      // the file budget as it was, so a smaller file after it may still fit.
      if (file.InMemory()) {
        fileMemoryLeft_ -= file.size;
        if (!Charge(file.size)) return TooLarge();
      }
      form.files_.push_back(std::move(file));
    }
  }

 private:
  static Error TooLarge() { return Error{"multipart: message too large"}; }

  // Compares before subtracting, because the unsigned counter would otherwise wrap around to a
  // huge budget.
  bool Charge(uint64_t n) {
    if (n > memoryLeft_) return false;
    memoryLeft_ -= n;
    return true;
  }

  static Status WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{ErrnoText("writing a temporary file")};
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // One line including its "\n" (or what is left at the end of the body).
  Result<std::string_view> ReadLine() {
    for (;;) {
      std::string_view w = in_.Window();
      size_t nl = w.find('\n');
      if (nl != std::string_view::npos) {
        if (nl + 1 > kMaxLine) return Error{"multipart: line too long"};
        in_.Consume(nl + 1);
        return w.substr(0, nl + 1);
      }
      // Stops the buffer from growing without end while no newline turns up.
      if (w.size() > kMaxLine) return Error{"multipart: line too long"};
      if (in_.Eof()) {
        in_.Consume(w.size());
        return w;
      }
      if (auto st = in_.Fill(); !st) return st.error();
    }
  }

  std::string_view Nl() const { return std::string_view(nlDashBoundary_).substr(0, nlSize_); }

  // Changes state as well as testing: a first delimiter ending in a bare "\n" switches the whole
  // parser to that style. Later delimiter lines must then end the same way, since the rest is
  // compared with Nl().
  bool IsBoundaryDelimiterLine(std::string_view line) {
    if (!StartsWith(line, dashBoundary_)) return false;
    std::string_view rest = line.substr(dashBoundary_.size());
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    // Some senders end lines with a bare "\n"; the first delimiter decides.
    if (partsRead_ == 0 && rest == "\n") {
      nlSize_ = 1;
      nlDashBoundary_ = "\n" + dashBoundary_;
    }
    return rest == Nl();
  }

  bool IsFinalBoundary(std::string_view line) const {
    if (!StartsWith(line, dashBoundary_) || line.substr(dashBoundary_.size(), 2) != "--") return false;
    std::string_view rest = line.substr(dashBoundary_.size() + 2);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    return rest.empty() || rest == Nl();
  }

  // Advances to the next part: true at a part's headers, false at the end.
  Result<bool> NextPart() {
    bool expectNewPart = false;
    for (;;) {
      auto line = ReadLine();
      if (!line) return line.error();
      std::string_view l = *line;
      const bool complete = !l.empty() && l.back() == '\n';
      if (!complete) {
        // The closing boundary may be the very last bytes of the body, with no newline after it.
        if (IsFinalBoundary(l)) return false;
        return Error{"multipart: unexpected end of body"};
      }
      if (IsBoundaryDelimiterLine(l)) {
        ++partsRead_;
        return true;
      }
      if (IsFinalBoundary(l)) return false;
      // ReadBody stops at a boundary followed by a space without seeing the rest of the line, so
      // something like "--X junk" is refused here.
      if (expectNewPart) return Error{"multipart: expecting a new part"};
      if (partsRead_ == 0) continue;  // preamble
      if (l == Nl()) {
        expectNewPart = true;
        continue;
      }
      return Error{"multipart: unexpected line between parts"};
    }
  }

  Status ReadPartHeaders(Headers& headers) {
    std::string name, value;
    bool have = false;
    // A field is added only when the next one starts or the blank line comes, because continuation
    // lines may still extend its value. The count runs over all parts of the form.
    auto flush = [&]() -> Status {
      if (have) {
        if (++headerLines_ > limits_.maxHeaderLines) return Error{"multipart: too many headers"};
        headers.Add(name, value);
      }
      have = false;
      return {};
    };
    for (;;) {
      auto line = ReadLine();
      if (!line) return line.error();
      std::string_view l = *line;
      if (l.empty() || l.back() != '\n') return Error{"multipart: unexpected end of part headers"};
      // Charged with the line ending included, and for skipped parts too.
      if (!Charge(l.size())) return TooLarge();
      l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) return flush();
      if (l[0] == ' ' || l[0] == '\t') {
        if (!have) return Error{"multipart: malformed part header"};
        // A continuation is joined with one space: "a" followed by a line "   b" gives "a b". One
        // with no field before it is an error.
        value.push_back(' ');
        size_t b = l.find_first_not_of(" \t");
        value.append(l.substr(b == std::string_view::npos ? l.size() : b));
        continue;
      }
      if (auto st = flush(); !st) return st;
      size_t colon = l.find(':');
      if (colon == std::string_view::npos || colon == 0) return Error{"multipart: malformed part header"};
      std::string_view n = l.substr(0, colon);
      for (char c : n) {
        if (!IsTokenChar(c)) return Error{"multipart: malformed part header"};
      }
      std::string_view v = l.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      name = std::string(n);
      value = std::string(v);
      have = true;
    }
  }

  // Hands the part's content to `sink` piece by piece, up to the next
  // boundary (which stays in the stream).
  template <class Sink>
  Status ReadBody(Sink&& sink) {
    uint64_t total = 0;
    for (;;) {
      std::string_view buf = in_.Window();
      size_t emit = 0;
      bool done = false;
      bool needMore = false;
      const bool eof = in_.Eof();

      auto decide = [&](std::string_view prefix, size_t at) {
        switch (MatchAfterPrefix(buf.substr(at), prefix, eof)) {
          // Not a boundary after all: with the boundary "X", content "\r\n--XY" hands out the five
          // bytes "\r\n--X" and the search goes on from "Y".
          case -1: emit = at + prefix.size(); break;
          case 0: emit = at; needMore = true; break;
          default: emit = at; done = true; break;
        }
      };
      bool decided = false;
      // An empty part can meet the boundary right after its headers.
      if (total == 0 && StartsWith(buf, dashBoundary_)) {
        decide(dashBoundary_, 0);
        decided = true;
      } else if (total == 0 && StartsWith(dashBoundary_, buf)) {
        needMore = true;
        decided = true;
      }
      if (!decided) {
        size_t i = buf.find(nlDashBoundary_);
        if (i != std::string_view::npos) {
          decide(nlDashBoundary_, i);
        } else if (StartsWith(nlDashBoundary_, buf)) {
          needMore = true;
        } else {
          // Everything before the last "\n" is content; from there on it may
          // be the start of a boundary.
          size_t last = buf.rfind(nlDashBoundary_[0]);
          // With the boundary "X" and a window "abc\r\n--", the tail from index 3 could become
          // "\r\n--X". So "abc" is handed out and the tail waits for more input.
          if (last != std::string_view::npos && StartsWith(nlDashBoundary_, buf.substr(last))) {
            emit = last;
            needMore = true;
          } else {
            emit = buf.size();
            needMore = true;
          }
        }
      }
      if (emit > 0) {
        if (auto st = sink(buf.substr(0, emit)); !st) return st;
        in_.Consume(emit);
        total += emit;
      }
      if (done) return {};
      // Refills only when the round made no progress. After handing bytes out, the loop first
      // looks again at what remains, so the window holds little more than a possible boundary
      // start when Fill runs.
      if (needMore && emit == 0) {
        if (eof) return Error{"multipart: unexpected end of body"};
        if (auto st = in_.Fill(); !st) return st;
      } else if (needMore && eof && in_.Window().empty()) {
        return Error{"multipart: unexpected end of body"};
      }
    }
  }

  BodyStream& in_;
  const MultipartLimits& limits_;
  std::string dashBoundary_;
  std::string nlDashBoundary_;
  // Length of the newline at the front of nlDashBoundary_: 2 for "\r\n", 1 once the first
  // delimiter ended in a bare "\n". The two must change together, as Nl() cuts one by the other.
  size_t nlSize_ = 2;
  size_t partsRead_ = 0;
  size_t headerLines_ = 0;
  uint64_t fileMemoryLeft_;
  uint64_t memoryLeft_;
  // When set, large files are recorded as a path and offset into this file, so it must still exist
  // when their content is read.
  std::string bodyFile_;
  std::string tempDir_;
};

// Loads the whole content into memory whatever its size, opening the file by path on each call.
Result<std::string> MultipartFile::ReadAll() const {
  if (InMemory()) return data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{ErrnoText("open " + path)};
  std::string out;
  out.resize(size);
  size_t done = 0;
  while (done < out.size()) {
    // Reads at an absolute position, since the content may lie in the middle of a spooled body:
    // with offset 500 and 100 bytes done, the next read starts at 600.
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return Error{n == 0 ? "read " + path + ": file is shorter than the upload" : ErrnoText("read " + path)};
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

MultipartForm::~MultipartForm() { RemoveTempFiles(); }

// The source must end up with no temporary files listed, or its destructor would delete files that
// now belong to this form.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values_(std::move(other.values_)), files_(std::move(other.files_)), tempFiles_(std::move(other.tempFiles_)) {
  other.values_.clear();
  other.files_.clear();
  other.tempFiles_.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  // Without this test, assigning a form to itself would delete its own files.
  if (this != &other) {
    RemoveTempFiles();
    values_ = std::move(other.values_);
    files_ = std::move(other.files_);
    tempFiles_ = std::move(other.tempFiles_);
    other.values_.clear();
    other.files_.clear();
    other.tempFiles_.clear();
  }
  return *this;
}

// Deletes only files made for this form. A spooled body is never in tempFiles_, so it is left to
// its owner. The file entries go too, as their paths may no longer exist.
void MultipartForm::RemoveTempFiles() {
  for (const auto& path : tempFiles_) ::unlink(path.c_str());
  tempFiles_.clear();
  files_.clear();
}

// The pointer leads into the form's own list, so it must not be used after the form is gone.
const MultipartFile* MultipartForm::FirstFile(std::string_view field) const {
  for (const auto& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// A field sent empty gives an empty view, while nullopt means there was no such value. The view
// refers to the form's own string.
std::optional<std::string_view> MultipartForm::FirstValue(std::string_view field) const {
  for (const auto& [n, v] : values_) {
    if (n == field) return std::string_view(v);
  }
  return std::nullopt;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return Error{"request Content-Type isn't multipart/form-data"};
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return Error{"no multipart boundary param in Content-Type"};
  return it->second;
}

Result<MultipartForm> ParseMultipartForm(const Request& req, const MultipartLimits& limits) {
  // The parsed query is not kept; this only makes a malformed query fail before the body is
  // touched.
  if (auto q = ParseQuery(req.rawQuery); !q) return q.error();
  // A missing header becomes an empty string, which gives the same error as a wrong media type.
  auto boundary = MultipartBoundary(req.headers.Get("Content-Type").value_or(""));
  if (!boundary) return boundary.error();

  MultipartForm form;
  Status st;
  if (req.BodyInFile()) {
    int fd = ::open(req.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{ErrnoText("open " + req.bodyFile)};
    BodyStream in(fd);
    // Passing the path lets large files stay in the spooled body. The descriptor is closed after
    // parsing, so reading them later depends on the path, and the server deletes that file when
    // the request is finished.
    MultipartParser parser(in, *boundary, limits, req.bodyFile);
    st = parser.Parse(form);
    ::close(fd);
  } else {
    BodyStream in(req.body);
    MultipartParser parser(in, *boundary, limits);
    st = parser.Parse(form);
  }
  if (!st) return st.error();  // `form` removes its temporary files
  return form;
}

}  // namespace crm::http
