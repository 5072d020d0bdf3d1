/*
 * Joins each of the two record types to the shared RecordTable template through a struct of static
 * members, so that the template itself needs no code for one record type. Both structs offer the
 * same names with the same shapes: the table name, the list's key, the encoding, the decoding of
 * single fields and the extra columns. The encoding and decoding are handed on to the model
 * functions, so the stored form is decided there and not here.
 */
#pragma once
// The two record tables of the PostgreSQL store (see pg_record_table.hpp
// and, for their columns, pg_migrations.cpp).
#include <string>
#include <utility>
#include <vector>

#include "models/customer.hpp"
#include "models/followup.hpp"
#include "storage/pg_record_table.hpp"

namespace crm::storage::pg {

using models::Customer;
using models::FollowUp;

struct CustomerTraits {
  static constexpr std::string_view kTable = "crm_customers";
  static constexpr std::string_view kListKey = "createdAt";
  static void Write(json::Writer& w, const Customer& c) { models::WriteCustomer(w, c); }
  static std::span<const std::string_view> Keys() { return models::CustomerKeys(); }
  static Status SetField(Customer& r, size_t i, const json::FieldValue& v) { return models::SetCustomerField(r, i, v); }
  static constexpr const auto& Fields() { return models::kCustomerFields; }
  // The description's exact bytes: duplicates are byte-identical descriptions.
  static std::vector<std::pair<std::string, Param>> ExtraColumns(const Customer& c) {
    return {{"description_bytes", Param::Bytes(c.description)}};
  }
};

struct FollowUpTraits {
  static constexpr std::string_view kTable = "crm_followups";
  static constexpr std::string_view kListKey = "followUpTime";
  static void Write(json::Writer& w, const FollowUp& f) { models::WriteFollowUp(w, f); }
  static std::span<const std::string_view> Keys() { return models::FollowUpKeys(); }
  static Status SetField(FollowUp& r, size_t i, const json::FieldValue& v) { return models::SetFollowUpField(r, i, v); }
  static constexpr const auto& Fields() { return models::kFollowUpFields; }
  // Follow-ups store nothing beside the common columns. The empty list keeps this struct
  // interchangeable with CustomerTraits as an argument of the same template.
  static std::vector<std::pair<std::string, Param>> ExtraColumns(const FollowUp&) { return {}; }
};

using CustomerTable = RecordTable<Customer, CustomerTraits>;
using FollowUpTable = RecordTable<FollowUp, FollowUpTraits>;

}  // namespace crm::storage::pg
