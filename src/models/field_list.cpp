/*
 * Writes the customer and follow-up field tables as a single JSON object, one array per record
 * type. Both tables pass through the same template, so a row added to either one shows up without
 * a change here. A new kind of form does need a change, in the switch that names it.
 */
#include "models/field_list.hpp"

#include "json/json_writer.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"

namespace crm::models {
namespace {

std::string_view FormName(Form form) {
  switch (form) {
    case Form::Line:
      return "line";
    case Form::Choice:
      return "choice";
    case Form::Text:
      return "text";
    case Form::Time:
      return "time";
    case Form::Owner:
      return "owner";
    case Form::Pick:
      return "pick";
    case Form::Tel:
      return "tel";
    case Form::Email:
      return "email";
    case Form::Url:
      return "url";
    case Form::Tags:
      return "tags";
    case Form::Amount:
      return "amount";
    case Form::Date:
      return "date";
    case Form::None:
      break;
  }
  // Form::None ends here, and so would a form that has no case above.
  return "none";
}

template <class F, size_t N>
void WriteTable(json::Writer& w, const std::array<F, N>& fields) {
  w.BeginArray();
  for (const auto& f : fields) {
    w.BeginObject();
    w.Key("key").String(f.key);
    w.Key("zh").String(f.label.zh);
    w.Key("en").String(f.label.en);
    w.Key("form").String(FormName(f.form));
    w.Key("column");
    // Column 0 is the first column, so only a negative number becomes null: 0 is written as 0, -1
    // as null.
    if (f.column >= 0) {
      w.Int(f.column);
    } else {
      w.Null();
    }
    w.Key("imported").Bool(f.imported);
    // Only where there are some, so that the other fields' lines stay as they were.
    if (!f.options.empty()) {
      w.Key("options").BeginArray();
      for (std::string_view option : f.options) w.String(option);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string FieldListJson() {
  json::Writer w;
  w.BeginObject();
  w.Key("customer");
  WriteTable(w, kCustomerFields);
  w.Key("followup");
  WriteTable(w, kFollowUpFields);
  w.EndObject();
  return std::move(w.Output());
}

}  // namespace crm::models
