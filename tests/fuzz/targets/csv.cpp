// The CSV reader and the character-set step before it.
// Properties:
//  - a text that parses has the same number of fields in every record, and
//    no more fields in all than the limit allows;
//  - records written back as CSV (every field quoted, or only those that
//    need it) parse to the same records;
//  - the character-set step leaves valid UTF-8 alone (less a leading
//    byte-order mark) and only ever hands on valid UTF-8 or the bytes as
//    they came (less that mark); both UTF-8 checks in the system agree.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "formats/charset.hpp"
#include "formats/csv_reader.hpp"
#include "util/utf8.hpp"

namespace {

using namespace crm;
using namespace crm::formats;

bool NeedsQuotes(const Row& row, const std::string& field) {
  return field.find_first_of(",\"\r\n") != std::string::npos || (row.size() == 1 && field.empty());
}

std::string WriteCsv(const std::vector<Row>& rows, bool quoteAll, std::string_view lineEnd) {
  std::string out;
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (quoteAll || NeedsQuotes(row, row[i])) {
        out.push_back('"');
        const std::string& f = row[i];
        for (size_t k = 0; k < f.size(); ++k) {
          if (f[k] == '"') out.push_back('"');
          // CR LF inside quotes reads as LF, so a CR that stands before an LF
          // in the field is written as CR CR LF (a lone CR, then CR LF).
          if (f[k] == '\r' && k + 1 < f.size() && f[k + 1] == '\n') out.push_back('\r');
          out.push_back(f[k]);
        }
        out.push_back('"');
      } else {
        out += row[i];
      }
    }
    out += lineEnd;
  }
  return out;
}

void CheckParsed(std::string_view text, const CsvLimits& limits) {
  auto rows = ParseCsv(text, limits);
  // Read in pieces, the text gives the same records or the same error.
  for (size_t size : {1, 3}) {
    CsvParser parser(limits);
    bool ok = true;
    for (size_t at = 0; ok && at < text.size(); at += size) ok = parser.Feed(text.substr(at, size));
    ok = ok && parser.Finish();
    FUZZ_CHECK(ok == rows.ok());
    if (ok) FUZZ_CHECK(parser.TakeRows() == *rows);
    if (!ok) FUZZ_CHECK(parser.Failure().message == rows.error().message);
  }
  if (!rows) {
    FUZZ_CHECK(!rows.error().message.empty());
    return;
  }
  size_t total = 0;
  for (const Row& row : *rows) {
    FUZZ_CHECK(!row.empty());
    FUZZ_CHECK(row.size() == rows->front().size());
    total += row.size();
  }
  FUZZ_CHECK(total <= limits.maxFields);
  for (bool quoteAll : {true, false}) {
    for (std::string_view lineEnd : {"\n", "\r\n"}) {
      auto again = ParseCsv(WriteCsv(*rows, quoteAll, lineEnd), limits);
      FUZZ_CHECK(again.ok());
      FUZZ_CHECK(*again == *rows);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  CsvLimits limits;
  limits.maxFields = data[0] < 16 ? data[0] : limits.maxFields;
  const std::string bytes(fuzz::AsText(data + 1, size - 1));
  CheckParsed(bytes, limits);

  // Valid UTF-8 always reads (as UTF-8 or, when it looks like misread GBK, as
  // GB18030), and whatever reads gives valid UTF-8.
  const std::optional<std::string> prepared = PrepareCsvText(bytes);
  std::string_view withoutBom = bytes;
  if (withoutBom.starts_with("\xEF\xBB\xBF")) withoutBom.remove_prefix(3);
  if (IsValidUtf8(withoutBom)) FUZZ_CHECK(prepared.has_value());
  if (prepared) {
    FUZZ_CHECK(IsValidUtf8(*prepared));
    if (*prepared != bytes) CheckParsed(*prepared, limits);
  }
  return 0;
}
