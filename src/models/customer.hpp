#pragma once
#include <array>
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include "models/field_table.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::models {

// One customer entry. Members are written in the order of kCustomerFields.
struct Customer {
  std::string id;
  Timestamp createdAt;
  std::string customerName;
  std::string intendedProduct;
  std::string version;
  std::string description;
  std::string solution;
  std::string type;
  std::string module;
  std::string statusProgress;
  std::string reporter;
  // The account that looks after the customer (its username as the account
  // spells it); absent when nobody does, and then absent from the JSON form.
  OptionalText owner;
  // How to reach the customer; each absent until set.
  OptionalText contactName;
  OptionalText phone;
  OptionalText email;
  OptionalText company;
  OptionalText address;
  OptionalText website;
  // Short labels the team sorts customers by (NormalizeTags); absent when empty.
  TextList tags;
  // The deal the customer may bring: its amount (decimal text, AmountCents)
  // and the date it is expected to close (YYYY-MM-DD); each absent until set.
  OptionalText dealAmount;
  OptionalText expectedCloseDate;

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const Customer& a, const Customer& b);
};

// The body of a create: ten texts, missing or null keys leave them empty.
struct CreateCustomerRequest {
  std::string customerName;
  std::string intendedProduct;
  std::string version;
  std::string description;
  std::string solution;
  std::string type;
  std::string module;
  std::string statusProgress;
  std::string reporter;
  std::string owner;  // a username, checked by the handler; empty: none
  // Empty texts and an empty list leave the member unset.
  std::string contactName;
  std::string phone;
  std::string email;
  std::string company;
  std::string address;
  std::string website;
  TextList tags;
  std::string dealAmount;
  std::string expectedCloseDate;
  friend bool operator==(const CreateCustomerRequest&, const CreateCustomerRequest&) = default;
};

// The body of an update: each text present (replace, the empty text included) or absent (keep).
struct UpdateCustomerRequest {
  std::optional<std::string> customerName;
  std::optional<std::string> intendedProduct;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> solution;
  std::optional<std::string> type;
  std::optional<std::string> module;
  std::optional<std::string> statusProgress;
  std::optional<std::string> reporter;
  ClearableText owner;  // null or the empty text removes the owner
  // null or the empty text removes each; null or the empty list removes the tags.
  ClearableText contactName;
  ClearableText phone;
  ClearableText email;
  ClearableText company;
  ClearableText address;
  ClearableText website;
  TextListUpdate tags;
  // null or the empty text removes each.
  ClearableText dealAmount;
  ClearableText expectedCloseDate;
  friend bool operator==(const UpdateCustomerRequest&, const UpdateCustomerRequest&) = default;
};

using CustomerField = Field<Customer, CreateCustomerRequest, UpdateCustomerRequest>;

// Every field of a customer, in the order of its JSON form. The columns are
// the import's (not that order: the version is in column B and the intended
// product in column I); the export writes the same columns, so that an
// exported file imports back unchanged. The owner is exported after them but
// not imported: an import row names no account, and an owner is only ever
// set by a client that checks the name (the exported owners are left out
// when such a file is imported back). The contact details and the tags
// follow it, exported and imported (the tags as one cell, kListSeparator
// between them). The deal's amount and expected close date come last, both
// exported and imported.
inline constexpr auto kCustomerFields = std::to_array<CustomerField>({
    {"id", &Customer::id, nullptr, {}, {"编号", "ID"}},
    {"createdAt", &Customer::createdAt, nullptr, {}, {"创建时间", "Created"}},
    {"customerName", &Customer::customerName, &CreateCustomerRequest::customerName, &UpdateCustomerRequest::customerName,
     {"客户名称", "Customer name"}, Form::Line, 0, kImported},
    {"intendedProduct", &Customer::intendedProduct, &CreateCustomerRequest::intendedProduct, &UpdateCustomerRequest::intendedProduct,
     {"意向产品", "Intended product"}, Form::Line, 8, kImported},
    {"version", &Customer::version, &CreateCustomerRequest::version, &UpdateCustomerRequest::version,
     {"版本", "Version"}, Form::Line, 1, kImported},
    {"description", &Customer::description, &CreateCustomerRequest::description, &UpdateCustomerRequest::description,
     {"需求描述", "Description"}, Form::Text, 2, kImported},
    {"solution", &Customer::solution, &CreateCustomerRequest::solution, &UpdateCustomerRequest::solution,
     {"解决方案", "Solution"}, Form::Text, 3, kImported},
    {"type", &Customer::type, &CreateCustomerRequest::type, &UpdateCustomerRequest::type,
     {"类型", "Type"}, Form::Choice, 4, kImported},
    {"module", &Customer::module, &CreateCustomerRequest::module, &UpdateCustomerRequest::module,
     {"模块", "Module"}, Form::Choice, 5, kImported},
    {"statusProgress", &Customer::statusProgress, &CreateCustomerRequest::statusProgress, &UpdateCustomerRequest::statusProgress,
     {"进展状态", "Progress status"}, Form::Choice, 6, kImported},
    {"reporter", &Customer::reporter, &CreateCustomerRequest::reporter, &UpdateCustomerRequest::reporter,
     {"报告人", "Reporter"}, Form::Line, 7, kImported},
    {"owner", &Customer::owner, &CreateCustomerRequest::owner, &UpdateCustomerRequest::owner,
     {"负责人", "Owner"}, Form::Owner, 9},
    {"contactName", &Customer::contactName, &CreateCustomerRequest::contactName, &UpdateCustomerRequest::contactName,
     {"联系人", "Contact name"}, Form::Line, 10, kImported},
    {"phone", &Customer::phone, &CreateCustomerRequest::phone, &UpdateCustomerRequest::phone,
     {"电话", "Phone"}, Form::Tel, 11, kImported},
    {"email", &Customer::email, &CreateCustomerRequest::email, &UpdateCustomerRequest::email,
     {"邮箱", "E-mail"}, Form::Email, 12, kImported},
    {"company", &Customer::company, &CreateCustomerRequest::company, &UpdateCustomerRequest::company,
     {"公司", "Company"}, Form::Line, 13, kImported},
    {"address", &Customer::address, &CreateCustomerRequest::address, &UpdateCustomerRequest::address,
     {"地址", "Address"}, Form::Line, 14, kImported},
    {"website", &Customer::website, &CreateCustomerRequest::website, &UpdateCustomerRequest::website,
     {"网站", "Website"}, Form::Url, 15, kImported},
    {"tags", &Customer::tags, &CreateCustomerRequest::tags, &UpdateCustomerRequest::tags,
     {"标签", "Tags"}, Form::Tags, 16, kImported},
    {"dealAmount", &Customer::dealAmount, &CreateCustomerRequest::dealAmount, &UpdateCustomerRequest::dealAmount,
     {"成交金额", "Deal amount"}, Form::Amount, 17, kImported},
    {"expectedCloseDate", &Customer::expectedCloseDate, &CreateCustomerRequest::expectedCloseDate,
     &UpdateCustomerRequest::expectedCloseDate, {"预计成交日期", "Expected close date"}, Form::Date, 18, kImported},
});

// The keys of the deal's fields and of the status the pipeline groups by.
inline constexpr std::string_view kDealAmountKey = "dealAmount";
inline constexpr std::string_view kStatusKey = "statusProgress";

// The key of the tags, which `tag=` filters by (one tag, exactly).
inline constexpr std::string_view kTagsKey = "tags";

// Limits of the tags: each at most kMaxTagLength characters, at most kMaxTags of them.
inline constexpr size_t kMaxTagLength = 40;
inline constexpr size_t kMaxTags = 20;

// The tags as stored: each trimmed, duplicates after the first dropped.
// Fails (invalidTags) on a tag that is empty after trimming, longer than
// kMaxTagLength characters or holding a comma or a control character (a
// comma would split it in an export's cell and in the form's line), and on
// more than kMaxTags tags.
Status NormalizeTags(TextList& tags);
// The checks of what a create or an update sets: an e-mail address that
// looks like one (invalidEmail), a phone number of digits, spaces and
// + - ( ) # (invalidPhone), the tags (NormalizeTags, which also rewrites
// them in the body), a deal amount that reads as one (invalidDealAmount:
// no sign, at most two decimals, at most kMaxAmountDigits digits before the
// point) and a close date that exists (invalidCloseDate). Empty texts
// pass: they set nothing.
Status CheckCustomerCreate(CreateCustomerRequest& body);
Status CheckCustomerUpdate(UpdateCustomerRequest& body);

// The text fields whose values are choices (a type, a module, a status):
// their stored values are offered to forms, and lists filter by them.
inline constexpr auto kCustomerChoiceKeys = ChoiceKeysOf<kCustomerFields>();

void WriteCustomer(json::Writer& w, const Customer& c);
// Reads an object (or null: all fields empty) into a fresh record.
Status ReadCustomer(const boost::json::value& v, Customer& out);
// The JSON keys of the record in field order, and the assignment of one
// member read from a data file to the field at that position.
std::span<const std::string_view> CustomerKeys();
Status SetCustomerField(Customer& record, size_t index, const json::FieldValue& value);
Status ReadCreateCustomerRequest(const boost::json::value& v, CreateCustomerRequest& out);
Status ReadUpdateCustomerRequest(const boost::json::value& v, UpdateCustomerRequest& out);
// A record holding the texts of one import row (cells past the row's end
// are empty; the cells are moved out of the row).
Customer CustomerFromRow(std::vector<std::string>& cells);
// Sets one imported field from an import cell (moved out) as CustomerFromRow
// does: a text as it is, an optional text only when not empty (a deal's
// amount and close date in the API's form, or unset), the tags split at
// commas.
void SetImportedCell(Customer& c, const CustomerField& field, std::string& cell);
// A new record holding the body's texts (identifier and creation time unset).
Customer CustomerFromRequest(CreateCustomerRequest body);
// Replaces the fields the update carries.
void ApplyCustomerUpdate(Customer& c, const UpdateCustomerRequest& u);

}  // namespace crm::models
