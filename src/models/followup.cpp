/*
 * Binds the generic field functions to the follow-up table, so reading, writing, comparing and
 * updating all follow the same rows. A data file's members are set one at a time by index, while
 * request bodies are read into their own structs before they reach a record.
 */
#include "models/followup.hpp"

#include <boost/json/value.hpp>

namespace crm::models {
namespace {

constexpr auto kFollowUpKeys = KeysOf(kFollowUpFields);
static_assert(FileColumnsAreDense(kFollowUpFields), "each column once, from A on");

}  // namespace

bool operator==(const FollowUp& a, const FollowUp& b) { return FieldsEqual(a, b, kFollowUpFields); }

void WriteFollowUp(json::Writer& w, const FollowUp& f) { WriteFields(w, f, kFollowUpFields); }

Status ReadFollowUp(const boost::json::value& v, FollowUp& f) {
  return ReadFields(v, f, kFollowUpFields, "FollowUp");
}

// A key's position in this span is the index SetFollowUpField takes, since both follow the table's
// order.
std::span<const std::string_view> FollowUpKeys() { return kFollowUpKeys; }

Status SetFollowUpField(FollowUp& f, size_t i, const json::FieldValue& v) {
  return SetFieldFromFile(f, kFollowUpFields[i], v);
}

Status ReadCreateFollowUpRequest(const boost::json::value& v, CreateFollowUpRequest& r) {
  return ReadCreateBody(v, r, kFollowUpFields, "CreateFollowUpRequest");
}

Status ReadUpdateFollowUpRequest(const boost::json::value& v, UpdateFollowUpRequest& r) {
  return ReadUpdateBody(v, r, kFollowUpFields, "UpdateFollowUpRequest");
}

FollowUp FollowUpFromRequest(CreateFollowUpRequest body) {
  FollowUp f;
  ApplyCreate(f, std::move(body), kFollowUpFields);
  return f;
}

void ApplyFollowUpUpdate(FollowUp& f, const UpdateFollowUpRequest& u) { ApplyUpdate(f, u, kFollowUpFields); }

}  // namespace crm::models
