#pragma once
// Streaming reader for the data files: the whole text is `null` or an array
// whose elements are objects (or `null`), each a flat record. Members are
// handed over as they are read, so no document tree is built: memory stays
// close to the records themselves. The rules are those of every JSON read
// here: only whitespace after the value, keys matched exactly then without
// letter case, later duplicates win, unknown keys (and whatever they hold)
// ignored, nesting beyond the fixed depth refused.
#include <memory>
#include <span>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"
#include <string>

namespace crm::json {

struct FieldValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string_view text;  // String: the raw text (may hold invalid UTF-8)
  bool boolean = false;
  // An element of the array the member's value opened: an array member is
  // handed over as its opening (kind Array) and then each element in turn.
  bool element = false;

  const char* KindName() const;
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // A new element; `null` elements are records with every field empty.
  virtual void BeginRecord() = 0;
  // A member whose key names field `index` of the record's keys.
  virtual Status Field(size_t index, const FieldValue& value) = 0;
  virtual void EndRecord() = 0;
};

// Field assignment with the usual rules: null leaves the field as it is, a
// value of another kind fails, texts have invalid UTF-8 replaced.
Status AssignText(const FieldValue& v, std::string_view key, std::string& out);
Status AssignBool(const FieldValue& v, std::string_view key, bool& out);
Status AssignTimestamp(const FieldValue& v, std::string_view key, Timestamp& out);
// The failure of a list field given anything but an array of strings.
Error ListKindError(const FieldValue& v, std::string_view key);

// The compact form of JSON text written by our writer with indentation:
// whitespace outside strings removed.
void AppendCompact(std::string_view indented, std::string& out);

Status ReadRecordArray(std::string_view text, std::span<const std::string_view> keys, RecordSink& sink);

// The same, fed piece by piece, so a large file never has to be held whole.
class RecordArrayReader {
 public:
  RecordArrayReader(std::span<const std::string_view> keys, RecordSink& sink);
  ~RecordArrayReader();
  RecordArrayReader(const RecordArrayReader&) = delete;
  RecordArrayReader& operator=(const RecordArrayReader&) = delete;

  // More input follows.
  Status Feed(std::string_view chunk);
  // The end of the input.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crm::json
