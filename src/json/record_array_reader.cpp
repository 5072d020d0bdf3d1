/*
 * Reads an array of flat records from JSON fed in pieces and passes the members to a RecordSink as
 * they are parsed. Feed pushes each chunk into a Boost.JSON parser whose callbacks land in
 * Handler, which follows the depth and the current field and calls the sink. A refusal travels
 * back as an error code that stops the parser, with its message kept aside for Impl::Failed. The
 * Assign functions turn a delivered value into a typed field, and AppendCompact strips whitespace
 * from JSON text. Chunks go in order, and Finish comes after the last.
 */
#include "json/record_array_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <string>

#include "json/json_reader.hpp"
#include "util/utf8.hpp"

namespace crm::json {
namespace {

using boost::system::error_code;

// The parser's handler: a small state machine over the depth of the value.
class Handler {
 public:
  // Boost.JSON's basic_parser requires these four limits of its handler; at the largest size_t
  // they bound nothing, so only the nesting depth is limited.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  Handler(std::span<const std::string_view> keys, RecordSink& sink) : keys_(keys), sink_(sink) {}

  std::string failure;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) return Enter();
    return Container(FieldValue::Kind::Array, ec);
  }
  bool on_array_end(std::size_t, error_code&) { return Leave(); }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) return Fail(ec, "json: cannot read object into a list of records");
    if (depth_ == 1) {
      sink_.BeginRecord();
      return Enter();
    }
    return Container(FieldValue::Kind::Object, ec);
  }
  bool on_object_end(std::size_t, error_code&) {
    // Tested before Leave lowers the depth: the record itself closes at 2, an object nested in it
    // at 3 or deeper.
    if (depth_ == 2) sink_.EndRecord();
    return Leave();
  }

  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    // The parser may hand over one string in several parts, for example when it spans two chunks,
    // so they are gathered until on_string brings the last.
    if (Relevant()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
    if (!Relevant()) {
      // The text is dropped, but Scalar still needs the kind to refuse a string standing at depth
      // 0 or 1.
      FieldValue skipped;
      skipped.kind = FieldValue::Kind::String;
      return Scalar(skipped, ec);
    }
    text_.append(s.data(), s.size());
    FieldValue v;
    v.kind = FieldValue::Kind::String;
    // The view points into text_, which is cleared after delivery, so a sink has to copy what it
    // wants to keep.
    v.text = text_;
    const bool ok = Scalar(v, ec);
    text_.clear();
    return ok;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    if (depth_ == 2) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code&) {
    // Keys of nested objects must not touch field_, which still names the outer member.
    if (depth_ != 2) return true;
    key_.append(s.data(), s.size());
    field_ = MatchKey(key_, keys_);
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, error_code& ec) { return Number(ec); }
  bool on_uint64(uint64_t, boost::json::string_view, error_code& ec) { return Number(ec); }
  bool on_double(double, boost::json::string_view, error_code& ec) { return Number(ec); }
  bool on_bool(bool b, error_code& ec) {
    FieldValue v;
    v.kind = FieldValue::Kind::Bool;
    v.boolean = b;
    return Scalar(v, ec);
  }
  bool on_null(error_code& ec) {
    if (depth_ == 1) {  // a null element: a record with every field empty
      sink_.BeginRecord();
      sink_.EndRecord();
      return true;
    }
    return Scalar(FieldValue{}, ec);
  }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  // A string is kept only when it is a member value of a known field, or an
  // element of the array such a value opened.
  bool Relevant() const { return (depth_ == 2 || (depth_ == 3 && list_)) && field_ >= 0; }

  bool Enter() {
    ++depth_;
    return true;
  }
  bool Leave() {
    --depth_;
    // With {"tags":["a",{"b":1}]}, closing the inner object goes from 4 to 3 and keeps field_;
    // closing the array reaches 2 and resets it.
    if (depth_ == 2) {
      field_ = -1;  // the container ended (skipped when its key is unknown)
      list_ = false;
    }
    return true;
  }

  bool Fail(error_code& ec, std::string text) {
    failure = std::move(text);
    ec = make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  // Opens a nested array or object. Under an unknown key nothing is delivered and only the depth
  // moves, so the contents pass by unseen until Leave comes back to 2.
  bool Container(FieldValue::Kind kind, error_code& ec) {
    if (depth_ == 1) {
      return Fail(ec, std::string("json: cannot read ") +
                          (kind == FieldValue::Kind::Array ? "array" : "object") + " into a record");
    }
    if (depth_ == 2 && field_ >= 0) {
      FieldValue v;
      v.kind = kind;
      if (!Deliver(v, ec)) return false;
      // Set after the opening was accepted. For an object it stays false, so the object's members
      // are not handed over.
      list_ = kind == FieldValue::Kind::Array;
    } else if (depth_ == 3 && list_) {
      FieldValue v;
      v.kind = kind;
      v.element = true;
      if (!Deliver(v, ec)) return false;
    }
    ++depth_;
    return true;
  }

  // The sink learns only that a number stood here; its value is not passed on.
  bool Number(error_code& ec) {
    FieldValue v;
    v.kind = FieldValue::Kind::Number;
    return Scalar(v, ec);
  }

  // Handles a value without contents by where it stands: refused at depth 0 (except null) and at
  // depth 1, delivered as a member at 2 or as a list element at 3, and ignored anywhere else.
  bool Scalar(const FieldValue& v, error_code& ec) {
    if (depth_ == 0) {
      if (v.kind == FieldValue::Kind::Null) return true;  // a file holding null: no records
      return Fail(ec, std::string("json: cannot read ") + v.KindName() + " into a list of records");
    }
    if (depth_ == 1) {
      return Fail(ec, std::string("json: cannot read ") + v.KindName() + " into a record");
    }
    if (depth_ == 2 && field_ >= 0) {
      if (!Deliver(v, ec)) return false;
      field_ = -1;
    } else if (depth_ == 3 && list_) {
      FieldValue element = v;
      element.element = true;
      if (!Deliver(element, ec)) return false;
    }
    return true;
  }

  // Callers check field_ >= 0 first, since the cast would turn -1 into a huge index.
  bool Deliver(const FieldValue& v, error_code& ec) {
    Status s = sink_.Field(static_cast<size_t>(field_), v);
    if (!s) return Fail(ec, s.error().message);
    return true;
  }

  std::span<const std::string_view> keys_;
  RecordSink& sink_;
  // 0 is outside the outer array, 1 between records, 2 inside a record, 3 and up inside a member's
  // value.
  int depth_ = 0;
  int field_ = -1;
  bool list_ = false;  // field_'s value is an array whose elements are handed over
  std::string key_;
  std::string text_;
};

}  // namespace

const char* FieldValue::KindName() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

namespace {

Error KindError(const FieldValue& v, std::string_view key, std::string_view want) {
  return Error{"json: cannot read " + std::string(v.KindName()) + " into field \"" + std::string(key) +
               "\" of type " + std::string(want)};
}

}  // namespace

Status AssignText(const FieldValue& v, std::string_view key, std::string& out) {
  if (v.kind == FieldValue::Kind::Null) return {};
  if (v.kind != FieldValue::Kind::String) return KindError(v, key, "string");
  out = ReplaceInvalidUtf8(v.text);
  return {};
}

Status AssignBool(const FieldValue& v, std::string_view key, bool& out) {
  if (v.kind == FieldValue::Kind::Null) return {};
  if (v.kind != FieldValue::Kind::Bool) return KindError(v, key, "bool");
  out = v.boolean;
  return {};
}

// The field is written only once the time has parsed, so a failure leaves its old value. The raw
// text is cleaned before it goes into the message.
Status AssignTimestamp(const FieldValue& v, std::string_view key, Timestamp& out) {
  if (v.kind == FieldValue::Kind::Null) return {};
  if (v.kind != FieldValue::Kind::String) return KindError(v, key, "time");
  auto t = ParseRFC3339(v.text);
  if (!t) {
    return Error{"parsing time \"" + ReplaceInvalidUtf8(v.text) + "\" as RFC 3339: cannot parse field \"" +
                 std::string(key) + "\""};
  }
  out = *t;
  return {};
}

Error ListKindError(const FieldValue& v, std::string_view key) {
  // A number inside the list is measured against "string", a number in place of the list against
  // "array of strings".
  return KindError(v, key, v.element ? "string" : "array of strings");
}

// Appends to what out already holds. { "a b" : 1 } becomes {"a b":1}: the space inside the string
// survives because strings are copied whole.
void AppendCompact(std::string_view text, std::string& out) {
  // A list page compacts every record it answers, so this copies runs, not
  // bytes: the text between two pieces of whitespace outside strings, and a
  // whole string up to its closing quote, go out in one copy each, into room
  // made once (the compact form is never longer than the text).
  const size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  const char* p = text.data();
  const char* const end = p + text.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  auto copy = [&to](const char* from, const char* upTo) {
    const auto n = static_cast<size_t>(upTo - from);
    std::memcpy(to, from, n);
    to += n;
  };
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '"' && !isSpace(*p)) ++p;
    copy(run, p);
    if (p == end) break;
    if (*p != '"') {
      while (p < end && isSpace(*p)) ++p;
      continue;
    }
    // A string: up to the first quote that no backslash escapes.
    const char* s = p + 1;
    // A backslash is looked for only before the next quote. In "a\"b" the first quote found has
    // one before it, so the search restarts at b and finds the closing quote.
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(s, '"', static_cast<size_t>(end - s)));
      const char* stop = quote != nullptr ? quote : end;
      const auto* escape = static_cast<const char*>(std::memchr(s, '\\', static_cast<size_t>(stop - s)));
      if (escape == nullptr) {
        s = quote != nullptr ? quote + 1 : end;
        break;
      }
      // The test keeps s from passing the end when the backslash is the last character.
      s = end - escape > 2 ? escape + 2 : end;  // the escaped character never closes the string
    }
    copy(p, s);
    p = s;
  }
  out.resize(static_cast<size_t>(to - out.data()));
}

struct RecordArrayReader::Impl {
  Impl(std::span<const std::string_view> keys, RecordSink& sink) : parser(Options(), keys, sink) {}

  static boost::json::parse_options Options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    // Invalid bytes are let through here because AssignText replaces them later; refusing them
    // would fail the whole text.
    opt.allow_invalid_utf8 = true;
    return opt;
  }

  // The handler's message goes first, as the error code beside it says only "invalid argument".
  Status Failed(const error_code& ec) {
    if (!parser.handler().failure.empty()) return Error{parser.handler().failure};
    if (!any) return Error{"unexpected end of JSON input"};
    return Error{"json: " + ec.message()};
  }

  // Only whitespace may follow the value.
  static bool Blank(std::string_view rest) {
    return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

  boost::json::basic_parser<Handler> parser;
  // True once a non-empty chunk has come; it tells empty input from broken JSON.
  bool any = false;
};

RecordArrayReader::RecordArrayReader(std::span<const std::string_view> keys, RecordSink& sink)
    : impl_(std::make_unique<Impl>(keys, sink)) {}

RecordArrayReader::~RecordArrayReader() = default;

Status RecordArrayReader::Feed(std::string_view chunk) {
  if (chunk.empty()) return {};
  impl_->any = true;
  // The value ended in an earlier chunk, so the parser is not called again: a late newline passes,
  // another bracket does not.
  if (impl_->parser.done()) {
    if (!Impl::Blank(chunk)) return Error{"json: extra data after the value"};
    return {};
  }
  error_code ec;
  // The true says more may follow, so a value cut off at the chunk's end is not an error yet.
  const std::size_t used = impl_->parser.write_some(true, chunk.data(), chunk.size(), ec);
  if (ec) return impl_->Failed(ec);
  if (used < chunk.size() && !Impl::Blank(chunk.substr(used))) {
    return Error{"json: extra data after the value"};
  }
  return {};
}

Status RecordArrayReader::Finish() {
  if (impl_->parser.done()) return {};
  error_code ec;
  // Tells the parser that the input is over, which turns an unfinished value such as [{"a":1} into
  // an error.
  impl_->parser.write_some(false, nullptr, 0, ec);
  if (ec) return impl_->Failed(ec);
  return {};
}

Status ReadRecordArray(std::string_view text, std::span<const std::string_view> keys, RecordSink& sink) {
  RecordArrayReader reader(keys, sink);
  if (Status s = reader.Feed(text); !s) return s;
  return reader.Finish();
}

}  // namespace crm::json
