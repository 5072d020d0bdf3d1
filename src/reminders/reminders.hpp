#pragma once
// Reminders: the check that posts a card to the Feishu group chat for each
// due follow-up and marks it announced, and the loop that runs the check
// every period (60 s in the server). The loop's first run comes one period
// after the start; ticks that fall during a long run collapse into one
// further run; runs never overlap.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "storage/followup_storage.hpp"
#include "storage/user_storage.hpp"
#include "util/reminder_health.hpp"
#include "util/result.hpp"

namespace crm::reminders {

// The compact card posted for one due follow-up. `timestamp` and `sign` are
// added only when a signing secret is given. With `mention` (a Feishu user
// id that MentionableId accepts) the text also mentions that person, after
// the mention of everyone; without, the card is the one posted before
// follow-ups had owners. The customer's name is shown as its characters,
// never read as markdown: characters the card's markdown gives a meaning
// (tags, emphasis, links, emoji codes, line breaks) go in as character
// references.
std::string BuildReminderCard(const std::string& customerName, const std::string& secret,
                              int64_t unixSeconds, std::string_view mention = {});

// Whether a Feishu user id may go into a card's mention: 1 to 64 ASCII
// letters, digits, "_" and "-" (open ids are "ou_" and hex, user ids are
// letters and digits). Anything else could close the tag or the markdown
// around it, so such an id is not mentioned.
bool MentionableId(std::string_view id);

// Feishu's signature: base64 of HMAC-SHA256 keyed with "<timestamp>\n<secret>" over nothing.
std::string FeishuSign(int64_t unixSeconds, const std::string& secret);

// Where and how reminder cards are posted.
struct FeishuOptions {
  std::string webhook;  // empty: reminders cannot be posted
  std::string secret;   // optional signing secret of the bot
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds spacing{250};  // between two posts of one run
};

// Posts reminder cards to the bot's webhook.
class FeishuClient {
 public:
  explicit FeishuClient(FeishuOptions options) : options_(std::move(options)) {}
  // Posts one reminder card naming the customer, and mentioning the person
  // with the Feishu user id `mention` when one is given.
  Status SendFeishuNotification(const std::string& customerName, std::string_view mention = {}) const;
  const FeishuOptions& Options() const { return options_; }

 private:
  FeishuOptions options_;
};

// How long a server holds a due follow-up it is posting before another
// server may take it (see FollowUpStorage::ClaimNotification): the longest a
// post can take (the spacing before it and the client's time limit) and a
// margin for marking it afterwards.
inline constexpr std::chrono::milliseconds kClaimMargin{10000};
inline std::chrono::milliseconds ClaimLease(const FeishuOptions& options) {
  return options.spacing + options.timeout + kClaimMargin;
}

// One reminder run over the follow-up store.
class ReminderCheck {
 public:
  // `health`, when given, learns of every run, delivery and failure.
  // `claimLease` replaces ClaimLease(feishu's options) when given. `users`,
  // when given, are the accounts whose Feishu user ids the cards of owned
  // follow-ups mention.
  ReminderCheck(std::shared_ptr<storage::FollowUpStorage> storage, FeishuClient feishu,
                std::shared_ptr<ReminderHealth> health = nullptr,
                std::optional<std::chrono::milliseconds> claimLease = std::nullopt,
                std::shared_ptr<storage::UserStorage> users = nullptr)
      : storage_(std::move(storage)),
        feishu_(std::move(feishu)),
        health_(std::move(health)),
        claimLease_(claimLease.value_or(ClaimLease(feishu_.Options()))),
        users_(std::move(users)) {}
  // Posts a card for each due follow-up, in file order, and marks each one
  // whose card was accepted. Each is claimed first, so that of several
  // servers on one store only one posts it; one that another server holds
  // (or has announced since the list was read) is left to that server, and
  // one whose post fails is released, due again at the next run. Fails when
  // the due list cannot be read or a claim cannot be made; single failures
  // are printed on standard output.
  Status CheckAndSendNotifications() const;

  // Ends the run going on (and every later one) before its next claim: a
  // post under way is finished and marked, or released when it fails, so a
  // shutdown never leaves a card posted but not recorded by this server's
  // choice. Copies of this check share the request.
  void StopClaiming() const { stop_->store(true); }

 private:
  std::shared_ptr<storage::FollowUpStorage> storage_;
  FeishuClient feishu_;
  std::shared_ptr<ReminderHealth> health_;
  std::chrono::milliseconds claimLease_;
  std::shared_ptr<storage::UserStorage> users_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);

  // The Feishu user id the card of this follow-up mentions: its owner's,
  // when the owner has an enabled account with a mentionable id; empty otherwise.
  std::string MentionFor(const models::FollowUp& followUp) const;
};

// The loop's time: what time it is, and a sleep that Interrupt cuts short.
// The server's is the steady clock; the loop's tests bring one they move by
// hand.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual TimePoint Now() = 0;
  // Returns at `deadline` (at once when it has passed) with true, or with
  // false as soon as Interrupt has been called, even before it.
  virtual bool SleepUntil(TimePoint deadline) = 0;
  virtual void Interrupt() = 0;
};

class SteadyLoopClock final : public LoopClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint deadline) override;
  void Interrupt() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

class ReminderLoop {
 public:
  using Run = std::function<Status()>;
  ReminderLoop(std::shared_ptr<const ReminderCheck> check, std::chrono::milliseconds period);
  // Any run function and clock, for the loop's own tests.
  ReminderLoop(Run run, std::chrono::milliseconds period,
               std::shared_ptr<LoopClock> clock = std::make_shared<SteadyLoopClock>());
  ~ReminderLoop();  // stops and joins
  ReminderLoop(const ReminderLoop&) = delete;
  ReminderLoop& operator=(const ReminderLoop&) = delete;

  void Start();
  void Stop();

 private:
  void Loop();

  Run run_;
  std::chrono::milliseconds period_;
  std::shared_ptr<LoopClock> clock_;
  std::thread thread_;
};

}  // namespace crm::reminders
