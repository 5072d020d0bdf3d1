#pragma once
// The JSON-file backend's stores: each record type in its data file
// (data_file.hpp), owned by this process.
#include <memory>
#include <string>

#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "storage/history.hpp"

namespace crm::storage {

// With `log` (the history file, files/history_file.hpp), every change is
// saved in one durable step with its history entry.
std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath,
                                                    std::shared_ptr<ChangeLog> log = nullptr);
std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath,
                                                    std::shared_ptr<ChangeLog> log = nullptr);

}  // namespace crm::storage
