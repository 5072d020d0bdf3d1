#pragma once
// The data files, as the file store keeps them and the data move reads and
// writes them: one JSON array of records per record type, in
// <folder>/<kind>.json, written as "[]" when empty, else one indented element
// per record: "[\n", record 0, ",\n", record 1, ..., "\n]". Each element is
// the record's stored encoding (EncodeStored in record_page.hpp), so a file
// written from the stored encodings is byte for byte the file the store
// itself would write. Any valid JSON array of records reads back.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record_array_reader.hpp"
#include "storage/file_io.hpp"
#include "storage/record_traits.hpp"
#include "util/result.hpp"

namespace crm::storage {

// The data file of a record type in a folder.
template <class Record>
std::string DataFilePath(const std::string& folder) {
  return folder + "/" + std::string(RecordTraits<Record>::kKind) + ".json";
}

// Reads a data file piece by piece, handing each record to `take(Record&&)`
// as soon as it is complete: the file's text is never held whole. A missing
// file holds no records.
template <class Record, class Take>
Status ReadDataFile(const std::string& path, Take take) {
  if (ExamineFile(path) == Presence::Missing) return {};
  struct Sink : json::RecordSink {
    Take& take;
    Record current;
    explicit Sink(Take& t) : take(t) {}
    void BeginRecord() override { current = Record{}; }
    Status Field(size_t i, const json::FieldValue& v) override { return RecordTraits<Record>::SetField(current, i, v); }
    void EndRecord() override { take(std::move(current)); }
  } sink(take);
  json::RecordArrayReader reader(RecordTraits<Record>::Keys(), sink);
  if (Status s = ReadFileInChunks(path, [&](std::string_view chunk) { return reader.Feed(chunk); }); !s) return s;
  return reader.Finish();
}

// One record from its stored encoding (one element of a data file).
template <class Record>
Result<Record> DecodeRecord(std::string_view element) {
  struct Sink : json::RecordSink {
    Record current;
    void BeginRecord() override { current = Record{}; }
    Status Field(size_t i, const json::FieldValue& v) override { return RecordTraits<Record>::SetField(current, i, v); }
    void EndRecord() override {}
  } sink;
  std::string text = "[" + std::string(element) + "]";
  if (Status s = json::ReadRecordArray(text, RecordTraits<Record>::Keys(), sink); !s) return s.error();
  return std::move(sink.current);
}

// The first records of a new content that a file on disk already holds,
// written there by WriteDataFile and untouched since: the file as it left
// it, and how many records it holds.
struct KeptRecords {
  FileIdentity file;
  size_t records = 0;
};

// Writes the data file at `path` atomically (WriteFileAtomically) from the
// records' stored encodings, record(k) for k < count. With `kept`, when the
// new content only adds records after those the file holds, the kernel
// copies the old file's start rather than taking it from memory again.
Result<FileIdentity> WriteDataFile(const std::string& path, size_t count,
                                   const std::function<std::string_view(size_t)>& record,
                                   const std::optional<KeptRecords>& kept = std::nullopt);

}  // namespace crm::storage
