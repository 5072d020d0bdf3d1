// Data files of both stores, read through the stores themselves from a file
// that this target rewrites with each input (so the stores' change tracking
// is exercised too).
// Properties:
//  - the store reads a file exactly when the document reader and the record
//    readers read it, and to the same records (offsets included) in the list
//    order of those records, except that the store may refuse a bad value
//    that a later duplicate key replaces;
//  - records a store read, rewrote (through a change that changes nothing)
//    and read again are the same records, and rewriting again writes the same bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "check.hpp"
#include "json/json_reader.hpp"
#include "models/customer.hpp"
#include "models/followup.hpp"
#include "storage/files/exchange_sort.hpp"
#include "storage/files/file_stores.hpp"

namespace {

using namespace crm;
using models::Customer;
using models::FollowUp;

template <class Record>
bool SameList(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// The file as the document reader and the record readers see it.
template <class Record, class ReadFn>
Result<std::vector<Record>> ReadAsTree(std::string_view text, ReadFn read) {
  auto doc = json::ParseDocument(text);
  if (!doc) return doc.error();
  std::vector<Record> records;
  if (doc->is_null()) return records;
  if (!doc->is_array()) return Error{"not a list"};
  for (const auto& element : doc->get_array()) {
    Record r;
    if (Status s = read(element, r); !s) return s.error();
    records.push_back(std::move(r));
  }
  return records;
}

// Keys in a well-formed JSON text, duplicates included: each string that a
// colon follows.
size_t CountKeys(std::string_view t) {
  size_t n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '"') continue;
    size_t j = i + 1;
    while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
    i = j;
    size_t k = j + 1;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n')) ++k;
    if (k < t.size() && t[k] == ':') ++n;
  }
  return n;
}

// Members of all objects in a document tree, which keeps one per key.
size_t CountMembers(const boost::json::value& root) {
  size_t n = 0;
  std::vector<const boost::json::value*> stack{&root};
  while (!stack.empty()) {
    const boost::json::value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (const auto& e : v->get_array()) stack.push_back(&e);
    } else if (v->is_object()) {
      n += v->get_object().size();
      for (const auto& m : v->get_object()) stack.push_back(&m.value());
    }
  }
  return n;
}

struct Files {
  std::string dir, customers, followUps;
  std::shared_ptr<storage::CustomerStorage> customerStore;
  std::shared_ptr<storage::FollowUpStorage> followUpStore;
};

// Never destroyed: the exit handler that removes the folder runs after static destructors.
Files& TheFiles() {
  static Files* files = [] {
    // In memory where the machine offers it: saves sync their files, and a
    // sync there costs nothing.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/crm-fuzz-data-XXXXXX"
                                                                   : "/tmp/crm-fuzz-data-XXXXXX";
    const char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) std::abort();
    auto* f = new Files;
    f->dir = d;
    f->customers = f->dir + "/customers.json";
    f->followUps = f->dir + "/followups.json";
    f->customerStore = storage::NewCustomerStorage(f->customers);
    f->followUpStore = storage::NewFollowUpStorage(f->followUps);
    std::atexit([] { std::filesystem::remove_all(TheFiles().dir); });
    return f;
  }();
  return *files;
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  FUZZ_CHECK(out.good());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records in list order: latest key first, as the exchange procedure leaves ties.
template <class Record, class KeyOf>
std::vector<Record> InListOrder(const std::vector<Record>& records, KeyOf keyOf) {
  std::vector<Timestamp> keys;
  for (const auto& r : records) keys.push_back(keyOf(r));
  std::vector<Record> out;
  for (size_t i : storage::ExchangeOrder(keys)) out.push_back(records[i]);
  return out;
}

template <class Record, class ListFn, class RewriteFn, class ReadFn, class KeyOf>
void Check(const std::string& path, std::string_view text, ListFn list, RewriteFn rewrite, ReadFn read,
           KeyOf keyOf) {
  WriteFile(path, text);
  auto stored = list();
  auto tree = ReadAsTree<Record>(text, read);
  if (!stored) {
    FUZZ_CHECK(!stored.error().message.empty());
    // The document tree keeps only the last of duplicate keys, so it never
    // sees a bad value that a later duplicate replaces; the store reads every
    // member and may refuse such a file. Any other difference is a fault.
    if (tree) {
      auto doc = json::ParseDocument(text);
      FUZZ_CHECK(doc.ok() && CountKeys(text) > CountMembers(*doc));
    }
    return;
  }
  FUZZ_CHECK(tree.ok());
  FUZZ_CHECK(SameList(*stored, InListOrder(*tree, keyOf)));
  if (tree->empty()) return;

  // A change that changes nothing still rewrites the whole file.
  FUZZ_CHECK(rewrite((*tree)[0].id).ok());
  const std::string saved = ReadFile(path);
  auto again = list();
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(SameList(*again, *stored));
  FUZZ_CHECK(rewrite((*tree)[0].id).ok());
  FUZZ_CHECK(ReadFile(path) == saved);
}

// Every record of a store's list, in list order.
template <class Page>
auto Records(const Result<Page>& page) -> Result<std::vector<std::decay_t<decltype(page->records[0]->record)>>> {
  if (!page) return page.error();
  std::vector<std::decay_t<decltype(page->records[0]->record)>> out;
  for (const auto& e : page->records) out.push_back(e->record);
  return out;
}

const storage::ListQuery kEverything = storage::ListQuery::ForPage(1, INT64_MAX);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Files& f = TheFiles();
  const std::string_view text = fuzz::AsText(data, size);
  Check<Customer>(
      f.customers, text, [&] { return Records(f.customerStore->ListCustomers(kEverything)); },
      [&](const std::string& id) { return f.customerStore->UpdateCustomer(id, {}); }, models::ReadCustomer,
      [](const Customer& c) { return c.createdAt; });
  Check<FollowUp>(
      f.followUps, text, [&] { return Records(f.followUpStore->ListFollowUps(kEverything)); },
      [&](const std::string& id) { return f.followUpStore->UpdateFollowUp(id, {}); }, models::ReadFollowUp,
      [](const FollowUp& f) { return f.followUpTime; });
  return 0;
}
