#pragma once
// One table per record type lists its fields once: the JSON key, the member
// of the record, the members of the create and update bodies that carry it,
// its name for people, how a form edits it and its column in the record's
// files. The writer, the readers (request bodies, data files), the update
// merge, the exports, the import and the front end's forms and labels
// (frontend/js/fields.js, written from this table) all follow it.
#include <array>
#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::models {

// A member that a record may lack: written to the file and to replies only
// when set, so records that never had it keep their exact form.
using OptionalText = std::optional<std::string>;
// An update of such a member: absent (keep), present as null (remove) or
// present with a text.
using ClearableText = std::optional<OptionalText>;
// A member holding a list of short texts (tags): the empty list is unset,
// left out of the file and of replies like an unset optional text.
using TextList = std::vector<std::string>;
// An update of such a member: absent (keep) or the new list (the empty list,
// or null, removes it).
using TextListUpdate = std::optional<TextList>;

// A field's name for people in the user interface's two languages. An
// export's column title is both: "客户名称/Customer name".
struct Label {
  std::string_view zh;
  std::string_view en;
};

// How a record's form edits a field.
enum class Form {
  None,    // not in the form: set by the server, or by an action of its own
  Line,    // one line of text
  Choice,  // one line, offered the values already stored; lists filter by it
  Text,    // several lines, over the form's full width
  Time,    // a date and a time
  Owner,   // one of the team's accounts, by username; lists filter by it
  Pick,    // one of a fixed list of values (the field's `options`), or none
  Tel,     // one line: a phone number
  Email,   // one line: an e-mail address
  Url,     // one line: a web address
  Tags,    // a list of short texts, edited as one comma-separated line
  // A deal's money and its date.
  Amount,  // one line: a decimal amount (util/amount.hpp)
  Date,    // a calendar date, YYYY-MM-DD
};

// The key of the optional member that names a record's owner (Form::Owner).
inline constexpr std::string_view kOwnerKey = "owner";

template <class Record, class Create, class Update>
struct Field {
  using RecordMember = std::variant<std::string Record::*, Timestamp Record::*, bool Record::*,
                                    OptionalText Record::*, TextList Record::*>;
  // nullptr: not set by a create.
  using CreateMember = std::variant<std::nullptr_t, std::string Create::*, TextList Create::*>;
  using UpdateMember =
      std::variant<std::monostate, std::optional<std::string> Update::*, std::optional<bool> Update::*,
                   ClearableText Update::*, TextListUpdate Update::*>;

  std::string_view key;
  RecordMember member;
  // The member of the create body that sets it (a text, or a list of texts).
  CreateMember create = nullptr;
  // The member of the update body that changes it; monostate: not changeable.
  UpdateMember update{};
  // Its name in labels and in the title of its export column.
  Label label{};
  Form form = Form::None;
  // Its column in the record's files (0 is A): exports write the fields that
  // have one, in column order; -1: not exported.
  int column = -1;
  // Whether an import reads it from that column (a text field).
  bool imported = false;
  // The values a Form::Pick field may hold; the server refuses others.
  std::span<const std::string_view> options{};
  // A text that holds an RFC 3339 time when set (a time that may be absent):
  // exports write it as the time it is, like a timestamp member.
  bool timeText = false;
};

// Marks a field the import reads, in a table's lines.
inline constexpr bool kImported = true;
// Marks a text field that holds a time, in a table's lines.
inline constexpr bool kTimeText = true;

// The exported fields of a table in column order, and how many there are.
// Columns run from 0 without a gap (FileColumnsAreDense).
template <class F, size_t N>
constexpr auto FileColumnsOf(const std::array<F, N>& fields) {
  std::array<const F*, N> columns{};
  size_t n = 0;
  for (int column = 0; column < static_cast<int>(N); ++column) {
    for (const auto& f : fields) {
      if (f.column == column) columns[n++] = &f;
    }
  }
  return std::pair{columns, n};
}

// True when the columns of a table are 0, 1, 2... each once.
template <class F, size_t N>
constexpr bool FileColumnsAreDense(const std::array<F, N>& fields) {
  int withColumn = 0;
  for (const auto& f : fields) withColumn += f.column >= 0 ? 1 : 0;
  for (int column = 0; column < withColumn; ++column) {
    int holders = 0;
    for (const auto& f : fields) holders += f.column == column ? 1 : 0;
    if (holders != 1) return false;
  }
  return true;
}

// The keys of the fields whose values are choices, in table order.
template <const auto& Fields>
constexpr auto ChoiceKeysOf() {
  constexpr size_t kCount = [] {
    size_t k = 0;
    for (const auto& f : Fields) k += f.form == Form::Choice ? 1 : 0;
    return k;
  }();
  std::array<std::string_view, kCount> keys{};
  size_t i = 0;
  for (const auto& f : Fields) {
    if (f.form == Form::Choice) keys[i++] = f.key;
  }
  return keys;
}

// An export's column title: both names, "客户名称/Customer name".
inline std::string ColumnTitle(const Label& label) {
  return std::string(label.zh) + "/" + std::string(label.en);
}

// The position of the field with this key; no such field does not compile
// where the position is a constant.
template <class F, size_t N>
constexpr size_t FieldPosition(const std::array<F, N>& fields, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return i;
  }
  throw std::invalid_argument("no such field");
}

// The JSON keys of a table, in its order.
template <class F, size_t N>
constexpr std::array<std::string_view, N> KeysOf(const std::array<F, N>& fields) {
  std::array<std::string_view, N> keys{};
  for (size_t i = 0; i < N; ++i) keys[i] = fields[i].key;
  return keys;
}

// Field by field equality; timestamps must also carry the same offset, so
// that equal records also write the same text.
template <class Record, class F, size_t N>
bool FieldsEqual(const Record& a, const Record& b, const std::array<F, N>& fields) {
  for (const auto& f : fields) {
    const bool same = std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<std::decay_t<decltype(a.*member)>, Timestamp>) {
            return a.*member == b.*member && (a.*member).offsetSeconds == (b.*member).offsetSeconds;
          } else {
            return a.*member == b.*member;
          }
        },
        f.member);
    if (!same) return false;
  }
  return true;
}

// How a list of texts reads as one text (an export's cell, an import's cell).
inline constexpr std::string_view kListSeparator = ", ";

inline std::string JoinTextList(const TextList& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += kListSeparator;
    out += item;
  }
  return out;
}

// One field's value as text: the text itself, a time in RFC 3339, a flag as
// true or false, an unset optional text as the empty text, a list joined by
// kListSeparator.
template <class Record, class F>
std::string FieldText(const Record& r, const F& field) {
  return std::visit(
      [&](auto member) -> std::string {
        const auto& value = r.*member;
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return FormatRFC3339(value);
        } else if constexpr (std::is_same_v<T, OptionalText>) {
          return value.value_or(std::string());
        } else if constexpr (std::is_same_v<T, TextList>) {
          return JoinTextList(value);
        } else {
          return value ? "true" : "false";
        }
      },
      field.member);
}

// Writes the record as one JSON object, members in table order; an unset
// optional member is left out.
template <class Record, class F, size_t N>
void WriteFields(json::Writer& w, const Record& r, const std::array<F, N>& fields) {
  w.BeginObject();
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = r.*member;
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, OptionalText>) {
            if (value) w.Key(f.key).String(*value);
          } else if constexpr (std::is_same_v<T, TextList>) {
            if (!value.empty()) {
              w.Key(f.key).BeginArray();
              for (const auto& item : value) w.String(item);
              w.EndArray();
            }
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.Key(f.key).String(value);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            w.Key(f.key).String(FormatRFC3339(value));
          } else {
            w.Key(f.key).Bool(value);
          }
        },
        f.member);
  }
  w.EndObject();
}

// Assigns one member read from a data file to the field. A list arrives as
// its opening (an Array value, which empties the list) followed by each
// element.
template <class Record, class F>
Status SetFieldFromFile(Record& r, const F& field, const json::FieldValue& v) {
  return std::visit(
      [&](auto member) -> Status {
        auto& out = r.*member;
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return json::AssignText(v, field.key, out);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return json::AssignTimestamp(v, field.key, out);
        } else if constexpr (std::is_same_v<T, OptionalText>) {
          // null leaves it unset, as null leaves every other member as it is.
          if (v.kind == json::FieldValue::Kind::Null) return {};
          std::string text;
          if (Status s = json::AssignText(v, field.key, text); !s) return s;
          out = std::move(text);
          return {};
        } else if constexpr (std::is_same_v<T, TextList>) {
          if (v.element) {
            std::string text;
            if (v.kind == json::FieldValue::Kind::Null) return json::ListKindError(v, field.key);
            if (Status s = json::AssignText(v, field.key, text); !s) return s;
            out.push_back(std::move(text));
            return {};
          }
          if (v.kind == json::FieldValue::Kind::Null) return {};
          if (v.kind != json::FieldValue::Kind::Array) return json::ListKindError(v, field.key);
          out.clear();
          return {};
        } else {
          return json::AssignBool(v, field.key, out);
        }
      },
      field.member);
}

inline Status NotAnObject(const boost::json::value& v, std::string_view what) {
  return Error{"json: cannot read " + std::string(json::KindName(v)) + " into " + std::string(what)};
}

// Reads a whole record from a JSON object (null: every field empty).
template <class Record, class F, size_t N>
Status ReadFields(const boost::json::value& v, Record& r, const std::array<F, N>& fields,
                  std::string_view what) {
  const auto keys = KeysOf(fields);
  r = Record{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, what);
  return json::BindMembers(v.get_object(), keys, [&](size_t i, const boost::json::value& m) {
    return std::visit(
        [&](auto member) -> Status {
          auto& out = r.*member;
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return json::ReadText(m, keys[i], out);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            return json::ReadTimestamp(m, keys[i], out);
          } else if constexpr (std::is_same_v<T, OptionalText>) {
            return json::ReadOptionalText(m, keys[i], out);
          } else if constexpr (std::is_same_v<T, TextList>) {
            return json::ReadTextList(m, keys[i], out);
          } else {
            return json::ReadBool(m, keys[i], out);
          }
        },
        fields[i].member);
  });
}

// Reads a create body: the texts of the fields a create sets; missing or null
// keys leave them empty, other keys are ignored.
template <class Create, class F, size_t N>
Status ReadCreateBody(const boost::json::value& v, Create& body, const std::array<F, N>& fields,
                      std::string_view what) {
  body = Create{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, what);
  std::array<std::string_view, N> keys{};
  std::array<typename F::CreateMember, N> members{};
  size_t n = 0;
  for (const auto& f : fields) {
    if (std::holds_alternative<std::nullptr_t>(f.create)) continue;
    keys[n] = f.key;
    members[n++] = f.create;
  }
  return json::BindMembers(v.get_object(), std::span(keys.data(), n),
                           [&](size_t i, const boost::json::value& m) {
                             return std::visit(
                                 [&](auto member) -> Status {
                                   if constexpr (std::is_same_v<decltype(member), std::nullptr_t>) {
                                     return {};
                                   } else if constexpr (std::is_same_v<std::decay_t<decltype(body.*member)>,
                                                                       TextList>) {
                                     return json::ReadTextList(m, keys[i], body.*member);
                                   } else {
                                     return json::ReadText(m, keys[i], body.*member);
                                   }
                                 },
                                 members[i]);
                           });
}

// Reads an update body: each field present (replace, the empty text included)
// or absent (keep).
template <class Update, class F, size_t N>
Status ReadUpdateBody(const boost::json::value& v, Update& body, const std::array<F, N>& fields,
                      std::string_view what) {
  body = Update{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, what);
  std::array<std::string_view, N> keys{};
  std::array<typename F::UpdateMember, N> members{};
  size_t n = 0;
  for (const auto& f : fields) {
    if (std::holds_alternative<std::monostate>(f.update)) continue;
    keys[n] = f.key;
    members[n++] = f.update;
  }
  return json::BindMembers(v.get_object(), std::span(keys.data(), n),
                           [&](size_t i, const boost::json::value& m) {
                             return std::visit(
                                 [&](auto member) -> Status {
                                   if constexpr (std::is_same_v<decltype(member), std::monostate>) {
                                     return {};
                                   } else {
                                     auto& out = body.*member;
                                     using T = std::decay_t<decltype(out)>;
                                     if constexpr (std::is_same_v<T, std::optional<bool>>) {
                                       return json::ReadOptionalBool(m, keys[i], out);
                                     } else if constexpr (std::is_same_v<T, TextListUpdate>) {
                                       // null removes the list, as the empty list does.
                                       TextList list;
                                       if (Status s = json::ReadTextList(m, keys[i], list); !s) return s;
                                       out = std::move(list);
                                       return {};
                                     } else if constexpr (std::is_same_v<T, ClearableText>) {
                                       // Here null is a value of its own: it removes the member.
                                       OptionalText text;
                                       if (Status s = json::ReadOptionalText(m, keys[i], text); !s) return s;
                                       out = std::move(text);
                                       return {};
                                     } else {
                                       return json::ReadOptionalText(m, keys[i], out);
                                     }
                                   }
                                 },
                                 members[i]);
                           });
}

// Copies the texts of a create body into a record. A timestamp field takes
// the text when it reads as RFC 3339 (the handler refuses other texts first).
template <class Record, class Create, class F, size_t N>
void ApplyCreate(Record& r, Create body, const std::array<F, N>& fields) {
  for (const auto& f : fields) {
    if (const auto* list = std::get_if<TextList Create::*>(&f.create)) {
      if (const auto* member = std::get_if<TextList Record::*>(&f.member)) r.*(*member) = std::move(body.*(*list));
      continue;
    }
    const auto* from = std::get_if<std::string Create::*>(&f.create);
    if (from == nullptr) continue;
    std::string& text = body.*(*from);
    std::visit(
        [&](auto member) {
          auto& out = r.*member;
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out = std::move(text);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            if (auto t = ParseRFC3339(text)) out = *t;
          } else if constexpr (std::is_same_v<T, OptionalText>) {
            if (!text.empty()) out = std::move(text);
          }
        },
        f.member);
  }
}

// Sets one record member from a given update value of matching kind; a
// timestamp text that does not read keeps the stored time.
template <class Record, class Member, class Given>
void AssignUpdate(Record& r, const Member& member, const Given& given) {
  // Split on the given kind first: each lambda then only holds calls that
  // are valid for its kind.
  if constexpr (std::is_same_v<Given, OptionalText>) {
    // An optional member is removed by null and by the empty text alike.
    std::visit(
        [&](auto m) {
          auto& out = r.*m;
          if constexpr (std::is_same_v<std::decay_t<decltype(out)>, OptionalText>) {
            out = given && !given->empty() ? given : std::nullopt;
          }
        },
        member);
  } else if constexpr (std::is_same_v<Given, std::string>) {
    std::visit(
        [&](auto m) {
          auto& out = r.*m;
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out = given;
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            if (auto t = ParseRFC3339(given)) out = *t;
          }
        },
        member);
  } else {
    std::visit(
        [&](auto m) {
          auto& out = r.*m;
          if constexpr (std::is_same_v<std::decay_t<decltype(out)>, Given>) out = given;
        },
        member);
  }
}

// Applies the present members of an update body to a record. A timestamp text
// that does not read keeps the stored time.
template <class Record, class Update, class F, size_t N>
void ApplyUpdate(Record& r, const Update& body, const std::array<F, N>& fields) {
  for (const auto& f : fields) {
    std::visit(
        [&](auto from) {
          if constexpr (!std::is_same_v<decltype(from), std::monostate>) {
            const auto& given = body.*from;
            if (given) AssignUpdate(r, f.member, *given);
          }
        },
        f.update);
  }
}

}  // namespace crm::models
