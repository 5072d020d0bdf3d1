#pragma once
// GET /healthz, for load balancers and service managers: 200 "ok" when both
// record stores can be read right now, 503 otherwise. It needs no token and
// tells nothing about the store beyond that (the cause goes to the log).
#include <memory>

#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"

namespace crm::handlers {

class HealthHandler {
 public:
  HealthHandler(std::shared_ptr<storage::CustomerStorage> customers,
                std::shared_ptr<storage::FollowUpStorage> followUps)
      : customers_(std::move(customers)), followUps_(std::move(followUps)) {}

  void Check(http::Request& req, http::Response& res) const;

 private:
  std::shared_ptr<storage::CustomerStorage> customers_;
  std::shared_ptr<storage::FollowUpStorage> followUps_;
};

}  // namespace crm::handlers
