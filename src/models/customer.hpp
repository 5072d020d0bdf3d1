#pragma once
#include <boost/json/fwd.hpp>
#include <optional>
#include <string>

#include "json/json_writer.hpp"
#include "json/record_array_reader.hpp"
#include <span>
#include <string_view>
#include "util/result.hpp"
#include "util/time.hpp"

namespace crm::models {

// One customer entry. Members are written in declaration order.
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
};

void WriteCustomer(json::Writer& w, const Customer& c);
// Reads an object (or null: all fields empty) into a fresh record.
Status ReadCustomer(const boost::json::value& v, Customer& out);
// The JSON keys of the record, in declaration order, and the assignment of
// one member read from a data file to the field at that position.
std::span<const std::string_view> CustomerKeys();
Status SetCustomerField(Customer& record, size_t index, const json::FieldValue& value);
Status ReadCreateCustomerRequest(const boost::json::value& v, CreateCustomerRequest& out);
Status ReadUpdateCustomerRequest(const boost::json::value& v, UpdateCustomerRequest& out);

}  // namespace crm::models
