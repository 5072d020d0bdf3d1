#pragma once
// Prepares uploaded CSV bytes for the CSV reader: text that starts with a
// UTF-16 byte-order mark and decodes completely as UTF-16 is converted to
// UTF-8; otherwise a UTF-8 byte-order mark at the start is dropped, and text
// that is not valid UTF-8 but decodes completely as GB18030 (which includes
// GBK and GB2312) is converted to UTF-8; anything else is left as it is.
// A converted text loses its leading U+FEFF.
//
// The bytes are read piece by piece, from memory or from a file, and handed
// on as text piece by piece: telling the character set costs one or two
// passes more over them, never a copy of the whole.
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Hands the text to `take` in pieces, in order; `take` returns false to stop
// early. An error only when the bytes cannot be read.
Status ReadCsvText(const CsvBytes& bytes, const std::function<bool(std::string_view)>& take);

// All of it at once, for bytes already in memory.
std::string PrepareCsvText(std::string bytes);

}  // namespace crm::formats
