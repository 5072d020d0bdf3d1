#include "models/customer.hpp"

#include <array>
#include <boost/json/value.hpp>

#include "json/json_reader.hpp"

namespace crm::models {
namespace {

constexpr std::array<std::string_view, 11> kCustomerKeys = {
    "id", "createdAt", "customerName", "intendedProduct", "version", "description",
    "solution", "type", "module", "statusProgress", "reporter"};

// The nine free-text keys shared by the create and update bodies, in field order.
constexpr std::array<std::string_view, 9> kTextKeys = {
    "customerName", "intendedProduct", "version", "description", "solution",
    "type", "module", "statusProgress", "reporter"};

Status NotAnObject(const boost::json::value& v, std::string_view what) {
  return Error{"json: cannot read " + std::string(json::KindName(v)) + " into " + std::string(what)};
}

template <class Fields>
Status ReadTexts(const boost::json::value& v, std::string_view what, Fields&& fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, what);
  return json::BindMembers(v.get_object(), kTextKeys, [&](size_t i, const boost::json::value& m) {
    return fields(i, m);
  });
}

}  // namespace

void WriteCustomer(json::Writer& w, const Customer& c) {
  w.BeginObject();
  w.Key("id").String(c.ID);
  w.Key("createdAt").String(FormatRFC3339(c.CreatedAt));
  w.Key("customerName").String(c.CustomerName);
  w.Key("intendedProduct").String(c.IntendedProduct);
  w.Key("version").String(c.Version);
  w.Key("description").String(c.Description);
  w.Key("solution").String(c.Solution);
  w.Key("type").String(c.Type);
  w.Key("module").String(c.Module);
  w.Key("statusProgress").String(c.StatusProgress);
  w.Key("reporter").String(c.Reporter);
  w.EndObject();
}

Status ReadCustomer(const boost::json::value& v, Customer& c) {
  c = Customer{};
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(v, "Customer");
  return json::BindMembers(v.get_object(), kCustomerKeys, [&](size_t i, const boost::json::value& m) -> Status {
    const std::string_view key = kCustomerKeys[i];
    switch (i) {
      case 0: return json::ReadText(m, key, c.ID);
      case 1: return json::ReadTimestamp(m, key, c.CreatedAt);
      case 2: return json::ReadText(m, key, c.CustomerName);
      case 3: return json::ReadText(m, key, c.IntendedProduct);
      case 4: return json::ReadText(m, key, c.Version);
      case 5: return json::ReadText(m, key, c.Description);
      case 6: return json::ReadText(m, key, c.Solution);
      case 7: return json::ReadText(m, key, c.Type);
      case 8: return json::ReadText(m, key, c.Module);
      case 9: return json::ReadText(m, key, c.StatusProgress);
      default: return json::ReadText(m, key, c.Reporter);
    }
  });
}

std::span<const std::string_view> CustomerKeys() { return kCustomerKeys; }

Status SetCustomerField(Customer& c, size_t i, const json::FieldValue& v) {
  const std::string_view key = kCustomerKeys[i];
  switch (i) {
    case 0: return json::AssignText(v, key, c.ID);
    case 1: return json::AssignTimestamp(v, key, c.CreatedAt);
    case 2: return json::AssignText(v, key, c.CustomerName);
    case 3: return json::AssignText(v, key, c.IntendedProduct);
    case 4: return json::AssignText(v, key, c.Version);
    case 5: return json::AssignText(v, key, c.Description);
    case 6: return json::AssignText(v, key, c.Solution);
    case 7: return json::AssignText(v, key, c.Type);
    case 8: return json::AssignText(v, key, c.Module);
    case 9: return json::AssignText(v, key, c.StatusProgress);
    default: return json::AssignText(v, key, c.Reporter);
  }
}

Status ReadCreateCustomerRequest(const boost::json::value& v, CreateCustomerRequest& r) {
  r = CreateCustomerRequest{};
  std::string* fields[] = {&r.CustomerName, &r.IntendedProduct, &r.Version,
                           &r.Description,  &r.Solution,        &r.Type,
                           &r.Module,       &r.StatusProgress,  &r.Reporter};
  return ReadTexts(v, "CreateCustomerRequest", [&](size_t i, const boost::json::value& m) {
    return json::ReadText(m, kTextKeys[i], *fields[i]);
  });
}

Status ReadUpdateCustomerRequest(const boost::json::value& v, UpdateCustomerRequest& r) {
  r = UpdateCustomerRequest{};
  std::optional<std::string>* fields[] = {&r.CustomerName, &r.IntendedProduct, &r.Version,
                                          &r.Description,  &r.Solution,        &r.Type,
                                          &r.Module,       &r.StatusProgress,  &r.Reporter};
  return ReadTexts(v, "UpdateCustomerRequest", [&](size_t i, const boost::json::value& m) {
    return json::ReadOptionalText(m, kTextKeys[i], *fields[i]);
  });
}

}  // namespace crm::models
