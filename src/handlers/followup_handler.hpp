#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "storage/customer_storage.hpp"
#include "storage/followup_storage.hpp"
#include "util/result.hpp"

namespace crm::handlers {

// Where and how reminder cards are posted.
struct FeishuOptions {
  std::string webhook;  // empty: reminders cannot be posted
  std::string secret;   // optional signing secret of the bot
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds spacing{250};  // between two posts of one run
};

class FollowUpHandler {
 public:
  FollowUpHandler(std::shared_ptr<storage::FollowUpStorage> storage,
                  std::shared_ptr<storage::CustomerStorage> customerStorage, FeishuOptions feishu)
      : storage_(std::move(storage)),
        customerStorage_(std::move(customerStorage)),
        feishu_(std::move(feishu)) {}

  void GetFollowUps(http::Request& req, http::Response& res) const;
  void CreateFollowUp(http::Request& req, http::Response& res) const;
  void GetFollowUpByID(http::Request& req, http::Response& res) const;
  void UpdateFollowUp(http::Request& req, http::Response& res) const;
  void DeleteFollowUp(http::Request& req, http::Response& res) const;
  // The list (searched, sorted and ranged as GetFollowUps) as a CSV or .xlsx file.
  void ExportFollowUps(http::Request& req, http::Response& res) const;

  // One reminder run: posts a card for each due follow-up, in file order, and
  // marks each one whose card was accepted. Fails only when the due list
  // cannot be read; single failures are printed on standard output.
  Status CheckAndSendNotifications() const;
  // Posts one reminder card naming the customer.
  Status SendFeishuNotification(const std::string& customerName) const;

 private:
  std::shared_ptr<storage::FollowUpStorage> storage_;
  std::shared_ptr<storage::CustomerStorage> customerStorage_;
  FeishuOptions feishu_;
};

std::shared_ptr<FollowUpHandler> NewFollowUpHandler(
    std::shared_ptr<storage::FollowUpStorage> storage,
    std::shared_ptr<storage::CustomerStorage> customerStorage, FeishuOptions feishu);

}  // namespace crm::handlers
