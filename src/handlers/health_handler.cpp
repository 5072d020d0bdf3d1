/*
 * Answers the health probe by pinging the customer store first and the follow-up store only if
 * that succeeds.
 */
#include "handlers/health_handler.hpp"

#include "util/error_codes.hpp"

namespace crm::handlers {

void HealthHandler::Check(http::Request&, http::Response& res) const {
  if (!customers_->Ping() || !followUps_->Ping()) {
    return http::WriteError(res, Error{"store unavailable", ErrorKind::Unavailable, codes::kStoreUnavailable});
  }
  http::WriteText(res, 200, "ok");
}

}  // namespace crm::handlers
