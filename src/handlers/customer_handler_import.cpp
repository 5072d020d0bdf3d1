// The bulk import: one uploaded workbook (.xlsx) or CSV file, rows after the
// header turned into customers by a fixed column order, rows whose key (the
// description unless the request chose another match) is already stored
// skipped as duplicates.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "formats/charset.hpp"
#include "formats/csv_reader.hpp"
#include "formats/workbook.hpp"
#include "handlers/customer_handler.hpp"
#include "handlers/import_mapping.hpp"
#include "http/url.hpp"
#include "http/multipart.hpp"
#include "json/json_writer.hpp"
#include "metrics/metrics.hpp"
#include "util/error_codes.hpp"
#include "util/heap.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace crm::handlers {
namespace {

using formats::Row;

const Error kDuplicateCheckFailed{"Error checking for duplicate customer", ErrorKind::Internal,
                                  codes::kDuplicateCheckFailed};

// File content of the form held in memory; larger uploads go to temporary files.
constexpr uint64_t kFormMemoryBudget = 10u << 20;

bool EndsWithXlsx(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == ".xlsx";
}

std::string CsvFaultCode(formats::CsvFault::Kind kind) {
  using Kind = formats::CsvFault::Kind;
  switch (kind) {
    case Kind::UnclosedQuote: return "unclosedQuote";
    case Kind::TextAfterQuote: return "textAfterQuote";
    case Kind::QuoteInField: return "quoteInField";
    case Kind::FieldCount: return "fieldCount";
    case Kind::TooManyFields: return "tooManyFields";
    case Kind::TooManyRecords: return "tooManyRecords";
    case Kind::TooLarge: return "tooLarge";
    case Kind::None: break;
  }
  return "csv";
}

// What reading an upload gave: its rows, or the import's 400 text. When
// asked to explain (a preview), also where the rows lie and why a refused
// file was refused, for a person to mend it.
struct Rows {
  std::vector<Row> rows;
  const char* error = nullptr;  // the 400 text when the upload cannot be read
  std::string_view errorCode;   // and its code

  std::vector<size_t> recordLines;  // CSV: the line each record starts on
  std::string_view encoding;        // CSV: the character set it was read in
  std::string code;                 // refused: a short name of the fault for clients
  std::string reason;               // refused: the fault in words
  formats::CsvFault csv;            // refused CSV: where
  long sheetRow = 0;                // refused sheet: the row being read, 0 if none
};

// A reader's own words about a spooled upload may name the spool file: a
// client is told about "the upload" instead.
std::string WithoutSpoolPath(std::string message, const http::MultipartFile& file) {
  if (file.path.empty()) return message;
  for (size_t at = message.find(file.path); at != std::string::npos; at = message.find(file.path, at)) {
    message.replace(at, file.path.size(), "the upload");
  }
  return message;
}

// The workbook is read where the upload lies, in memory or in its file,
// never copied: the form outlives the workbook.
Rows ReadWorkbookRows(const http::MultipartFile& file, bool explain) {
  auto workbook = file.InMemory() ? formats::Workbook::OpenView(file.data)
                                  : formats::Workbook::OpenFile(file.path, file.offset, file.size);
  Rows out;
  if (!workbook) {
    out.error = "Unable to open Excel file";
    out.errorCode = codes::kInvalidWorkbook;
    if (explain) {
      out.code = "workbook";
      out.reason = WithoutSpoolPath(workbook.error().message, file);
    }
    return out;
  }
  const auto& sheets = workbook->SheetNames();
  if (sheets.empty()) {
    out.error = "No sheets found in Excel file";
    out.errorCode = codes::kNoSheets;
    if (explain) {
      out.code = "noSheets";
      out.reason = "the workbook lists no sheet";
    }
    return out;
  }
  auto rows = workbook->ReadRows(sheets.front(), {}, explain ? &out.sheetRow : nullptr);
  if (!rows) {
    out.error = "Unable to read Excel file";
    out.errorCode = codes::kInvalidSheet;
    if (explain) {
      out.code = "sheet";
      out.reason = "sheet \"" + sheets.front() + "\": " + WithoutSpoolPath(rows.error().message, file);
    }
    return out;
  }
  out.rows = std::move(*rows);
  return out;
}

// How the request asked the import to treat the upload.
struct ImportChoices {
  storage::MatchRule match = storage::MatchRule::Description;
  // CSV records with fewer fields than the header are set aside and
  // reported rather than refusing the file.
  bool skipShortRows = false;
  storage::ImportMode mode = storage::ImportMode::Skip;
  // From the form: whether the first row is a header, and the columns' fields
  // as the client confirmed them (none: today's fixed column order).
  bool hasHeader = true;
  std::optional<ColumnMapping> mapping;
  // The character set a CSV file is read in; none: told from its bytes.
  const formats::CsvEncoding* encoding = nullptr;
  std::string mappingJson;  // as sent, for the import's record
  // Whether the request used any of the mapped import's choices (mode,
  // mapping, hasHeader, match=id): only then do replies carry their members,
  // so that every other request is answered as it always was.
  bool extended = false;

  const ColumnMapping& Columns() const {
    static const ColumnMapping kFixed = FixedColumnMapping();
    return mapping ? *mapping : kFixed;
  }
};

bool FillsNothing(const ImportChoices& choices, const storage::ImportRow& row) {
  return choices.mapping && row.given.empty() && row.customer.id.empty();
}

// The import's text for a CSV file that does not read in `chosen` (none: in no accepted encoding).
const char* UnreadableText(const formats::CsvEncoding* chosen) {
  static const std::string kUndetected =
      "Unable to tell the file's character set: save it as " + formats::AcceptedCsvEncodings() + " or choose one";
  static const std::vector<std::string> kNotChosen = [] {
    std::vector<std::string> texts;
    for (const auto& encoding : formats::kCsvEncodings) {
      texts.push_back("The file does not read as " + std::string(encoding.name) + ": choose another of " +
                      formats::AcceptedCsvEncodings());
    }
    return texts;
  }();
  if (chosen == nullptr) return kUndetected.c_str();
  return kNotChosen[static_cast<size_t>(chosen - formats::kCsvEncodings.data())].c_str();
}

// The CSV is read where the upload lies, in memory or in its file, a piece
// at a time: only the records are kept, within the reader's limits.
Rows ReadCsvRows(const http::MultipartFile& file, bool explain, bool keepShort,
                 const formats::CsvEncoding* encoding) {
  Rows out;
  formats::CsvBytes source;
  if (file.InMemory()) {
    source.memory = file.data;
  } else {
    source.path = file.path;
    source.offset = file.offset;
    source.length = file.size;
  }
  formats::CsvPositions positions;
  formats::CsvLimits limits;
  limits.keepShortRecords = keepShort;
  // Set-aside records are reported by their line: their positions are found then too.
  formats::CsvParser parser(limits, explain || keepShort ? &positions : nullptr);
  const Result<const formats::CsvEncoding*> read =
      formats::ReadCsvText(source, encoding, [&](std::string_view piece) { return parser.Feed(piece); });
  if (!read) {
    out.error = "Unable to read file";
    out.errorCode = codes::kFileUnreadable;
    if (explain) {
      out.code = "unreadable";
      out.reason = WithoutSpoolPath(read.error().message, file);
    }
    return out;
  }
  if (*read == nullptr) {
    out.error = UnreadableText(encoding);
    out.errorCode = codes::kUnreadableEncoding;
    if (explain) {
      out.code = "encoding";
      out.reason = out.error;
    }
    return out;
  }
  out.encoding = (*read)->name;
  if (!parser.Finish()) {
    out.error = "Unable to parse CSV file";
    out.errorCode = codes::kInvalidCsv;
    if (explain) {
      out.csv = positions.fault;
      out.code = CsvFaultCode(positions.fault.kind);
      out.reason = positions.fault.kind == formats::CsvFault::Kind::None ? parser.Failure().message
                                                                          : positions.fault.Reason();
    }
    return out;
  }
  out.rows = parser.TakeRows();
  out.recordLines = std::move(positions.recordLines);
  return out;
}

Rows ReadUpload(const http::MultipartFile& file, bool explain, const ImportChoices& choices) {
  return EndsWithXlsx(file.fileName) ? ReadWorkbookRows(file, explain)
                                     : ReadCsvRows(file, explain, choices.skipShortRows, choices.encoding);
}

// Whether a row after the first is set aside as short: only CSV records
// can be (a sheet row simply ends at its last filled cell), and only when
// the request asked for it, the parser having refused them otherwise.
bool IsShortRow(const Rows& read, size_t i) {
  return !read.recordLines.empty() && read.rows[i].size() < read.rows.front().size();
}

// Why a data row is not imported, as the mapped preview names it.
std::string_view IgnoredBecause(const Rows& read, size_t i) {
  return IsShortRow(read, i) ? "shortRow" : "tooFewCells";
}

// A mapped row whose mapped cells are all empty fills nothing and is
// skipped, rather than making a blank customer. (Without a mapping every row
// of two cells imports, as it always did.)
constexpr std::string_view kFillsNothing = "fillsNothing";

// Whether a row is imported: a data row of at least two cells that is not
// set aside as short.
bool IsCandidate(const Rows& read, size_t i) { return read.rows[i].size() >= 2 && !IsShortRow(read, i); }

// How many data rows a preview shows with their fate.
constexpr size_t kPreviewRows = 20;

void WriteRefusal(const Rows& read, http::Response& res) {
  json::Writer w;
  w.BeginObject();
  w.Key("error").String(read.error);
  w.Key("problem").BeginObject();
  w.Key("code").String(read.code);
  const formats::CsvFault& csv = read.csv;
  if (csv.kind == formats::CsvFault::Kind::FieldCount) w.Key("expected").Int(static_cast<int64_t>(csv.expected));
  if (csv.field > 0) w.Key("field").Int(static_cast<int64_t>(csv.field));
  if (csv.kind == formats::CsvFault::Kind::FieldCount) w.Key("fields").Int(static_cast<int64_t>(csv.fields));
  if (csv.line > 0) w.Key("line").Int(static_cast<int64_t>(csv.line));
  w.Key("reason").String(read.reason);
  if (csv.record > 0) w.Key("record").Int(static_cast<int64_t>(csv.record));
  if (read.sheetRow > 0) w.Key("row").Int(read.sheetRow);
  w.EndObject();
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
  // The refusal's code is the one the import's own 400 would carry.
  res.headers.Set("X-Error-Code", read.errorCode);
}

// The customer a row becomes, as the import maps its columns (identifier
// and creation time aside: the import sets them when it saves). Optional
// members and lists appear only when the row sets them, as in a record.
void WriteMapped(json::Writer& w, const models::Customer& c) {
  w.BeginObject();
  for (const auto& f : models::kCustomerFields) {
    if (!f.imported) continue;
    if (const auto* list = std::get_if<models::TextList models::Customer::*>(&f.member)) {
      if ((c.*(*list)).empty()) continue;
      w.Key(f.key).BeginArray();
      for (const auto& item : c.*(*list)) w.String(item);
      w.EndArray();
    } else if (const auto* optional = std::get_if<models::OptionalText models::Customer::*>(&f.member)) {
      if (c.*(*optional)) w.Key(f.key).String(*(c.*(*optional)));
    } else {
      w.Key(f.key).String(models::FieldText(c, f));
    }
  }
  w.EndObject();
}

// How many data rows the preview gives as their cells, under the mapping table.
constexpr size_t kSampleRows = 5;

std::string_view FateName(storage::RowFate fate) {
  switch (fate) {
    case storage::RowFate::Update: return "update";
    case storage::RowFate::Same: return "same";
    case storage::RowFate::Duplicate: return "duplicate";
    case storage::RowFate::New: break;
  }
  return "new";
}

// What the import would do with the upload: its counts, and the first rows
// with their fate (new, duplicate, skipped; update and same when a mode is
// chosen) and the customer each becomes; for a file the import refuses, its
// text and where and why. Rows that are duplicates only because their
// description is empty are marked (a stored customer or an earlier row with
// none makes every blank one a duplicate under the default rule), so that a
// person sees why before importing. Beside them, for the mapping table: the
// proposed field of each column, the first rows' cells and how many cells of
// each column hold data.
void PreviewImport(Rows read, const ImportChoices& choices, storage::CustomerStorage& store, http::Response& res) {
  if (read.error != nullptr) return WriteRefusal(read, res);

  struct Shown {
    size_t position;                  // in the rows, the header being 0
    std::optional<size_t> candidate;  // none: skipped
    models::Customer skipped;         // what a skipped row holds
    std::string_view reason;          // and why
  };
  const size_t first = choices.hasHeader ? 1 : 0;
  std::vector<Shown> shown;
  std::vector<storage::ImportRow> candidates;
  std::vector<size_t> candidatePositions;
  std::vector<Row> sample;
  std::vector<int64_t> filled;
  int64_t skipped = 0;
  int64_t shortRows = 0;
  for (size_t i = first; i < read.rows.size(); ++i) {
    const bool show = i - first < kPreviewRows;
    if (filled.size() < read.rows[i].size()) filled.resize(read.rows[i].size());
    for (size_t c = 0; c < read.rows[i].size(); ++c) filled[c] += Trim(read.rows[i][c]).empty() ? 0 : 1;
    if (sample.size() < kSampleRows) sample.push_back(read.rows[i]);
    if (!IsCandidate(read, i)) {
      ++skipped;
      shortRows += IsShortRow(read, i) ? 1 : 0;
      if (show) {
        shown.push_back({i, std::nullopt, RowFromCells(read.rows[i], choices.Columns()).customer, IgnoredBecause(read, i)});
      }
      continue;
    }
    storage::ImportRow row = RowFromCells(read.rows[i], choices.Columns());
    if (FillsNothing(choices, row)) {
      ++skipped;
      if (show) shown.push_back({i, std::nullopt, std::move(row.customer), kFillsNothing});
      continue;
    }
    if (show) shown.push_back({i, candidates.size(), {}, {}});
    candidatePositions.push_back(i);
    candidates.push_back(std::move(row));
  }
  const std::vector<std::string> header =
      choices.hasHeader && !read.rows.empty() ? read.rows.front() : std::vector<std::string>();
  if (filled.size() < header.size()) filled.resize(header.size());
  ColumnMapping proposed = choices.hasHeader ? ProposeMapping(header) : FixedColumnMapping();
  proposed.resize(filled.size());

  // As the import, no store call without a data row.
  storage::ImportPlan plan;
  if (!candidates.empty()) {
    auto planned = store.PlanImportNow(candidates, choices.match, choices.mode);
    if (!planned) return http::WriteError(res, kDuplicateCheckFailed);
    plan = std::move(*planned);
  }
  const bool byDescription = choices.match == storage::MatchRule::Description;
  auto emptyDescription = [&](size_t k) {
    return byDescription && plan.rows[k].fate == storage::RowFate::Duplicate &&
           candidates[k].customer.description.empty();
  };
  int64_t emptyDescriptions = 0;
  for (size_t k = 0; k < plan.rows.size(); ++k) emptyDescriptions += emptyDescription(k) ? 1 : 0;

  json::Writer w;
  w.BeginObject();
  w.Key("duplicateCount").Int(plan.tally.duplicates);
  if (emptyDescriptions > 0) w.Key("emptyDescriptionCount").Int(emptyDescriptions);
  if (!read.encoding.empty()) w.Key("encoding").String(read.encoding);
  w.Key("filledCells").BeginArray();
  for (int64_t n : filled) w.Int(n);
  w.EndArray();
  w.Key("header").BeginArray();
  for (const auto& cell : header) w.String(cell);
  w.EndArray();
  w.Key("importedCount").Int(plan.tally.imported);
  w.Key("proposedMapping").BeginArray();
  for (const auto& target : proposed) w.String(TargetKey(target));
  w.EndArray();
  w.Key("rowCount").Int(static_cast<int64_t>(read.rows.size() > first ? read.rows.size() - first : 0));
  w.Key("rows").BeginArray();
  for (const auto& row : shown) {
    w.BeginObject();
    if (row.candidate && choices.extended) {
      const auto& changed = plan.rows[*row.candidate].changed;
      if (!changed.empty()) {
        w.Key("changedFields").BeginArray();
        for (size_t f : changed) w.String(models::kCustomerFields[f].key);
        w.EndArray();
      }
    }
    w.Key("customer");
    WriteMapped(w, row.candidate ? candidates[*row.candidate].customer : row.skipped);
    const storage::RowPlan* verdict = row.candidate ? &plan.rows[*row.candidate] : nullptr;
    if (verdict != nullptr && verdict->earlier) {
      w.Key("duplicateOfRow").Int(static_cast<int64_t>(candidatePositions[*verdict->earlier] + 1));
    }
    if (row.candidate && emptyDescription(*row.candidate)) w.Key("emptyDescription").Bool(true);
    w.Key("fate").String(verdict == nullptr ? "skipped" : FateName(verdict->fate));
    const bool isShort = !row.candidate && IsShortRow(read, row.position);
    if (isShort) w.Key("fields").Int(static_cast<int64_t>(read.rows[row.position].size()));
    if (row.position < read.recordLines.size()) {
      w.Key("line").Int(static_cast<int64_t>(read.recordLines[row.position]));
    }
    if (choices.extended && verdict != nullptr && !verdict->storedId.empty() && !verdict->earlier) {
      w.Key("matchedId").String(verdict->storedId);
    }
    if (choices.extended && verdict == nullptr) w.Key("reason").String(row.reason);
    w.Key("row").Int(static_cast<int64_t>(row.position + 1));
    if (isShort) w.Key("shortRow").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  if (choices.extended) w.Key("sameCount").Int(plan.tally.unchanged);
  w.Key("sampleRows").BeginArray();
  for (const auto& cells : sample) {
    w.BeginArray();
    for (const auto& cell : cells) w.String(cell);
    w.EndArray();
  }
  w.EndArray();
  if (choices.skipShortRows) w.Key("shortRowCount").Int(shortRows);
  w.Key("skippedCount").Int(skipped);
  if (choices.extended) w.Key("updateCount").Int(plan.tally.updated);
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

// The request's choices: `match` (description, the default, name, phone or email) and
// `shortRows` (refuse, the default, or skip). Another value is refused
// before the upload is read.
Result<ImportChoices> ReadImportChoices(std::string_view rawQuery) {
  ImportChoices choices;
  if (auto match = http::FirstQueryValue(rawQuery, "match")) {
    auto rule = storage::MatchRuleNamed(*match);
    if (!rule) {
      return Error{"Invalid match \"" + *match + "\": use description, name, phone or email", ErrorKind::Invalid,
                   codes::kInvalidMatch};
    }
    choices.match = *rule;
  }
  if (auto shortRows = http::FirstQueryValue(rawQuery, "shortRows")) {
    if (*shortRows != "skip" && *shortRows != "refuse") {
      return Error{"Invalid shortRows \"" + *shortRows + "\": use skip or refuse", ErrorKind::Invalid,
                   codes::kInvalidShortRows};
    }
    choices.skipShortRows = *shortRows == "skip";
  }
  if (auto mode = http::FirstQueryValue(rawQuery, "mode")) {
    auto named = storage::ImportModeNamed(*mode);
    if (!named) {
      return Error{"Invalid mode \"" + *mode + "\": use skip or update", ErrorKind::Invalid, codes::kInvalidMode};
    }
    choices.mode = *named;
    choices.extended = true;
  }
  choices.extended = choices.extended || choices.match == storage::MatchRule::Id;
  return choices;
}

// The form's choices: `hasHeader` (1 or true, the default, 0 or false),
// `mapping` (ReadMapping) and `encoding` (a CSV file's character set). match=id needs a column mapped to the identifier.
Status ReadFormChoices(const http::MultipartForm& form, ImportChoices& choices) {
  if (auto hasHeader = form.FirstValue("hasHeader")) {
    if (*hasHeader == "1" || *hasHeader == "true") {
      choices.hasHeader = true;
    } else if (*hasHeader == "0" || *hasHeader == "false") {
      choices.hasHeader = false;
    } else {
      return Error{"Invalid hasHeader \"" + std::string(*hasHeader) + "\": use 1 or 0", ErrorKind::Invalid,
                   codes::kInvalidHasHeader};
    }
    choices.extended = true;
  }
  if (auto mapping = form.FirstValue("mapping")) {
    auto read = ReadMapping(*mapping);
    if (!read) return read.error();
    choices.mapping = std::move(*read);
    choices.mappingJson = std::string(*mapping);
    choices.extended = true;
  }
  if (auto encoding = form.FirstValue("encoding")) {
    choices.encoding = formats::CsvEncodingNamed(*encoding);
    if (choices.encoding == nullptr) {
      return Error{"Invalid encoding \"" + std::string(*encoding) + "\": use " + formats::AcceptedCsvEncodings(),
                   ErrorKind::Invalid, codes::kInvalidEncoding};
    }
  }
  if (choices.match == storage::MatchRule::Id) {
    bool hasId = false;
    for (const auto& target : choices.Columns()) hasId = hasId || target.kind == ColumnTarget::Kind::Id;
    if (!hasId) {
      return Error{"match=id needs a column mapped to \"id\"", ErrorKind::Invalid, codes::kNoIdColumn};
    }
  }
  return {};
}

// The import's own history entry (storage::kImportAction): what it was
// asked to do and what it did.
storage::HistoryEntry ImportRecord(const std::string& importId, const std::string& fileName,
                                   const ImportChoices& choices, const storage::ImportTally& tally) {
  json::Writer w;
  w.BeginObject();
  w.Key("imported").Int(tally.imported);
  w.Key("duplicates").Int(tally.duplicates);
  w.Key("updated").Int(tally.updated);
  w.Key("unchanged").Int(tally.unchanged);
  w.Key("file").String(fileName);
  w.Key("match").String(storage::MatchRuleName(choices.match));
  w.Key("mode").String(storage::ImportModeName(choices.mode));
  w.Key("hasHeader").Bool(choices.hasHeader);
  if (choices.mapping) {
    w.Key("mapping").BeginObject();
    for (size_t c = 0; c < choices.mapping->size(); ++c) {
      if ((*choices.mapping)[c].kind != ColumnTarget::Kind::Ignore) {
        w.Key(std::to_string(c)).String(TargetKey((*choices.mapping)[c]));
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return storage::NewHistoryEntry(storage::kImportAction, storage::HistoryRecordType<models::Customer>(), importId,
                                  w.Take());
}

// A set-aside short row, as the import reports it.
struct ShortRow {
  size_t row;     // 1 is the header
  size_t line;    // the line its record starts on
  size_t fields;  // the fields it has
};

// How many set-aside rows the import's reply lists one by one.
constexpr size_t kReportedShortRows = 100;

}  // namespace

void CustomerHandler::ImportCustomers(http::Request& req, http::Response& res) const {
  // An import allocates and frees much at once: once it is over, the freed
  // pages go back to the system rather than keeping the process at its peak.
  const ReturnFreedMemoryOnExit trim;
  // A preview reads the upload exactly as the import does and saves nothing.
  // A value other than 1 is refused: an unread "preview=true" importing the
  // file would be the worst way to misunderstand it.
  const auto previewValue = http::FirstQueryValue(req.rawQuery, "preview");
  if (previewValue && *previewValue != "1") {
    return http::WriteError(res, Error{"Invalid preview \"" + *previewValue + "\": use 1", ErrorKind::Invalid,
                                       codes::kInvalidPreview});
  }
  const bool preview = previewValue.has_value();
  auto choices = ReadImportChoices(req.rawQuery);
  if (!choices) return http::WriteError(res, choices.error());
  http::MultipartLimits limits;
  limits.maxFileMemory = kFormMemoryBudget;
  auto form = http::ParseMultipartForm(req, limits);
  if (!form) return http::WriteError(res, Error{"Unable to parse form", ErrorKind::Invalid, codes::kInvalidForm});
  const http::MultipartFile* file = form->FirstFile("file");
  if (file == nullptr) {
    return http::WriteError(res, Error{"Unable to get file", ErrorKind::Invalid, codes::kFileMissing});
  }
  if (Status s = ReadFormChoices(*form, *choices); !s) return http::WriteError(res, s.error());

  if (preview) return PreviewImport(ReadUpload(*file, true, *choices), *choices, *storage_, res);
  Rows read = ReadUpload(*file, false, *choices);
  if (read.error != nullptr) {
    metrics::ImportFinished(metrics::ImportResult::Refused, 0, 0);
    return http::WriteError(res, Error{read.error, ErrorKind::Invalid, read.errorCode});
  }

  // The header row is never imported; rows with fewer than two cells count
  // nowhere, and set-aside short rows are only reported.
  std::vector<storage::ImportRow> candidates;
  std::vector<ShortRow> shortRows;
  candidates.reserve(read.rows.size());
  for (size_t i = choices->hasHeader ? 1 : 0; i < read.rows.size(); ++i) {
    if (IsShortRow(read, i)) shortRows.push_back({i + 1, read.recordLines[i], read.rows[i].size()});
    if (IsCandidate(read, i)) {
      storage::ImportRow row = RowFromCells(read.rows[i], choices->Columns());
      if (!FillsNothing(*choices, row)) candidates.push_back(std::move(row));
    }
    Row().swap(read.rows[i]);
  }
  std::vector<Row>().swap(read.rows);

  // Without a data row the import never asks the store anything, so an
  // unreadable data file cannot fail such an import (and there is nothing
  // to record or undo).
  storage::ImportTally tally;
  const std::string importId = GenerateRecordId();
  if (!candidates.empty()) {
    // The import's entries (its own, its creates and updates) carry its identifier.
    storage::ActingBatch acting(importId);
    bool planned = false;
    auto plan = storage_->ImportPlanned(candidates, choices->match, choices->mode,
                                        [&](const storage::ImportTally& t) {
                                          planned = true;
                                          return ImportRecord(importId, file->fileName, *choices, t);
                                        });
    if (!plan) metrics::ImportFinished(metrics::ImportResult::Failed, 0, 0);
    if (!plan && !planned) return http::WriteError(res, kDuplicateCheckFailed);
    if (!plan) return http::WriteError(res, Error{"Error saving customer", ErrorKind::Internal, codes::kImportSaveFailed});
    tally = plan->tally;
  }
  metrics::ImportFinished(metrics::ImportResult::Imported, tally.imported,
                          tally.duplicates + static_cast<int64_t>(shortRows.size()));
  json::Writer w;
  w.BeginObject();
  w.Key("duplicateCount").Int(tally.duplicates);
  if (choices->extended && !candidates.empty()) w.Key("import").String(importId);
  w.Key("importedCount").Int(tally.imported);
  w.Key("message").String("Customers imported successfully");
  if (choices->skipShortRows) {
    // The rows set aside, so that a person can mend and import them.
    w.Key("shortRowCount").Int(static_cast<int64_t>(shortRows.size()));
    w.Key("shortRows").BeginArray();
    for (size_t k = 0; k < shortRows.size() && k < kReportedShortRows; ++k) {
      w.BeginObject();
      w.Key("fields").Int(static_cast<int64_t>(shortRows[k].fields));
      w.Key("line").Int(static_cast<int64_t>(shortRows[k].line));
      w.Key("row").Int(static_cast<int64_t>(shortRows[k].row));
      w.EndObject();
    }
    w.EndArray();
  }
  if (choices->extended) {
    w.Key("unchangedCount").Int(tally.unchanged);
    w.Key("updatedCount").Int(tally.updated);
  }
  w.EndObject();
  http::WriteJson(res, 200, w.Output());
}

}  // namespace crm::handlers
