#pragma once
// Prepares uploaded CSV bytes for the CSV reader, in one of the accepted
// encodings (kCsvEncodings), chosen by the caller or told from the bytes:
// - text that starts with a UTF-16 byte-order mark is UTF-16 (and nothing
//   else when it does not decode as such);
// - valid UTF-8 is UTF-8, unless its UTF-8 reading is mostly letters a
//   customer list hardly holds (Cyrillic, Greek, Latin Extended, box
//   drawing: what GBK Chinese looks like when read as UTF-8) while its
//   GB18030 reading is nearly all common Chinese characters;
// - else GB18030 (which includes GBK and GB2312) when its reading is nearly
//   all common characters;
// - else the accepted encoding ICU's detector rates highest among those
//   that decode all the bytes (Big5, Shift-JIS, Latin-1 for text without
//   control characters);
// - else GB18030 when it decodes at all; else none reads the file.
// A UTF-8 byte-order mark at the start is dropped, and a converted text
// loses its leading U+FEFF.
//
// The bytes are read piece by piece, from memory or from a file, and handed
// on as text piece by piece: telling the character set costs one or two
// passes more over them, never a copy of the whole.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/utf8.hpp"

namespace crm::formats {

// Where CSV bytes lie: in memory (`path` empty), or `length` bytes at
// `offset` of the file at `path`.
struct CsvBytes {
  std::string_view memory;
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  size_t pieceSize = 1u << 20;  // bytes read at a time
};

// An encoding a CSV file may come in.
struct CsvEncoding {
  std::string_view name;  // as clients name it
  const char* iconvName;  // as the converter does; UTF-16 without a mark is read little-endian
};

// The encodings a CSV file is read in, by the names clients choose them by.
// Latin-1 is read as Windows-1252, the superset Western Windows writes.
inline constexpr std::array<CsvEncoding, 6> kCsvEncodings{{
    {"utf-8", "UTF-8"},
    {"gb18030", "GB18030"},
    {"big5", "BIG5"},
    {"shift_jis", "CP932"},
    {"latin1", "WINDOWS-1252"},
    {"utf-16", "UTF-16LE"},
}};

// The accepted encoding of that name (letter case aside), or nullptr.
const CsvEncoding* CsvEncodingNamed(std::string_view name);

// The accepted names for a person: "utf-8, gb18030, ... or utf-16".
std::string AcceptedCsvEncodings();

// The encoding the bytes are told to be in, or nullptr when no accepted one reads them.
Result<const CsvEncoding*> DetectCsvEncoding(const CsvBytes& bytes);

// Hands the text to `take` in pieces, in order; `take` returns false to stop
// early. Reads in `chosen`, or in the detected encoding when it is nullptr;
// answers the encoding read, or nullptr (and hands on nothing) when the bytes
// do not read in it. An error only when the bytes cannot be read.
Result<const CsvEncoding*> ReadCsvText(const CsvBytes& bytes, const CsvEncoding* chosen,
                                       const std::function<bool(std::string_view)>& take);

// All of it at once in the detected encoding, for bytes already in memory;
// nothing when no accepted encoding reads them.
std::optional<std::string> PrepareCsvText(std::string_view bytes);

}  // namespace crm::formats
