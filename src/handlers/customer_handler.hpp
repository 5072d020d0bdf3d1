#pragma once
#include <memory>

#include "handlers/paging.hpp"

#include "handlers/owners.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_links.hpp"
#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"

namespace crm::handlers {

class CustomerHandler {
 public:
  // `followUps` and `cascade` reach a customer's follow-ups: its page of
  // them, and the rename and delete that carry over to them.
  CustomerHandler(std::shared_ptr<storage::CustomerStorage> storage, std::shared_ptr<const OwnerCheck> owners,
                  std::shared_ptr<storage::FollowUpStorage> followUps,
                  std::shared_ptr<storage::CustomerCascade> cascade)
      : storage_(std::move(storage)),
        owners_(std::move(owners)),
        followUps_(std::move(followUps)),
        cascade_(std::move(cascade)) {}

  void GetCustomers(http::Request& req, http::Response& res) const;
  void CreateCustomer(http::Request& req, http::Response& res) const;
  void GetCustomerByID(http::Request& req, http::Response& res) const;
  void UpdateCustomer(http::Request& req, http::Response& res) const;
  void DeleteCustomer(http::Request& req, http::Response& res) const;
  void ImportCustomers(http::Request& req, http::Response& res) const;
  // The list (searched and sorted as GetCustomers) as a CSV or .xlsx file.
  void ExportCustomers(http::Request& req, http::Response& res) const;
  // The distinct customer names, for choosing one in a follow-up.
  void GetCustomerList(http::Request& req, http::Response& res) const;
  // The stored values of the fields that are choices, most used first.
  void GetCustomerChoices(http::Request& req, http::Response& res) const;
  // The follow-ups that belong to the customer, and those only its name
  // ties to it while another customer shares the name (storage::TieOf).
  void GetCustomerFollowUps(http::Request& req, http::Response& res) const;

  // The list query of the list, its export and the pipeline, `owner=me` read as the caller.
  Result<ListQuery> ReadQuery(const http::Request& req) const;

 private:

  std::shared_ptr<storage::CustomerStorage> storage_;
  std::shared_ptr<const OwnerCheck> owners_;
  std::shared_ptr<storage::FollowUpStorage> followUps_;
  std::shared_ptr<storage::CustomerCascade> cascade_;
};

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage,
                                                    std::shared_ptr<const OwnerCheck> owners,
                                                    std::shared_ptr<storage::FollowUpStorage> followUps,
                                                    std::shared_ptr<storage::CustomerCascade> cascade);

}  // namespace crm::handlers
