#pragma once
#include <memory>

#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"

namespace crm::handlers {

class CustomerHandler {
 public:
  explicit CustomerHandler(std::shared_ptr<storage::CustomerStorage> storage)
      : storage_(std::move(storage)) {}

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

 private:
  std::shared_ptr<storage::CustomerStorage> storage_;
};

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage);

}  // namespace crm::handlers
