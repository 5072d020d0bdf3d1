#include "handlers/health_handler.hpp"

namespace crm::handlers {

void HealthHandler::Check(http::Request&, http::Response& res) const {
  if (!customers_->Ping() || !followUps_->Ping()) return http::WriteError(res, 503, "store unavailable");
  http::WriteError(res, 200, "ok");
}

}  // namespace crm::handlers
