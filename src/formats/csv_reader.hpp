#pragma once
// A strict CSV (RFC 4180) reader:
// - the separator is ","; a record ends at a line feed, and a carriage return
//   right before a line feed is dropped, inside quoted fields too (a lone
//   carriage return is an ordinary character);
// - a field may be enclosed in double quotes, inside which "" stands for one
//   quote and separators and line breaks belong to the field;
// - quotes are strict: a quote inside an unquoted field, a quote inside a
//   quoted field not followed by a separator or a line end, or a quoted field
//   that never closes is an error;
// - leading spaces are kept; there are no comment lines; empty lines give no record;
// - the first record fixes the number of fields, and a later record with
//   another number is an error (unless the caller keeps short records: then
//   only a longer one is);
// - no byte-order mark is removed and no character set converted: the bytes
//   are the texts (see charset.hpp for that step).
// Any error anywhere fails the whole text, so no partial result is returned.
//
// The text may come in pieces (CsvParser), cut anywhere: what it holds is
// bounded by the limits below as it grows, whatever the pieces say.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formats/row.hpp"
#include "util/result.hpp"

namespace crm::formats {

// The same bounds a sheet read has (see SheetLimits in workbook.hpp).
struct CsvLimits {
  size_t maxRecords = 100000;   // the header included
  size_t maxFields = 2000000;   // fields in all records together
  // The records' size in memory, estimated as TextCost and the cell and row
  // costs in row.hpp say; a field is refused as it grows past it.
  size_t maxBytes = 64u << 20;
  // Records with fewer fields than the first are returned as they are, for
  // a caller that sets them aside itself rather than refusing the text.
  bool keepShortRecords = false;
};

// Why a text was refused and where, for telling a person what to mend.
// Lines, records and fields count from 1; a record may span several lines.
struct CsvFault {
  enum class Kind {
    None, UnclosedQuote, TextAfterQuote, QuoteInField, FieldCount, TooManyFields, TooManyRecords, TooLarge
  };
  Kind kind = Kind::None;
  size_t line = 0;    // where the fault lies (for an unclosed quote: where it opens)
  size_t record = 0;  // the record it lies in
  size_t field = 0;   // the field it lies in
  size_t fields = 0;  // FieldCount: the fields the record has
  size_t expected = 0;  // FieldCount: the fields of the first record
  // In words, e.g. "record 5 has 3 fields, the header has 9".
  std::string Reason() const;
};

// Where the records lie in the text: the line each one starts on, and the
// fault when the text is refused. Finding them costs one more pass over the
// text, so only callers that show positions ask for them.
struct CsvPositions {
  std::vector<size_t> recordLines;
  CsvFault fault;
};

// Reads a text given in pieces: Feed each in order, then Finish. Once
// either returns false the text is refused and the rest need not be fed.
class CsvParser {
 public:
  // With `positions`, the records' lines and the fault are kept there too.
  explicit CsvParser(const CsvLimits& limits = {}, CsvPositions* positions = nullptr);
  bool Feed(std::string_view piece);
  bool Finish();
  // The refusal, once Feed or Finish returned false.
  const Error& Failure() const { return error_; }
  // The records, after Finish returned true.
  std::vector<Row> TakeRows() { return std::move(rows_); }

 private:
  enum class State { RecordStart, RecordStartCr, FieldStart, Unquoted, Quoted, QuotedCr, AfterQuote, AfterQuoteCr };
  bool Step(char c);
  bool StartRecord();
  bool EndField();
  bool EndRecord();
  bool Append(std::string_view text);
  bool Fail(CsvFault::Kind kind, size_t line, size_t field, const std::string& what);

  CsvLimits limits_;
  CsvPositions* positions_;
  State state_ = State::RecordStart;
  std::vector<Row> rows_;
  Row row_;
  std::string field_;
  size_t line_ = 1;        // of the byte being read
  size_t recordLine_ = 0;  // where the record being read starts
  size_t quoteLine_ = 0;   // where the quoted field being read opens
  size_t fields_ = 0;      // in all records read
  size_t bytes_ = 0;       // the records' estimated size, the field being read aside
  bool failed_ = false;
  Error error_;
};

Result<std::vector<Row>> ParseCsv(std::string_view text, const CsvLimits& limits = {},
                                  CsvPositions* positions = nullptr);

}  // namespace crm::formats
