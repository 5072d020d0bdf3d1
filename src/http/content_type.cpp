/*
 * Names the media type of a file in two independent ways: by a table lookup on its extension, or
 * by comparing its first bytes with known signatures. The content check runs in a fixed order,
 * from markup through byte order marks and binary signatures to a scan for control bytes that
 * separates text from binary data. The first match wins, so a new signature's place in the
 * sequence matters. The views returned point at string literals and stay valid for the life of the
 * program.
 */
#include "http/content_type.hpp"

#include <array>
#include <utility>

namespace crm::http {
namespace {

// Keys are lower case and carry their dot, because the lookup lowers the extension and then
// compares exactly. The array's size is written out and has to change along with the entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 43> kByExtension = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
    {".7z", "application/x-7z-compressed"},
}};

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Changes ASCII letters only, whatever the locale.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag at the start (after white space), any letter case, ended by a
// space or ">".
bool HtmlTagAt(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // One byte more than the tag, for the character that must end it.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    // Only the data is raised to upper case, so `tag` must be given in upper case.
    if (Upper(data[k]) != tag[k]) return false;
  }
  char end = data[tag.size()];
  // The end character keeps short tags from matching longer ones: "<B" does not match "<body>",
  // because "o" follows the "b".
  return end == ' ' || end == '>';
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  // substr cuts at the end of the data, so data shorter than the prefix compares unequal and is
  // not read past its end.
  return data.substr(0, prefix.size()) == prefix;
}

// "RIFF" + 4 size bytes + the given form type.
bool Riff(std::string_view data, std::string_view form) {
  return data.size() >= 8 + form.size() && StartsWith(data, "RIFF") && data.substr(8, form.size()) == form;
}

// An MP4 file opens with an "ftyp" box: a 4-byte big-endian size, the type, the major brand, a
// minor version and then compatible brands of 4 bytes each. Any brand starting with "mp4" is
// enough.
bool Mp4(std::string_view data) {
  if (data.size() < 12) return false;
  // Each byte goes through unsigned char first, as a negative char would spread its sign bits over
  // the whole number.
  uint32_t boxSize = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the bytes given, which the caller has cut to 512 at most.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // For a box of 24 bytes this looks at offsets 8, 16 and 20. Three characters are compared, so
  // "mp41" and "mp42" both count.
  for (size_t st = 8; st + 3 <= boxSize && st + 3 <= data.size(); st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  std::string lower(ext);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kByExtension) {
    if (e == lower) return type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  // Bounds the work, and means that a control byte further on does not change the answer.
  if (data.size() > 512) data = data.substr(0, 512);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (HtmlTagAt(data, tag)) return "text/html; charset=utf-8";
  }
  {
    // Leading white space is allowed before markup only; the signatures further down must stand at
    // the very first byte.
    size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    if (StartsWith(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // The byte order marks come before the control byte scan because UTF-16 text holds a zero byte
  // for each ASCII character and would otherwise be taken for binary.
  if (StartsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes. As a plain C string this literal would end at its first
  // byte and become an empty prefix, which matches any data.
  if (StartsWith(data, "\x00\x00\x01\x00"sv) || StartsWith(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (StartsWith(data, "BM")) return "image/bmp";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "image/gif";
  // "VP" is the common start of the chunk names that follow "WEBP": "VP8 ", "VP8L" and "VP8X".
  if (Riff(data, "WEBPVP")) return "image/webp";
  if (StartsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (StartsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // Laid out like RIFF: the tag, 4 size bytes, then the form type at offset 8.
  if (data.size() >= 12 && StartsWith(data, "FORM") && data.substr(8, 4) == "AIFF") return "audio/aiff";
  if (StartsWith(data, "ID3")) return "audio/mpeg";
  if (StartsWith(data, "OggS\x00"sv)) return "application/ogg";
  if (StartsWith(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Riff(data, "AVI ")) return "video/avi";
  if (Riff(data, "WAVE")) return "audio/wave";
  if (Mp4(data)) return "video/mp4";
  if (StartsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (StartsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (StartsWith(data, "OTTO")) return "font/otf";
  if (StartsWith(data, "ttcf")) return "font/collection";
  if (StartsWith(data, "wOFF")) return "font/woff";
  if (StartsWith(data, "wOF2")) return "font/woff2";
  if (StartsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(data, "PK\x03\x04")) return "application/zip";
  if (StartsWith(data, "Rar!\x1A\x07\x00"sv) || StartsWith(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  if (StartsWith(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text. Bytes from
    // 0x80 up pass as well, so text in UTF-8 or another 8-bit encoding is not called binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  // Empty data also ends here, as no signature matches and the scan has nothing to refuse.
  return "text/plain; charset=utf-8";
}

}  // namespace crm::http
