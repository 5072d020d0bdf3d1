#pragma once
// The generic operations of a record store (record_store.hpp) on a data
// file, once for every record type: `Interface` is the record's store
// interface (CustomerStorage, FollowUpStorage), and the class implementing
// it derives from this and adds only its own operations, on `store_`.
#include <string>
#include <utility>

#include "storage/files/json_file_store.hpp"
#include "storage/record_store.hpp"
#include "util/ids.hpp"

namespace crm::storage {

template <class Interface>
class FileStore : public Interface {
 public:
  using Record = typename Interface::Record;
  using Update = typename Interface::Update;
  using Visit = typename Interface::Visit;

  explicit FileStore(std::string filePath) : store_(std::move(filePath)) {}

  Result<Stored<Record>> Create(Record record) override {
    return store_.Append(std::move(record), GenerateRecordId);
  }

  Result<Stored<Record>> Get(const std::string& id) override { return store_.FindFirst(id); }

  Status Change(const std::string& id, const Update& update) override {
    return store_.ChangeFirst(id, [&update](Record& r) { RecordTraits<Record>::Apply(r, update); });
  }

  Status Delete(const std::string& id) override { return store_.RemoveFirst(id); }

  Result<Page<Record>> List(const ListQuery& query) override { return store_.List(query); }

  Status Each(const ListQuery& query, const Visit& visit) override {
    auto all = store_.SelectAll(query);
    if (!all) return all.error();
    // The records stay alive through their shared entries: no lock is held while visiting.
    for (const auto& e : *all) {
      if (Status s = visit(e->record); !s) return s;
    }
    return {};
  }

  Result<ChoiceLists> Choices(std::span<const size_t> fields, size_t limit) override {
    return store_.Choices(fields, limit);
  }

 protected:
  JsonFileStore<Record> store_;
};

}  // namespace crm::storage
