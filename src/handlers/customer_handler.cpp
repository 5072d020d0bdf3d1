#include "handlers/customer_handler.hpp"

#include "handlers/json_reply.hpp"
#include "handlers/path_id.hpp"
#include "util/ids.hpp"

namespace crm::handlers {

using models::Customer;

std::shared_ptr<CustomerHandler> NewCustomerHandler(std::shared_ptr<storage::CustomerStorage> storage) {
  return std::make_shared<CustomerHandler>(std::move(storage));
}

void CustomerHandler::GetCustomers(http::Request& req, http::Response& res) const {
  const PageRequest page = ReadPageRequest(req.rawQuery);
  auto customers = storage_->ListCustomers();
  if (!customers) return http::WriteError(res, 500, customers.error().message);
  WritePage(res, "customers", *customers, page);
}

void CustomerHandler::GetCustomerByID(http::Request& req, http::Response& res) const {
  auto id = PathIdentifier(req.path);
  if (!id) return http::WriteError(res, 400, "Invalid URL format");
  auto customer = storage_->GetCustomerByID(*id);
  if (!customer) return http::WriteError(res, 500, customer.error().message);
  if (!customer->has_value()) return http::WriteError(res, 404, "Customer not found");
  json::Writer w;
  models::WriteCustomer(w, **customer);
  http::WriteJson(res, 200, w.Output());
}

void CustomerHandler::CreateCustomer(http::Request& req, http::Response& res) const {
  models::CreateCustomerRequest body;
  if (!DecodeBody(req, body, models::ReadCreateCustomerRequest)) {
    return http::WriteError(res, 400, "Invalid request body");
  }
  Customer customer;
  // The identifier is chosen here, not left to the store, so that the reply
  // can tell the client under which identifier the record was stored.
  customer.ID = GenerateRecordId();
  customer.CreatedAt = Timestamp::Now();
  customer.CustomerName = std::move(body.CustomerName);
  customer.IntendedProduct = std::move(body.IntendedProduct);
  customer.Version = std::move(body.Version);
  customer.Description = std::move(body.Description);
  customer.Solution = std::move(body.Solution);
  customer.Type = std::move(body.Type);
  customer.Module = std::move(body.Module);
  customer.StatusProgress = std::move(body.StatusProgress);
  customer.Reporter = std::move(body.Reporter);
  if (Status s = storage_->CreateCustomer(customer); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  json::Writer w;
  models::WriteCustomer(w, customer);
  http::WriteJson(res, 201, w.Output());
}

void CustomerHandler::UpdateCustomer(http::Request& req, http::Response& res) const {
  auto id = PathIdentifier(req.path);
  if (!id) return http::WriteError(res, 400, "Invalid URL format");
  models::UpdateCustomerRequest body;
  if (!DecodeBody(req, body, models::ReadUpdateCustomerRequest)) {
    return http::WriteError(res, 400, "Invalid request body");
  }
  if (Status s = storage_->UpdateCustomer(*id, body); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  http::WriteEmpty(res);
}

void CustomerHandler::DeleteCustomer(http::Request& req, http::Response& res) const {
  auto id = PathIdentifier(req.path);
  if (!id) return http::WriteError(res, 400, "Invalid URL format");
  if (Status s = storage_->DeleteCustomer(*id); !s) {
    return http::WriteError(res, 500, s.error().message);
  }
  http::WriteEmpty(res);
}

}  // namespace crm::handlers
