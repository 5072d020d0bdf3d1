#pragma once
// The JSON-file backend's stores: each record type in its data file
// (data_file.hpp), owned by this process.
#include <memory>
#include <string>

#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "storage/history.hpp"
#include "storage/stage_storage.hpp"
#include "storage/user_storage.hpp"
#include "storage/users_file.hpp"
#include "storage/view_storage.hpp"

namespace crm::storage {

// With `log` (the history file, files/history_file.hpp), every change is
// saved in one durable step with its history entry.
std::shared_ptr<CustomerStorage> NewCustomerStorage(const std::string& filePath,
                                                    std::shared_ptr<ChangeLog> log = nullptr);
std::shared_ptr<FollowUpStorage> NewFollowUpStorage(const std::string& filePath,
                                                    std::shared_ptr<ChangeLog> log = nullptr);

// The lists' saved views: the file is made by the first save, and their
// changes are kept out of the history.
std::shared_ptr<ViewStorage> NewViewStorage(const std::string& filePath);

// The accounts in their file (users_file.hpp: kUsersFileName in the data folder).
std::shared_ptr<UserStorage> NewUserStorage(const std::string& filePath);

// The pipeline's stage list in its file (kStagesFileName in the data folder),
// created by the first save.
inline constexpr char kStagesFileName[] = "pipeline.json";
std::shared_ptr<StageStorage> NewStageStorage(const std::string& filePath);

}  // namespace crm::storage
