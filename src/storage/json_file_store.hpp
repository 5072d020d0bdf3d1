#pragma once
// One JSON array of records in one file, read whole and rewritten whole, with
// one reader/writer lock that orders the operations within the process. Both
// record stores are this class with their own record traits:
//   Traits::Write(json::Writer&, const Record&)
//   Traits::Read(const boost::json::value&, Record&) -> Status
#include <boost/json/value.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "storage/file_io.hpp"
#include "util/result.hpp"

namespace crm::storage {

template <class Record, class Traits>
class JsonFileStore {
 public:
  explicit JsonFileStore(std::string filePath) : filePath_(std::move(filePath)) {}
  JsonFileStore(const JsonFileStore&) = delete;
  JsonFileStore& operator=(const JsonFileStore&) = delete;

  const std::string& FilePath() const { return filePath_; }
  std::shared_mutex& Mutex() const { return mutex_; }

  // The records in file order; a missing file is an empty list. Takes no lock.
  Result<std::vector<Record>> Load() const {
    if (ExamineFile(filePath_) == Presence::Missing) return std::vector<Record>{};
    Result<std::string> content = ReadWholeFile(filePath_);
    if (!content) return content.error();
    return Decode(*content);
  }

  // Rewrites the whole file. Takes no lock.
  Status Save(const std::vector<Record>& records) const {
    return WriteFileAtomically(filePath_, Encode(records));
  }

  static Result<std::vector<Record>> Decode(std::string_view text) {
    Result<boost::json::value> doc = json::ParseDocument(text);
    if (!doc) return doc.error();
    std::vector<Record> records;
    if (doc->is_null()) return records;
    if (!doc->is_array()) {
      return Error{std::string("json: cannot read ") + json::KindName(*doc) + " into a list of records"};
    }
    const auto& array = doc->get_array();
    records.resize(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      if (Status s = Traits::Read(array[i], records[i]); !s) return s.error();
    }
    return records;
  }

  static std::string Encode(const std::vector<Record>& records) {
    json::Writer w("  ");
    w.Reserve(records.size() * 512 + 2);
    w.BeginArray();
    for (const auto& r : records) Traits::Write(w, r);
    w.EndArray();
    return w.Take();
  }

 private:
  const std::string filePath_;
  mutable std::shared_mutex mutex_;
};

}  // namespace crm::storage
