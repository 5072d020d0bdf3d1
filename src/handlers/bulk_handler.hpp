#pragma once
// Bulk actions on customers: setting fields on many customers, or deleting
// them, in one request that changes all of them or none, and the one undo
// of such an action. Each action is a batch: its history entries carry the
// batch's identifier (storage::ActingBatch), and the undo reads them back
// from the history to learn what the action did.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/owners.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/history.hpp"

namespace crm::handlers {

// The most customers one bulk action, or a list's `ids=`, may name.
inline constexpr size_t kMaxBulkIds = 1000;

// The identifiers of `ids=a,b,c` (empty pieces dropped); none when the
// parameter is absent or empty. More than kMaxBulkIds fail with the text of a
// 400 reply.
Result<std::vector<std::string>> ReadIdsParameter(std::string_view rawQuery);

class BulkHandler {
 public:
  // Without a history (`history` null) there is nothing an undo could read:
  // both routes answer 503 noHistory.
  BulkHandler(std::shared_ptr<storage::CustomerStorage> customers, std::shared_ptr<storage::HistoryStorage> history,
              std::shared_ptr<const OwnerCheck> owners, std::string adminUsername)
      : customers_(std::move(customers)),
        history_(std::move(history)),
        owners_(std::move(owners)),
        adminUsername_(std::move(adminUsername)) {}

  // POST /api/customers/bulk: {"ids": [...], "set": {...}} -> {"batch", "changed"};
  // {"ids": [...], "delete": true} -> {"batch", "deleted"}.
  void Bulk(http::Request& req, http::Response& res) const;
  // POST /api/customers/bulk/{batch}/undo -> {"batch", "restored", "skipped"}.
  void Undo(http::Request& req, http::Response& res) const;

 private:
  // The name the history gives the caller (as the server names the acting user).
  std::string Caller(const http::Request& req) const { return req.user.empty() ? adminUsername_ : req.user; }

  std::shared_ptr<storage::CustomerStorage> customers_;
  std::shared_ptr<storage::HistoryStorage> history_;
  std::shared_ptr<const OwnerCheck> owners_;
  std::string adminUsername_;
};

}  // namespace crm::handlers
