// Decoding a data file of either store.
// Properties: a file that decodes, written again the way a save writes it,
// decodes to the same records (offsets included) and writes to the same
// bytes; each record's reply encoding reads back as the record too.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "json/json_reader.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"
#include "storage/json_file_store.hpp"

namespace {

using namespace crm;
using models::Customer;
using models::FollowUp;

struct CustomerTraits {
  static void Write(json::Writer& w, const Customer& c) { models::WriteCustomer(w, c); }
  static Status Read(const boost::json::value& v, Customer& c) { return models::ReadCustomer(v, c); }
  static Timestamp SortKey(const Customer& c) { return c.CreatedAt; }
};

struct FollowUpTraits {
  static void Write(json::Writer& w, const FollowUp& f) { models::WriteFollowUp(w, f); }
  static Status Read(const boost::json::value& v, FollowUp& f) { return models::ReadFollowUp(v, f); }
  static Timestamp SortKey(const FollowUp& f) { return f.FollowUpTime; }
};

bool SameTime(const Timestamp& a, const Timestamp& b) {
  return a == b && a.offsetSeconds == b.offsetSeconds;
}

bool Same(const Customer& a, const Customer& b) {
  return a.ID == b.ID && SameTime(a.CreatedAt, b.CreatedAt) && a.CustomerName == b.CustomerName &&
         a.IntendedProduct == b.IntendedProduct && a.Version == b.Version &&
         a.Description == b.Description && a.Solution == b.Solution && a.Type == b.Type &&
         a.Module == b.Module && a.StatusProgress == b.StatusProgress && a.Reporter == b.Reporter;
}

bool Same(const FollowUp& a, const FollowUp& b) {
  return a.ID == b.ID && SameTime(a.CreatedAt, b.CreatedAt) && a.CustomerName == b.CustomerName &&
         a.DealStatus == b.DealStatus && a.CustomerLevel == b.CustomerLevel &&
         a.Industry == b.Industry && SameTime(a.FollowUpTime, b.FollowUpTime) &&
         a.NotificationSent == b.NotificationSent;
}

template <class Record, class Traits>
void Check(std::string_view text) {
  using Store = storage::JsonFileStore<Record, Traits>;
  auto records = Store::Decode(text);
  if (!records) {
    FUZZ_CHECK(!records.error().message.empty());
    return;
  }
  std::vector<typename Store::Entry> entries;
  for (const Record& r : *records) entries.push_back(Store::MakeEntry(r));
  const std::string saved = Store::Join(entries);

  auto again = Store::Decode(saved);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->size() == records->size());
  for (size_t i = 0; i < records->size(); ++i) FUZZ_CHECK(Same((*records)[i], (*again)[i]));

  std::vector<typename Store::Entry> entries2;
  for (const Record& r : *again) entries2.push_back(Store::MakeEntry(r));
  FUZZ_CHECK(Store::Join(entries2) == saved);

  for (size_t i = 0; i < entries.size(); ++i) {
    auto reply = json::ParseDocument(entries[i]->replyJson);
    FUZZ_CHECK(reply.ok());
    Record back;
    FUZZ_CHECK(Traits::Read(*reply, back).ok());
    FUZZ_CHECK(Same(back, (*records)[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Check<Customer, CustomerTraits>(text);
  Check<FollowUp, FollowUpTraits>(text);
  return 0;
}
