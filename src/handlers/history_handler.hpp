#pragma once
// The history of changes (storage/history.hpp) over HTTP: a record's
// entries, the whole history with its filters, and the restore of a
// deleted customer from the entry of its deletion.
#include <memory>

#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/history.hpp"

namespace crm::handlers {

class HistoryHandler {
 public:
  HistoryHandler(std::shared_ptr<storage::HistoryStorage> history, std::shared_ptr<storage::CustomerStorage> customers)
      : history_(std::move(history)), customers_(std::move(customers)) {}

  // GET /api/customers/{id}/history, GET /api/followups/{id}/history: the
  // record's entries, newest first, paged like the lists; a record never
  // stored has none (an empty page, no 404: a deleted one keeps its entries).
  void GetCustomerHistory(http::Request& req, http::Response& res) const;
  void GetFollowUpHistory(http::Request& req, http::Response& res) const;
  // GET /api/history: every entry, newest first, paged; `user`, `action`,
  // `from` (inclusive) and `to` (exclusive, RFC 3339) narrow it.
  void GetHistory(http::Request& req, http::Response& res) const;
  // POST /api/history/{id}/restore: stores the customer a "delete" entry
  // holds again under its identifier; 201 and the record.
  void RestoreFromHistory(http::Request& req, http::Response& res) const;

 private:
  void ReplyRecordHistory(http::Request& req, http::Response& res, std::string_view recordType) const;

  std::shared_ptr<storage::HistoryStorage> history_;
  std::shared_ptr<storage::CustomerStorage> customers_;
};

}  // namespace crm::handlers
