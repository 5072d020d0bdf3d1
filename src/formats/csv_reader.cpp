/*
 * Turns CSV bytes into rows with a state machine whose state outlives each piece, so a cut may
 * fall between a CR and its LF or inside a doubled quote. Bytes gather in field_, a finished field
 * moves to row_, and a finished record moves to rows_. The limits are checked before the text or
 * row is stored. A refusal goes through Fail, which marks the parser as failed for good. Finish
 * must follow the last Feed, since a final record without a line feed is stored only there.
 */
#include "formats/csv_reader.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace crm::formats {

// A failure caught as an exception leaves the kind at None, so this gives an empty text although
// the parse was refused; Failure() still has the message.
std::string CsvFault::Reason() const {
  const std::string at = "line " + std::to_string(line) + ", record " + std::to_string(record) + ", field " +
                         std::to_string(field);
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::UnclosedQuote:
      return "unclosed quote starting on line " + std::to_string(line) + " (record " + std::to_string(record) +
             ", field " + std::to_string(field) + ")";
    case Kind::TextAfterQuote:
      return "text after the closing quote of a quoted field on " + at;
    case Kind::QuoteInField:
      return "a quote inside a field that does not start with one on " + at;
    case Kind::FieldCount:
      return "record " + std::to_string(record) + " has " + std::to_string(fields) +
             (fields == 1 ? " field" : " fields") + ", the header has " + std::to_string(expected) + " (line " +
             std::to_string(line) + ")";
    case Kind::TooManyFields:
      return "more fields than the import takes in one file, reached on " + at;
    case Kind::TooManyRecords:
      return "more records than the import takes in one file, reached on line " + std::to_string(line) + " (record " +
             std::to_string(record) + ")";
    case Kind::TooLarge:
      return "more text than the import takes in one file, reached on " + at;
  }
  return {};
}

CsvParser::CsvParser(const CsvLimits& limits, CsvPositions* positions) : limits_(limits), positions_(positions) {
  // Clears what an earlier parse left in the caller's struct, which must outlive the parser
  // because only its address is kept.
  if (positions_ != nullptr) *positions_ = {};
}

bool CsvParser::Feed(std::string_view piece) {
  if (failed_) return false;
  try {
    size_t i = 0;
    while (i < piece.size()) {
      // Runs of plain bytes are taken whole; only the bytes that change the
      // state go one by one.
      if (state_ == State::Quoted || state_ == State::Unquoted) {
        // Inside quotes only a quote or a CR changes the state, so commas and LFs stay in the run.
        // Outside them a CR is taken as plain text and dropped later if an LF follows. For ab,c
        // the run is ab and the comma goes to Step.
        size_t stop = piece.find_first_of(state_ == State::Quoted ? std::string_view("\"\r") : std::string_view(",\n\""), i);
        if (stop == std::string_view::npos) stop = piece.size();
        if (stop > i) {
          const std::string_view run = piece.substr(i, stop - i);
          if (!Append(run)) return false;
          // An unquoted run stops before an LF and so holds none; Step counts that one.
          if (state_ == State::Quoted) line_ += static_cast<size_t>(std::count(run.begin(), run.end(), '\n'));
          i = stop;
          continue;
        }
      }
      if (!Step(piece[i])) return false;
      ++i;
    }
    return true;
  } catch (const std::exception& e) {
    // Running out of memory ends up here, for example. Kind::None leaves the caller's fault
    // untouched, and only error_ tells what happened.
    return Fail(CsvFault::Kind::None, line_, row_.size() + 1, std::string("cannot parse CSV: ") + e.what());
  }
}

bool CsvParser::Finish() {
  if (failed_) return false;
  try {
    switch (state_) {
      case State::RecordStart:
      case State::RecordStartCr:  // a carriage return at the very end: an empty line
        return true;
      case State::Unquoted:
        if (!field_.empty() && field_.back() == '\r') field_.pop_back();  // CR at the very end
        return EndField() && EndRecord();
      case State::FieldStart:  // after a final separator: an empty last field
      case State::AfterQuote:
      case State::AfterQuoteCr:
        return EndField() && EndRecord();
      case State::Quoted:
      case State::QuotedCr:
        // Names the line the quote opens on, since line_ has by now run to the end of the text.
        return Fail(CsvFault::Kind::UnclosedQuote, quoteLine_, row_.size() + 1, "quoted field never closes");
    }
    return true;
  } catch (const std::exception& e) {
    return Fail(CsvFault::Kind::None, line_, row_.size() + 1, std::string("cannot parse CSV: ") + e.what());
  }
}

bool CsvParser::Step(char c) {
  switch (state_) {
    case State::RecordStart:
      // Empty lines give no record.
      if (c == '\n') {
        ++line_;
        return true;
      }
      if (c == '\r') {
        state_ = State::RecordStartCr;
        return true;
      }
      if (!StartRecord()) return false;
      state_ = State::FieldStart;
      // c has only chosen the state and is not used up, so it goes through Step again, at most
      // three calls deep.
      return Step(c);
    case State::RecordStartCr:
      if (c == '\n') {
        ++line_;
        state_ = State::RecordStart;
        return true;
      }
      // A lone carriage return starts an unquoted field.
      if (!StartRecord()) return false;
      state_ = State::Unquoted;
      if (!Append("\r")) return false;
      return Step(c);
    case State::FieldStart:
      if (c == '"') {
        quoteLine_ = line_;
        state_ = State::Quoted;
        return true;
      }
      state_ = State::Unquoted;
      return Step(c);
    case State::Unquoted:
      if (c == ',') {
        state_ = State::FieldStart;
        return EndField();
      }
      if (c == '\n') {
        if (!field_.empty() && field_.back() == '\r') field_.pop_back();  // CR before LF
        // line_ moves on only after the record is closed, so a size fault raised here still names
        // the line the field ends on.
        if (!EndField() || !EndRecord()) return false;
        ++line_;
        state_ = State::RecordStart;
        return true;
      }
      // row_ holds only finished fields, hence the + 1 for the one being read.
      if (c == '"') return Fail(CsvFault::Kind::QuoteInField, line_, row_.size() + 1, "bare \" in non-quoted field");
      return Append(std::string_view(&c, 1));
    case State::Quoted:
      // Whether this quote closes the field or begins a pair shows only in the next byte: "a""b"
      // gives a"b.
      if (c == '"') {
        state_ = State::AfterQuote;
        return true;
      }
      if (c == '\r') {
        state_ = State::QuotedCr;
        return true;
      }
      if (c == '\n') ++line_;
      return Append(std::string_view(&c, 1));
    case State::QuotedCr:
      // CR LF inside quotes counts as LF; a lone CR is kept
      state_ = State::Quoted;
      if (c == '\n') {
        ++line_;
        return Append("\n");
      }
      // The held-back CR goes in before c is looked at: CR CR LF inside quotes becomes CR LF.
      if (!Append("\r")) return false;
      return Step(c);
    case State::AfterQuote:
      if (c == '"') {
        state_ = State::Quoted;
        return Append("\"");
      }
      if (c == ',') {
        state_ = State::FieldStart;
        return EndField();
      }
      if (c == '\n') {
        if (!EndField() || !EndRecord()) return false;
        ++line_;
        state_ = State::RecordStart;
        return true;
      }
      if (c == '\r') {
        state_ = State::AfterQuoteCr;
        return true;
      }
      return Fail(CsvFault::Kind::TextAfterQuote, line_, row_.size() + 1, "extraneous or missing \" in quoted field");
    case State::AfterQuoteCr:
      if (c == '\n') {
        if (!EndField() || !EndRecord()) return false;
        ++line_;
        state_ = State::RecordStart;
        return true;
      }
      return Fail(CsvFault::Kind::TextAfterQuote, line_, row_.size() + 1, "extraneous or missing \" in quoted field");
  }
  return true;
}

// Runs at a record's first byte, not at the line end before it, so empty lines neither count nor
// cost anything.
bool CsvParser::StartRecord() {
  recordLine_ = line_;
  // Stored before the limits are checked, so a record refused below has its line in the list too.
  if (positions_ != nullptr) positions_->recordLines.push_back(recordLine_);
  if (rows_.size() >= limits_.maxRecords) {
    return Fail(CsvFault::Kind::TooManyRecords, recordLine_, 1,
                "more than " + std::to_string(limits_.maxRecords) + " records");
  }
  // std::min keeps the unsigned subtraction from wrapping. With maxBytes 100 and bytes_ 90, 10 are
  // left and a cost of 11 is refused.
  if (kRowCost > limits_.maxBytes - std::min(bytes_, limits_.maxBytes)) {
    return Fail(CsvFault::Kind::TooLarge, recordLine_, 1, "too much text");
  }
  bytes_ += kRowCost;
  if (!rows_.empty()) row_.reserve(rows_.front().size());
  return true;
}

// The cost covers the whole field so far and is not added to bytes_ here; EndField charges it
// once, or earlier bytes would count again with each call.
bool CsvParser::Append(std::string_view text) {
  // The field is bounded by what the records may still hold, before it grows.
  const size_t cost = kCellCost + TextCost(field_.size() + text.size());
  if (cost > limits_.maxBytes - std::min(bytes_, limits_.maxBytes)) {
    return Fail(CsvFault::Kind::TooLarge, line_, row_.size() + 1, "too much text");
  }
  field_.append(text);
  return true;
}

bool CsvParser::EndField() {
  if (++fields_ > limits_.maxFields) {
    return Fail(CsvFault::Kind::TooManyFields, recordLine_, row_.size() + 1, "too many fields");
  }
  const size_t cost = kCellCost + TextCost(field_.size());
  if (cost > limits_.maxBytes - std::min(bytes_, limits_.maxBytes)) {
    return Fail(CsvFault::Kind::TooLarge, line_, row_.size() + 1, "too much text");
  }
  bytes_ += cost;
  // A field grown a byte at a time may hold twice its size: the records keep only what they use.
  if (field_.capacity() - field_.size() > 64) field_.shrink_to_fit();
  row_.push_back(std::move(field_));
  // A moved-from string has unspecified content, so the next field starts from a new one.
  field_ = std::string();
  return true;
}

bool CsvParser::EndRecord() {
  // With a 9-field header, a record of 7 passes under keepShortRecords and one of 10 is refused.
  // The first record passes at any width.
  const bool shortKept = limits_.keepShortRecords && !rows_.empty() && row_.size() < rows_.front().size();
  if (!rows_.empty() && row_.size() != rows_.front().size() && !shortKept) {
    if (positions_ != nullptr) {
      // Fail fills in only the kind and the place, so the two counts are set here.
      positions_->fault.fields = row_.size();
      positions_->fault.expected = rows_.front().size();
    }
    return Fail(CsvFault::Kind::FieldCount, recordLine_, row_.size(),
                "wrong number of fields (" + std::to_string(row_.size()) + " instead of " +
                    std::to_string(rows_.front().size()) + ")");
  }
  rows_.push_back(std::move(row_));
  row_ = Row();
  return true;
}

// Returns false so that callers can return its result directly. The record being read is not in
// rows_ yet: with two rows stored, the fault lies in record 3.
bool CsvParser::Fail(CsvFault::Kind kind, size_t line, size_t field, const std::string& what) {
  failed_ = true;
  if (positions_ != nullptr && kind != CsvFault::Kind::None) {
    positions_->fault.kind = kind;
    positions_->fault.line = line;
    positions_->fault.record = rows_.size() + 1;
    positions_->fault.field = field;
  }
  error_ = Error{what + " on line " + std::to_string(line)};
  return false;
}

Result<std::vector<Row>> ParseCsv(std::string_view text, const CsvLimits& limits, CsvPositions* positions) {
  CsvParser parser(limits, positions);
  if (!parser.Feed(text) || !parser.Finish()) return parser.Failure();
  return parser.TakeRows();
}

}  // namespace crm::formats
