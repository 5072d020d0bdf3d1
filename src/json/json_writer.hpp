#pragma once
// The one JSON writer for replies and data files. Strings escape `<` `>` `&`
// and U+2028/U+2029 (so a reply is safe inside HTML), and each byte that is
// not well-formed UTF-8 is written as \ufffd. Compact mode writes no spaces;
// indented mode writes one member per line with the given indent unit,
// `[]`/`{}` for empty containers and no final newline.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crm::json {

void AppendQuoted(std::string& out, std::string_view text);

class Writer {
 public:
  // An empty indent writes compact JSON.
  explicit Writer(std::string indent = {}) : indent_(std::move(indent)) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // An already encoded JSON value (written by this writer in compact form).
  Writer& Raw(std::string_view encoded);

  std::string& Output() { return out_; }
  std::string Take() { return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  struct Level {
    size_t count = 0;
  };
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace crm::json
