#include "server/api_description.hpp"

#include <boost/json.hpp>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/json_writer.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"

namespace crm::server {

// The text of src/server/openapi.json, compiled in by the build
// (api_document.cmake writes its definition).
std::string_view ApiDocumentText();

namespace {

namespace bj = boost::json;

// The type a pointer to member points at.
template <class P>
struct MemberType {};
template <class C, class T>
struct MemberType<T C::*> {
  using Type = T;
};

// The schema of what a member of a record or of a body holds; `nullable`
// where a body may send null (which leaves a member as it is, or unsets it).
template <class T>
bj::object ValueSchema(bool nullable) {
  auto typed = [nullable](std::string_view type) {
    bj::object schema;
    if (nullable) {
      schema["type"] = bj::array{bj::string(type), "null"};
    } else {
      schema["type"] = type;
    }
    return schema;
  };
  if constexpr (std::is_same_v<T, Timestamp>) {
    bj::object schema = typed("string");
    schema["format"] = "date-time";
    return schema;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
    return typed("boolean");
  } else if constexpr (std::is_same_v<T, models::TextList> || std::is_same_v<T, models::TextListUpdate>) {
    bj::object schema = typed("array");
    schema["items"] = bj::object{{"type", "string"}};
    return schema;
  } else {
    return typed("string");
  }
}

// A member the record always has (the others are left out while unset).
template <class T>
constexpr bool kAlwaysWritten = std::is_same_v<T, std::string> || std::is_same_v<T, Timestamp> || std::is_same_v<T, bool>;

// The field's name, and the values a pick field may hold.
template <class F>
bj::object Described(bj::object schema, const F& field, bool withNull) {
  schema["title"] = field.label.en;
  if (field.timeText) schema["description"] = "An RFC 3339 time, as the client wrote it.";
  if (!field.options.empty()) {
    bj::array values;
    for (std::string_view option : field.options) values.emplace_back(option);
    values.emplace_back("");  // none
    if (withNull) values.emplace_back(nullptr);
    schema["enum"] = std::move(values);
  }
  return schema;
}

enum class Shape { Record, Create, Update };

// The schema of the record, or of its create or update body, from its table.
template <class F, size_t N>
void AddFieldSchema(bj::object& out, const std::array<F, N>& fields, Shape shape) {
  bj::object properties;
  bj::array required;
  for (const F& f : fields) {
    std::optional<bj::object> schema;
    auto add = [&](auto member, bool nullable) {
      using Member = decltype(member);
      if constexpr (std::is_member_object_pointer_v<Member>) {
        using T = typename MemberType<Member>::Type;
        schema = Described(ValueSchema<T>(nullable), f, nullable);
        if (shape == Shape::Record && kAlwaysWritten<T>) required.emplace_back(f.key);
      }
    };
    switch (shape) {
      case Shape::Record:
        std::visit([&](auto member) { add(member, false); }, f.member);
        break;
      case Shape::Create:
        std::visit([&](auto member) { add(member, true); }, f.create);
        break;
      case Shape::Update:
        std::visit([&](auto member) { add(member, true); }, f.update);
        break;
    }
    if (schema) properties[f.key] = std::move(*schema);
  }
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (shape == Shape::Record) {
    out["required"] = std::move(required);
    // A member beyond the table is a reply that drifted from it.
    out["additionalProperties"] = false;
  }
}

// Fills each schema marked {"x-field-table": "customer" | "customer.create" |
// "customer.update" | "followup" | ...} from its table.
void FillFieldSchemas(bj::object& schemas) {
  for (auto& [name, value] : schemas) {
    bj::object* schema = value.if_object();
    const bj::value* marker = schema == nullptr ? nullptr : schema->if_contains("x-field-table");
    if (marker == nullptr) continue;
    const std::string_view table = marker->is_string() ? std::string_view(marker->get_string()) : std::string_view();
    const size_t dot = table.find('.');
    const std::string_view record = table.substr(0, dot);
    const std::string_view part = dot == std::string_view::npos ? std::string_view() : table.substr(dot + 1);
    Shape shape = Shape::Record;
    if (part == "create") {
      shape = Shape::Create;
    } else if (part == "update") {
      shape = Shape::Update;
    } else if (!part.empty()) {
      throw std::logic_error("openapi.json: schema " + std::string(name) + " names an unknown part " +
                             std::string(table));
    }
    if (record == "customer") {
      AddFieldSchema(*schema, models::kCustomerFields, shape);
    } else if (record == "followup") {
      AddFieldSchema(*schema, models::kFollowUpFields, shape);
    } else {
      throw std::logic_error("openapi.json: schema " + std::string(name) + " names no field table");
    }
  }
}

void Write(json::Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object:
      w.BeginObject();
      for (const auto& [key, member] : v.get_object()) {
        w.Key(key);
        Write(w, member);
      }
      w.EndObject();
      return;
    case bj::kind::array:
      w.BeginArray();
      for (const bj::value& element : v.get_array()) Write(w, element);
      w.EndArray();
      return;
    case bj::kind::string:
      w.String(v.get_string());
      return;
    case bj::kind::int64:
      w.Int(v.get_int64());
      return;
    case bj::kind::bool_:
      w.Bool(v.get_bool());
      return;
    case bj::kind::null:
      w.Null();
      return;
    case bj::kind::uint64:
    case bj::kind::double_:
      w.Raw(bj::serialize(v));
      return;
  }
}

}  // namespace

std::string WriteApiDescription(std::string indent) {
  bj::error_code ec;
  bj::value document = bj::parse(ApiDocumentText(), ec);
  if (ec || !document.is_object()) throw std::logic_error("openapi.json does not read as a JSON object");
  if (bj::value* components = document.get_object().if_contains("components")) {
    if (bj::value* schemas = components->is_object() ? components->get_object().if_contains("schemas") : nullptr) {
      if (schemas->is_object()) FillFieldSchemas(schemas->get_object());
    }
  }
  json::Writer w(std::move(indent));
  Write(w, document);
  return w.Take();
}

const std::string& ApiDescriptionJson() {
  static const std::string kDocument = WriteApiDescription({});
  return kDocument;
}

http::Handler ServeApiDescription() {
  // Composed now, while the routes are set up, rather than on a first request.
  const std::string& document = ApiDescriptionJson();
  return [&document](http::Request&, http::Response& res) { http::WriteJson(res, 200, document); };
}

}  // namespace crm::server
