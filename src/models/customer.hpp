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

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const Customer& a, const Customer& b);
};

// The body of a create: nine texts, missing or null keys leave them empty.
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
  friend bool operator==(const UpdateCustomerRequest&, const UpdateCustomerRequest&) = default;
};

using CustomerField = Field<Customer, CreateCustomerRequest, UpdateCustomerRequest>;

// Every field of a customer, in the order of its JSON form, with the column
// of an import row that holds it (which is not that order: the version is in
// column B and the intended product in column I).
inline constexpr std::array<CustomerField, 11> kCustomerFields{{
    {"id", &Customer::id},
    {"createdAt", &Customer::createdAt},
    {"customerName", &Customer::customerName, &CreateCustomerRequest::customerName, &UpdateCustomerRequest::customerName, 0},
    {"intendedProduct", &Customer::intendedProduct, &CreateCustomerRequest::intendedProduct, &UpdateCustomerRequest::intendedProduct, 8},
    {"version", &Customer::version, &CreateCustomerRequest::version, &UpdateCustomerRequest::version, 1},
    {"description", &Customer::description, &CreateCustomerRequest::description, &UpdateCustomerRequest::description, 2},
    {"solution", &Customer::solution, &CreateCustomerRequest::solution, &UpdateCustomerRequest::solution, 3},
    {"type", &Customer::type, &CreateCustomerRequest::type, &UpdateCustomerRequest::type, 4},
    {"module", &Customer::module, &CreateCustomerRequest::module, &UpdateCustomerRequest::module, 5},
    {"statusProgress", &Customer::statusProgress, &CreateCustomerRequest::statusProgress, &UpdateCustomerRequest::statusProgress, 6},
    {"reporter", &Customer::reporter, &CreateCustomerRequest::reporter, &UpdateCustomerRequest::reporter, 7},
}};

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
// The JSON keys of the import's columns, in column order.
std::span<const std::string_view> CustomerImportKeys();
// A new record holding the body's texts (identifier and creation time unset).
Customer CustomerFromRequest(CreateCustomerRequest body);
// Replaces the fields the update carries.
void ApplyCustomerUpdate(Customer& c, const UpdateCustomerRequest& u);

}  // namespace crm::models
