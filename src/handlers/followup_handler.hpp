#pragma once
#include <memory>
#include <string>

#include "handlers/owners.hpp"
#include "handlers/paging.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "util/result.hpp"

namespace crm::handlers {

class FollowUpHandler {
 public:
  // `customers`: where a follow-up's customerId must name a customer.
  FollowUpHandler(std::shared_ptr<storage::FollowUpStorage> storage, std::shared_ptr<const OwnerCheck> owners,
                  std::shared_ptr<storage::CustomerStorage> customers)
      : storage_(std::move(storage)), owners_(std::move(owners)), customers_(std::move(customers)) {}

  void GetFollowUps(http::Request& req, http::Response& res) const;
  void CreateFollowUp(http::Request& req, http::Response& res) const;
  void GetFollowUpByID(http::Request& req, http::Response& res) const;
  void UpdateFollowUp(http::Request& req, http::Response& res) const;
  void DeleteFollowUp(http::Request& req, http::Response& res) const;
  // The list (searched, sorted and ranged as GetFollowUps) as a CSV or .xlsx file.
  void ExportFollowUps(http::Request& req, http::Response& res) const;
  // The stored values of the fields that are choices, most used first.
  void GetFollowUpChoices(http::Request& req, http::Response& res) const;

 private:
  // The list query of the lists and their export, `owner=me` read as the caller.
  Result<ListQuery> ReadQuery(const http::Request& req) const;
  // The name of the customer a customerId names: 400 unknownCustomer when
  // none does.
  Result<std::string> LinkedName(const std::string& customerId) const;

  std::shared_ptr<storage::FollowUpStorage> storage_;
  std::shared_ptr<const OwnerCheck> owners_;
  std::shared_ptr<storage::CustomerStorage> customers_;
};

std::shared_ptr<FollowUpHandler> NewFollowUpHandler(std::shared_ptr<storage::FollowUpStorage> storage,
                                                    std::shared_ptr<const OwnerCheck> owners,
                                                    std::shared_ptr<storage::CustomerStorage> customers);

}  // namespace crm::handlers
