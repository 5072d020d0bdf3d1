#pragma once
// The record of imports and their undo. Each import's own history entry
// (storage::kImportAction) is its record: when, who, the file, the options
// and the counts; its creates and updates carry its identifier as their
// batch, so that the undo reads back what it did, as a bulk action's does.
#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/history.hpp"

namespace crm::handlers {

class ImportHistoryHandler {
 public:
  ImportHistoryHandler(std::shared_ptr<storage::CustomerStorage> customers,
                       std::shared_ptr<storage::HistoryStorage> history, std::string adminUsername)
      : customers_(std::move(customers)), history_(std::move(history)), adminUsername_(std::move(adminUsername)) {}

  // GET /api/imports -> {"imports": [...]}, newest first.
  void List(http::Request& req, http::Response& res) const;
  // POST /api/imports/{id}/undo -> {"import", "removed", "restored", "skipped"}.
  void Undo(http::Request& req, http::Response& res) const;

 private:
  std::string Caller(const http::Request& req) const { return req.user.empty() ? adminUsername_ : req.user; }

  std::shared_ptr<storage::CustomerStorage> customers_;
  std::shared_ptr<storage::HistoryStorage> history_;
  std::string adminUsername_;
};

}  // namespace crm::handlers
