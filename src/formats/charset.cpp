#include "formats/charset.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <unicode/ucsdet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// What one pass over the bytes (after a UTF-8 mark) learns for telling their encoding.
class EncodingClues {
 public:
  void Add(std::string_view piece) {
    utf8_.Add(piece);
    if (sample_.size() < kSampleSize) sample_.append(piece.substr(0, kSampleSize - sample_.size()));
    for (const char ch : piece) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80 && utf8Need_ == 0 && gbState_ == 0) {
        controls_ += IsControl(b) ? 1 : 0;
        continue;
      }
      TakeUtf8(b);
      TakeGb(b);
    }
  }

  bool Utf8() const { return utf8_.Valid(); }
  // Whether the UTF-8 reading is mostly letters a customer list hardly holds.
  bool Utf8LooksMisread() const { return utf8Odd_ > 0 && utf8Odd_ * 2 >= utf8Chars_; }
  // Whether the GB18030 reading is nearly all common characters (GB2312's letters and signs).
  bool GbLooksRight() const { return gbChars_ > 0 && gbOdd_ * 20 <= gbChars_; }
  // Whether the bytes hold control characters no text file has (tab, CR and LF aside).
  bool HasControls() const { return controls_ > 0; }
  std::string_view Sample() const { return sample_; }

 private:
  static constexpr size_t kSampleSize = 64u << 10;  // what ICU's detector is shown

  static bool IsControl(unsigned char b) { return (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F; }

  // Characters a UTF-8 reading of a customer list hardly holds: C1 controls,
  // U+0100..U+07FF (Latin Extended, IPA, Greek, Cyrillic, Armenian, Hebrew,
  // Arabic, ...: where two-byte GBK characters land), box drawing and blocks,
  // private use.
  static bool OddInUtf8(uint32_t cp) {
    return (cp >= 0x80 && cp < 0xA0) || (cp >= 0x100 && cp < 0x800) || (cp >= 0x2500 && cp < 0x25A0) ||
           (cp >= 0xE000 && cp < 0xF900);
  }

  void TakeUtf8(unsigned char b) {
    if (utf8Need_ > 0 && (b & 0xC0) == 0x80) {
      cp_ = (cp_ << 6) | (b & 0x3F);
      if (--utf8Need_ == 0) {
        ++utf8Chars_;
        utf8Odd_ += OddInUtf8(cp_) ? 1 : 0;
      }
      return;
    }
    utf8Need_ = 0;  // only counted for valid UTF-8, where this never cuts a sequence
    if (b < 0x80) {
      controls_ += IsControl(b) ? 1 : 0;
    } else if (b >= 0xC0 && b < 0xE0) {
      cp_ = b & 0x1F;
      utf8Need_ = 1;
    } else if (b >= 0xE0 && b < 0xF0) {
      cp_ = b & 0x0F;
      utf8Need_ = 2;
    } else if (b >= 0xF0) {
      cp_ = b & 0x07;
      utf8Need_ = 3;
    }
  }

  // GB18030's shape: a byte below 0x80 stands alone, 0x81..0xFE leads a pair
  // or (before 0x30..0x39) a four-byte sequence. A pair is common when it is
  // GB2312's: rows A1..A9 (signs) and B0..F7 (characters), columns A1..FE.
  void TakeGb(unsigned char b) {
    switch (gbState_) {
      case 0:
        if (b >= 0x81 && b <= 0xFE) {
          gbLead_ = b;
          gbState_ = 1;
        }
        return;
      case 1:
        ++gbChars_;
        if (b >= 0x30 && b <= 0x39) {
          ++gbOdd_;
          gbState_ = 2;
          return;
        }
        gbOdd_ += ((gbLead_ >= 0xA1 && gbLead_ <= 0xA9) || (gbLead_ >= 0xB0 && gbLead_ <= 0xF7)) && b >= 0xA1 &&
                          b <= 0xFE
                      ? 0
                      : 1;
        gbState_ = 0;
        return;
      default:
        gbState_ = gbState_ == 3 ? 0 : gbState_ + 1;  // the four-byte sequence's last two bytes
        return;
    }
  }

  Utf8Check utf8_;
  std::string sample_;
  uint32_t cp_ = 0;
  int utf8Need_ = 0;
  uint64_t utf8Chars_ = 0;  // non-ASCII characters of the UTF-8 reading
  uint64_t utf8Odd_ = 0;
  int gbState_ = 0;
  unsigned char gbLead_ = 0;
  uint64_t gbChars_ = 0;  // non-ASCII characters of the GB18030 reading
  uint64_t gbOdd_ = 0;
  uint64_t controls_ = 0;
};

const CsvEncoding& Named(std::string_view name) { return *CsvEncodingNamed(name); }

// The accepted encoding an ICU detector's name stands for, or nullptr.
const CsvEncoding* FromIcuName(std::string_view name) {
  if (name == "GB18030") return &Named("gb18030");
  if (name == "Big5") return &Named("big5");
  if (name == "Shift_JIS") return &Named("shift_jis");
  if (name == "ISO-8859-1" || name == "windows-1252") return &Named("latin1");
  return nullptr;
}

// Below this ICU's detector only says the bytes fit an encoding's shape, which
// short text in another one often does too.
constexpr int32_t kLeastConfidence = 15;

// The accepted encodings ICU's detector proposes for the sample, the likeliest first.
std::vector<const CsvEncoding*> IcuProposals(std::string_view sample) {
  std::vector<const CsvEncoding*> out;
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* detector = ucsdet_open(&status);
  if (U_FAILURE(status)) return out;
  ucsdet_setText(detector, sample.data(), static_cast<int32_t>(sample.size()), &status);
  int32_t found = 0;
  const UCharsetMatch** matches = U_SUCCESS(status) ? ucsdet_detectAll(detector, &found, &status) : nullptr;
  for (int32_t i = 0; matches != nullptr && U_SUCCESS(status) && i < found; ++i) {
    UErrorCode nameStatus = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &nameStatus);
    const int32_t confidence = ucsdet_getConfidence(matches[i], &nameStatus);
    if (U_FAILURE(nameStatus) || name == nullptr || confidence < kLeastConfidence) continue;
    const CsvEncoding* accepted = FromIcuName(name);
    if (accepted != nullptr && std::find(out.begin(), out.end(), accepted) == out.end()) out.push_back(accepted);
  }
  ucsdet_close(detector);
  return out;
}

using Pieces = std::function<Status(const std::function<bool(std::string_view)>&)>;

// The UTF-16 to read: the one the mark announces, else little-endian.
const char* Utf16Charset(const char* byMark) { return byMark != nullptr ? byMark : "UTF-16LE"; }

}  // namespace

const CsvEncoding* CsvEncodingNamed(std::string_view name) {
  for (const auto& encoding : kCsvEncodings) {
    if (encoding.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = encoding.name[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    if (same) return &encoding;
  }
  return nullptr;
}

std::string AcceptedCsvEncodings() {
  std::string out;
  for (size_t i = 0; i < kCsvEncodings.size(); ++i) {
    if (i > 0) out += i + 1 == kCsvEncodings.size() ? " or " : ", ";
    out += kCsvEncodings[i].name;
  }
  return out;
}

Result<const CsvEncoding*> DetectCsvEncoding(const CsvBytes& bytes) {
  auto whole = [&](const std::function<bool(std::string_view)>& f) { return ForEachPiece(bytes, f); };
  auto afterBom = [&](const std::function<bool(std::string_view)>& f) { return ForEachPieceAfterBom(bytes, f); };

  // UTF-16 is only told by its mark: without one, nothing tells it from bytes that happen to pair up.
  Result<const char*> utf16 = Utf16ByMark(bytes);
  if (!utf16) return utf16.error();
  if (*utf16 != nullptr) {
    Result<bool> decodes = DecodesCompletely(*utf16, whole);
    if (!decodes) return decodes.error();
    return *decodes ? &Named("utf-16") : nullptr;
  }

  EncodingClues clues;
  if (Status s = afterBom([&](std::string_view piece) {
        clues.Add(piece);
        return true;
      });
      !s) {
    return s.error();
  }
  auto decodes = [&](const CsvEncoding& encoding) { return DecodesCompletely(encoding.iconvName, afterBom); };
  const CsvEncoding& gb18030 = Named("gb18030");
  if (clues.Utf8()) {
    // GBK Chinese whose bytes happen to be valid UTF-8 reads as Cyrillic and
    // the like; ICU's detector calls it UTF-8 with full confidence.
    if (clues.Utf8LooksMisread() && clues.GbLooksRight()) {
      Result<bool> gb = decodes(gb18030);
      if (!gb) return gb.error();
      if (*gb) return &gb18030;
    }
    return &Named("utf-8");
  }
  Result<bool> gb = decodes(gb18030);
  if (!gb) return gb.error();
  if (*gb && clues.GbLooksRight()) return &gb18030;
  for (const CsvEncoding* proposed : IcuProposals(clues.Sample())) {
    if (proposed == &gb18030) {
      if (*gb) return &gb18030;
      continue;
    }
    if (proposed == &Named("latin1") && clues.HasControls()) continue;
    Result<bool> reads = decodes(*proposed);
    if (!reads) return reads.error();
    if (*reads) return proposed;
  }
  if (*gb) return &gb18030;
  return nullptr;
}

Result<const CsvEncoding*> ReadCsvText(const CsvBytes& bytes, const CsvEncoding* chosen,
                                       const std::function<bool(std::string_view)>& take) {
  auto whole = [&](const std::function<bool(std::string_view)>& f) { return ForEachPiece(bytes, f); };
  auto afterBom = [&](const std::function<bool(std::string_view)>& f) { return ForEachPieceAfterBom(bytes, f); };
  const CsvEncoding* encoding = chosen;
  if (encoding == nullptr) {
    Result<const CsvEncoding*> detected = DetectCsvEncoding(bytes);
    if (!detected) return detected.error();
    if (*detected == nullptr) return nullptr;
    encoding = *detected;
  }

  if (encoding == &Named("utf-8")) {
    if (chosen != nullptr) {
      Utf8Check utf8;
      if (Status s = afterBom([&](std::string_view piece) {
            utf8.Add(piece);
            return !utf8.Failed();
          });
          !s) {
        return s.error();
      }
      if (!utf8.Valid()) return nullptr;
    }
    if (Status s = afterBom(take); !s) return s.error();
    return encoding;
  }

  // UTF-16 carries its mark in the bytes converted; the others may follow a UTF-8 one.
  const char* charset = encoding->iconvName;
  Pieces source = afterBom;
  if (encoding == &Named("utf-16")) {
    Result<const char*> byMark = Utf16ByMark(bytes);
    if (!byMark) return byMark.error();
    charset = Utf16Charset(*byMark);
    source = whole;
  }
  // A pass to learn whether all of it decodes, before any text is handed on
  // (detection made it already, except for the encoding it told at once).
  if (chosen != nullptr || encoding == &Named("utf-16")) {
    Result<bool> reads = DecodesCompletely(charset, source);
    if (!reads) return reads.error();
    if (!*reads) return nullptr;
  }
  if (Status s = Convert(charset, source, take); !s) return s.error();
  return encoding;
}

std::optional<std::string> PrepareCsvText(std::string_view bytes) {
  std::string text;
  CsvBytes source;
  source.memory = bytes;
  Result<const CsvEncoding*> read = ReadCsvText(source, nullptr, [&](std::string_view piece) {
    text.append(piece);
    return true;
  });
  if (!read || *read == nullptr) return std::nullopt;
  return text;
}

}  // namespace crm::formats
