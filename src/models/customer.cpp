#include "models/customer.hpp"

#include <boost/json/value.hpp>

namespace crm::models {
namespace {

constexpr auto kCustomerKeys = KeysOf(kCustomerFields);
constexpr auto kImportColumns = ImportColumnsOf(kCustomerFields);
constexpr auto kImportKeys = [] {
  std::array<std::string_view, kImportColumns.second> keys{};
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = kImportColumns.first[i]->key;
  return keys;
}();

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
  for (size_t column = 0; column < kImportColumns.second; ++column) {
    if (column >= cells.size()) break;
    const auto* field = kImportColumns.first[column];
    c.*std::get<std::string Customer::*>(field->member) = std::move(cells[column]);
  }
  return c;
}

std::span<const std::string_view> CustomerImportKeys() { return kImportKeys; }

Customer CustomerFromRequest(CreateCustomerRequest body) {
  Customer c;
  ApplyCreate(c, std::move(body), kCustomerFields);
  return c;
}

void ApplyCustomerUpdate(Customer& c, const UpdateCustomerRequest& u) { ApplyUpdate(c, u, kCustomerFields); }

}  // namespace crm::models
