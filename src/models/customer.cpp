#include "models/customer.hpp"

#include <boost/json/value.hpp>

namespace crm::models {
namespace {

constexpr auto kCustomerKeys = KeysOf(kCustomerFields);
constexpr auto kColumns = FileColumnsOf(kCustomerFields);
static_assert(FileColumnsAreDense(kCustomerFields), "each column once, from A on");
// An import row holds texts only.
static_assert([] {
  for (const auto& f : kCustomerFields) {
    if (f.imported && !std::holds_alternative<std::string Customer::*>(f.member)) return false;
  }
  return true;
}());

}  // namespace

bool operator==(const Customer& a, const Customer& b) { return FieldsEqual(a, b, kCustomerFields); }

void WriteCustomer(json::Writer& w, const Customer& c) { WriteFields(w, c, kCustomerFields); }

Status ReadCustomer(const boost::json::value& v, Customer& c) {
  return ReadFields(v, c, kCustomerFields, "Customer");
}

std::span<const std::string_view> CustomerKeys() { return kCustomerKeys; }

Status SetCustomerField(Customer& c, size_t i, const json::FieldValue& v) {
  return SetFieldFromFile(c, kCustomerFields[i], v);
}

Status ReadCreateCustomerRequest(const boost::json::value& v, CreateCustomerRequest& r) {
  return ReadCreateBody(v, r, kCustomerFields, "CreateCustomerRequest");
}

Status ReadUpdateCustomerRequest(const boost::json::value& v, UpdateCustomerRequest& r) {
  return ReadUpdateBody(v, r, kCustomerFields, "UpdateCustomerRequest");
}

Customer CustomerFromRow(std::vector<std::string>& cells) {
  Customer c;
  for (size_t column = 0; column < kColumns.second; ++column) {
    if (column >= cells.size()) break;
    const auto* field = kColumns.first[column];
    if (field->imported) c.*std::get<std::string Customer::*>(field->member) = std::move(cells[column]);
  }
  return c;
}

Customer CustomerFromRequest(CreateCustomerRequest body) {
  Customer c;
  ApplyCreate(c, std::move(body), kCustomerFields);
  return c;
}

void ApplyCustomerUpdate(Customer& c, const UpdateCustomerRequest& u) { ApplyUpdate(c, u, kCustomerFields); }

}  // namespace crm::models
