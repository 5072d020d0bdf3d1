#pragma once
// The reminder loop: every period (60 s in the server) one run of
// CheckAndSendNotifications. The first run comes one period after the start;
// ticks that fall during a long run collapse into one further run; runs never
// overlap.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "handlers/followup_handler.hpp"

namespace crm::handlers {

// The compact card posted for one due follow-up. `timestamp` and `sign` are
// added only when a signing secret is given.
std::string BuildReminderCard(const std::string& customerName, const std::string& secret,
                              int64_t unixSeconds);

// Feishu's signature: base64 of HMAC-SHA256 keyed with "<timestamp>\n<secret>" over nothing.
std::string FeishuSign(int64_t unixSeconds, const std::string& secret);

class ReminderLoop {
 public:
  using Run = std::function<Status()>;
  ReminderLoop(std::shared_ptr<const FollowUpHandler> handler, std::chrono::milliseconds period);
  // Any run function, for the loop's own tests.
  ReminderLoop(Run run, std::chrono::milliseconds period);
  ~ReminderLoop();  // stops and joins
  ReminderLoop(const ReminderLoop&) = delete;
  ReminderLoop& operator=(const ReminderLoop&) = delete;

  void Start();
  void Stop();

 private:
  void Loop();

  Run run_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace crm::handlers
