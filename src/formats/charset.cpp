#include "formats/charset.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace crm::formats {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Hands the raw bytes to `take` piece by piece; stops when `take` returns false.
Status ForEachPiece(const CsvBytes& bytes, const std::function<bool(std::string_view)>& take) {
  const size_t pieceSize = std::max<size_t>(bytes.pieceSize, 1);
  if (bytes.path.empty()) {
    for (size_t at = 0; at < bytes.memory.size(); at += pieceSize) {
      if (!take(bytes.memory.substr(at, pieceSize))) break;
    }
    return {};
  }
  const int fd = ::open(bytes.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"cannot open " + bytes.path + ": " + std::strerror(errno)};
  std::vector<char> buffer(pieceSize);
  uint64_t at = bytes.offset;
  const uint64_t end = bytes.offset + bytes.length;
  Status status;
  while (at < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(pieceSize, end - at));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      status = Error{"cannot read " + bytes.path + ": " + (got < 0 ? std::strerror(errno) : "the file is shorter")};
      break;
    }
    at += static_cast<uint64_t>(got);
    if (!take(std::string_view(buffer.data(), static_cast<size_t>(got)))) break;
  }
  ::close(fd);
  return status;
}

// Drops a UTF-8 byte-order mark from the very start of a stream of pieces,
// however the pieces cut it.
class BomDropper {
 public:
  // The part of `piece` after the mark; empty while the start is still undecided.
  std::string_view Next(std::string_view piece) {
    if (decided_) return piece;
    const size_t take = std::min(piece.size(), kUtf8Bom.size() - held_.size());
    held_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (held_.size() < kUtf8Bom.size() && kUtf8Bom.starts_with(held_)) return {};
    decided_ = true;
    if (held_ != kUtf8Bom) {
      pending_ = std::move(held_);  // not a mark: these bytes are text
    }
    return piece;
  }
  // Bytes held back as a possible mark that turned out to be text, handed
  // out once before the rest.
  std::string TakePending() { return std::exchange(pending_, {}); }
  // At the end of the stream: the held bytes when they never became a whole mark.
  std::string Rest() { return decided_ ? TakePending() : std::exchange(held_, {}); }

 private:
  std::string held_;
  std::string pending_;
  bool decided_ = false;
};

// Calls `take` with the text after the byte-order mark, piece by piece.
Status ForEachPieceAfterBom(const CsvBytes& bytes, const std::function<bool(std::string_view)>& take) {
  BomDropper bom;
  bool going = true;
  auto pass = [&](std::string_view piece) {
    std::string_view rest = bom.Next(piece);
    if (std::string held = bom.TakePending(); !held.empty()) going = take(held);
    if (going && !rest.empty()) going = take(rest);
    return going;
  };
  Status status = ForEachPiece(bytes, pass);
  if (!status) return status;
  if (std::string rest = bom.Rest(); going && !rest.empty()) take(rest);
  return {};
}

// Whether pieces together are well-formed UTF-8: a sequence cut by a piece's
// end is completed from the next.
class Utf8Check {
 public:
  void Add(std::string_view piece) {
    if (!valid_) return;
    if (!carry_.empty()) {
      const size_t need = Expected(static_cast<unsigned char>(carry_[0]));
      const size_t take = std::min(piece.size(), need - carry_.size());
      carry_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (carry_.size() < need) return;
      if (Utf8SequenceLength(carry_, 0) != carry_.size()) {
        valid_ = false;
        return;
      }
      carry_.clear();
    }
    const size_t cut = CutTail(piece);
    if (!IsValidUtf8(piece.substr(0, piece.size() - cut))) {
      valid_ = false;
      return;
    }
    carry_.assign(piece.substr(piece.size() - cut));
  }
  // Whether some byte already broke the rules.
  bool Failed() const { return !valid_; }
  bool Valid() const { return valid_ && carry_.empty(); }

 private:
  // How many bytes a sequence led by `lead` has; 0 for a byte that leads none.
  static size_t Expected(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
  }
  // The bytes at the end of a piece that begin a sequence the piece cuts short.
  static size_t CutTail(std::string_view s) {
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      return Expected(c) > back ? back : 0;
    }
    return 0;
  }

  std::string carry_;
  bool valid_ = true;
};

// A character set to UTF-8, piece by piece; a character cut by a piece's end
// is completed from the next.
class Decoder {
 public:
  explicit Decoder(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~Decoder() {
    if (Opened()) iconv_close(cd_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool Opened() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The UTF-8 text of this piece (plus any character cut before it), or
  // nothing when some byte does not decode.
  std::optional<std::string_view> Decode(std::string_view piece) {
    carry_.append(piece);
    out_.resize(carry_.size() * 2 + 16);
    char* src = carry_.data();
    size_t srcLeft = carry_.size();
    char* dst = out_.data();
    size_t dstLeft = out_.size();
    while (srcLeft > 0) {
      if (iconv(cd_, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) {
        const size_t used = out_.size() - dstLeft;
        out_.resize(out_.size() * 2);
        dst = out_.data() + used;
        dstLeft = out_.size() - used;
        continue;
      }
      if (errno == EINVAL) break;  // cut off in the middle of a character: the rest comes next
      return std::nullopt;         // EILSEQ: not in this character set
    }
    carry_.erase(0, carry_.size() - srcLeft);
    return std::string_view(out_.data(), out_.size() - dstLeft);
  }
  // Whether the last character was whole.
  bool Complete() const { return carry_.empty(); }

 private:
  iconv_t cd_;
  std::string carry_;
  std::string out_;
};

// Whether all the bytes decode from `charset`, cut characters included.
Result<bool> DecodesCompletely(const char* charset,
                               const std::function<Status(const std::function<bool(std::string_view)>&)>& pieces) {
  Decoder check(charset);
  bool decodes = check.Opened();
  if (decodes) {
    if (Status s = pieces([&](std::string_view piece) {
          decodes = check.Decode(piece).has_value();
          return decodes;
        });
        !s) {
      return s.error();
    }
  }
  return decodes && check.Complete();
}

// Hands on the text decoded from `charset`, a leading U+FEFF dropped.
Status Convert(const char* charset, const std::function<Status(const std::function<bool(std::string_view)>&)>& pieces,
               const std::function<bool(std::string_view)>& take) {
  Decoder decoder(charset);
  BomDropper bom;  // the source's own byte-order mark converts to U+FEFF
  bool going = true;
  Status status = pieces([&](std::string_view piece) {
    std::optional<std::string_view> text = decoder.Decode(piece);
    if (!text) return going = false;  // the check before read these very bytes
    std::string_view rest = bom.Next(*text);
    if (std::string held = bom.TakePending(); !held.empty()) going = take(held);
    if (going && !rest.empty()) going = take(rest);
    return going;
  });
  if (!status) return status;
  if (std::string rest = bom.Rest(); going && !rest.empty()) take(rest);
  return {};
}

// The UTF-16 a byte-order mark at the very start announces, or nullptr.
Result<const char*> Utf16ByMark(const CsvBytes& bytes) {
  std::string head;
  if (Status s = ForEachPiece(bytes, [&](std::string_view piece) {
        head.append(piece.substr(0, 2 - head.size()));
        return head.size() < 2;
      });
      !s) {
    return s.error();
  }
  if (head == "\xFF\xFE") return "UTF-16LE";
  if (head == "\xFE\xFF") return "UTF-16BE";
  return nullptr;
}

}  // namespace

Status ReadCsvText(const CsvBytes& bytes, const std::function<bool(std::string_view)>& take) {
  auto whole = [&](const std::function<bool(std::string_view)>& f) { return ForEachPiece(bytes, f); };
  auto afterBom = [&](const std::function<bool(std::string_view)>& f) { return ForEachPieceAfterBom(bytes, f); };

  // UTF-16 is only taken with its mark: without one, nothing tells it from bytes that happen to pair up.
  Result<const char*> utf16 = Utf16ByMark(bytes);
  if (!utf16) return utf16.error();
  if (*utf16 != nullptr) {
    Result<bool> decodes = DecodesCompletely(*utf16, whole);
    if (!decodes) return decodes.error();
    if (*decodes) return Convert(*utf16, whole, take);
  }

  Utf8Check utf8;
  if (Status s = afterBom([&](std::string_view piece) {
        utf8.Add(piece);
        return !utf8.Failed();
      });
      !s) {
    return s;
  }
  if (utf8.Valid()) return afterBom(take);

  // A pass to learn whether all of it decodes, before any text is handed on.
  Result<bool> gb18030 = DecodesCompletely("GB18030", afterBom);
  if (!gb18030) return gb18030.error();
  if (!*gb18030) return afterBom(take);
  return Convert("GB18030", afterBom, take);
}

std::string PrepareCsvText(std::string bytes) {
  std::string text;
  CsvBytes source;
  source.memory = bytes;
  (void)ReadCsvText(source, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

}  // namespace crm::formats
