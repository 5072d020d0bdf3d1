// The JSON request-body reader and the record readers behind it.
// Properties:
//  - a text that reads as a whole document reads as the same first value;
//  - every text the readers hand out is well-formed UTF-8;
//  - a record read from a body, written by the writer (compact and indented)
//    and read again is the same record, and writes to the same bytes;
//  - every string, quoted by the writer, reads back as itself (invalid bytes
//    as U+FFFD) and the quoted form holds no raw < > & U+2028 U+2029.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "util/utf8.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"

namespace {

using namespace crm;
using models::Customer;
using models::FollowUp;

bool SameTime(const Timestamp& a, const Timestamp& b) {
  return a == b && a.offsetSeconds == b.offsetSeconds;
}

bool Same(const Customer& a, const Customer& b) {
  return a.id == b.id && SameTime(a.createdAt, b.createdAt) && a.customerName == b.customerName &&
         a.intendedProduct == b.intendedProduct && a.version == b.version &&
         a.description == b.description && a.solution == b.solution && a.type == b.type &&
         a.module == b.module && a.statusProgress == b.statusProgress && a.reporter == b.reporter;
}

bool Same(const FollowUp& a, const FollowUp& b) {
  return a.id == b.id && SameTime(a.createdAt, b.createdAt) && a.customerName == b.customerName &&
         a.dealStatus == b.dealStatus && a.customerLevel == b.customerLevel &&
         a.industry == b.industry && SameTime(a.followUpTime, b.followUpTime) &&
         a.notificationSent == b.notificationSent && a.completedAt == b.completedAt && a.outcome == b.outcome;
}

void CheckTexts(std::initializer_list<const std::string*> texts) {
  for (const std::string* t : texts) FUZZ_CHECK(IsValidUtf8(*t));
}

template <class Record, class WriteFn, class ReadFn>
void RoundTrip(const Record& record, WriteFn write, ReadFn read) {
  for (const char* indent : {"", "  "}) {
    json::Writer w(indent);
    write(w, record);
    const std::string text = w.Take();
    FUZZ_CHECK(IsValidUtf8(text));
    auto again = json::ParseDocument(text);
    FUZZ_CHECK(again.ok());
    Record back;
    FUZZ_CHECK(read(*again, back).ok());
    FUZZ_CHECK(Same(record, back));
    json::Writer w2(indent);
    write(w2, back);
    FUZZ_CHECK(w2.Output() == text);
  }
}

void CheckQuoted(std::string_view s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  FUZZ_CHECK(IsValidUtf8(quoted));
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(quoted.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(quoted.find("\xE2\x80\xA9") == std::string::npos);
  auto back = json::ParseDocument(quoted);
  FUZZ_CHECK(back.ok() && back->is_string());
  const auto& str = back->get_string();
  FUZZ_CHECK(std::string_view(str.data(), str.size()) == ReplaceInvalidUtf8(s));
}

// Every string and key in the value, without recursion (values nest up to
// the reader's depth limit).
void CheckAllStrings(const boost::json::value& root) {
  std::vector<const boost::json::value*> stack{&root};
  while (!stack.empty()) {
    const boost::json::value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      CheckQuoted(std::string_view(v->get_string().data(), v->get_string().size()));
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) stack.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->get_object()) {
        CheckQuoted(std::string_view(m.key().data(), m.key().size()));
        stack.push_back(&m.value());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto first = json::ParseFirstValue(text);
  auto doc = json::ParseDocument(text);
  if (doc) {
    FUZZ_CHECK(first.ok());
    // Compared as written out: the parser reads a zero with a huge exponent
    // (0e999) as NaN, which equals nothing, not even itself.
    FUZZ_CHECK(boost::json::serialize(*first) == boost::json::serialize(*doc));
  }
  if (!first) return 0;
  const boost::json::value& v = *first;

  Customer c;
  if (models::ReadCustomer(v, c)) {
    CheckTexts({&c.id, &c.customerName, &c.intendedProduct, &c.version, &c.description, &c.solution,
                &c.type, &c.module, &c.statusProgress, &c.reporter});
    RoundTrip(c, models::WriteCustomer, models::ReadCustomer);
  }
  FollowUp f;
  if (models::ReadFollowUp(v, f)) {
    CheckTexts({&f.id, &f.customerName, &f.dealStatus, &f.customerLevel, &f.industry});
    for (const auto* o : {&f.completedAt, &f.outcome}) {
      if (*o) FUZZ_CHECK(IsValidUtf8(**o));
    }
    RoundTrip(f, models::WriteFollowUp, models::ReadFollowUp);
  }

  models::CreateCustomerRequest cc;
  if (models::ReadCreateCustomerRequest(v, cc)) {
    CheckTexts({&cc.customerName, &cc.intendedProduct, &cc.version, &cc.description, &cc.solution,
                &cc.type, &cc.module, &cc.statusProgress, &cc.reporter});
  }
  models::UpdateCustomerRequest uc;
  if (models::ReadUpdateCustomerRequest(v, uc)) {
    for (const auto* o : {&uc.customerName, &uc.intendedProduct, &uc.version, &uc.description,
                          &uc.solution, &uc.type, &uc.module, &uc.statusProgress, &uc.reporter}) {
      if (*o) FUZZ_CHECK(IsValidUtf8(**o));
    }
  }
  models::CreateFollowUpRequest cf;
  if (models::ReadCreateFollowUpRequest(v, cf)) {
    CheckTexts({&cf.customerName, &cf.dealStatus, &cf.customerLevel, &cf.industry, &cf.followUpTime,
                &cf.completedAt, &cf.outcome});
  }
  models::UpdateFollowUpRequest uf;
  if (models::ReadUpdateFollowUpRequest(v, uf)) {
    // null (reopen, remove the note) is a value of its own here.
    for (const auto* o : {&uf.completedAt, &uf.outcome}) {
      if (*o && **o) FUZZ_CHECK(IsValidUtf8(***o));
    }
  }

  CheckAllStrings(v);
  return 0;
}
