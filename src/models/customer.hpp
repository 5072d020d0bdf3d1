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
  std::string ID;
  Timestamp CreatedAt;
  std::string CustomerName;
  std::string IntendedProduct;
  std::string Version;
  std::string Description;
  std::string Solution;
  std::string Type;
  std::string Module;
  std::string StatusProgress;
  std::string Reporter;

  // Exact equality: timestamps also by their kept offset.
  friend bool operator==(const Customer& a, const Customer& b);
};

// The body of a create: nine texts, missing or null keys leave them empty.
struct CreateCustomerRequest {
  std::string CustomerName;
  std::string IntendedProduct;
  std::string Version;
  std::string Description;
  std::string Solution;
  std::string Type;
  std::string Module;
  std::string StatusProgress;
  std::string Reporter;
  friend bool operator==(const CreateCustomerRequest&, const CreateCustomerRequest&) = default;
};

// The body of an update: each text present (replace, the empty text included) or absent (keep).
struct UpdateCustomerRequest {
  std::optional<std::string> CustomerName;
  std::optional<std::string> IntendedProduct;
  std::optional<std::string> Version;
  std::optional<std::string> Description;
  std::optional<std::string> Solution;
  std::optional<std::string> Type;
  std::optional<std::string> Module;
  std::optional<std::string> StatusProgress;
  std::optional<std::string> Reporter;
  friend bool operator==(const UpdateCustomerRequest&, const UpdateCustomerRequest&) = default;
};

using CustomerField = Field<Customer, CreateCustomerRequest, UpdateCustomerRequest>;

// Every field of a customer, in the order of its JSON form, with the column
// of an import row that holds it (which is not that order: the version is in
// column B and the intended product in column I).
inline constexpr std::array<CustomerField, 11> kCustomerFields{{
    {"id", &Customer::ID},
    {"createdAt", &Customer::CreatedAt},
    {"customerName", &Customer::CustomerName, &CreateCustomerRequest::CustomerName, &UpdateCustomerRequest::CustomerName, 0},
    {"intendedProduct", &Customer::IntendedProduct, &CreateCustomerRequest::IntendedProduct, &UpdateCustomerRequest::IntendedProduct, 8},
    {"version", &Customer::Version, &CreateCustomerRequest::Version, &UpdateCustomerRequest::Version, 1},
    {"description", &Customer::Description, &CreateCustomerRequest::Description, &UpdateCustomerRequest::Description, 2},
    {"solution", &Customer::Solution, &CreateCustomerRequest::Solution, &UpdateCustomerRequest::Solution, 3},
    {"type", &Customer::Type, &CreateCustomerRequest::Type, &UpdateCustomerRequest::Type, 4},
    {"module", &Customer::Module, &CreateCustomerRequest::Module, &UpdateCustomerRequest::Module, 5},
    {"statusProgress", &Customer::StatusProgress, &CreateCustomerRequest::StatusProgress, &UpdateCustomerRequest::StatusProgress, 6},
    {"reporter", &Customer::Reporter, &CreateCustomerRequest::Reporter, &UpdateCustomerRequest::Reporter, 7},
}};

// The text fields whose values are choices (a type, a module, a status):
// their stored values are offered to forms, and lists filter by them.
inline constexpr std::array<std::string_view, 3> kCustomerChoiceKeys{"type", "module", "statusProgress"};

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
