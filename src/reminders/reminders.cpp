#include "reminders/reminders.hpp"

#include <boost/json/value.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "http/client.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "metrics/metrics.hpp"
#include "reminders/post_failure.hpp"
#include "util/jwt.hpp"
#include "util/process_log.hpp"

namespace crm::reminders {
namespace {

// Feishu reports refusals (rate limits, failed keyword or signature checks)
// with status 200 and a non-zero code in the body; such a card was not shown.
Status CheckFeishuAnswer(const std::string& body) {
  auto value = json::ParseDocument(body);
  if (!value || !value->is_object()) return {};
  const auto& obj = value->get_object();
  for (const char* key : {"code", "StatusCode"}) {
    const auto* code = obj.if_contains(key);
    if (code == nullptr || !code->is_number()) continue;
    boost::system::error_code ec;
    const auto n = code->to_number<int64_t>(ec);
    if (ec || n == 0) continue;
    std::string message;
    for (const char* msgKey : {"msg", "StatusMessage"}) {
      const auto* m = obj.if_contains(msgKey);
      if (m != nullptr && m->is_string()) {
        message = std::string(m->get_string().data(), m->get_string().size());
        break;
      }
    }
    return Error{"Feishu API returned error code " + std::to_string(n) + ": " + message};
  }
  return {};
}

// Error texts can carry what the webhook peer sent (its message, or the
// client's report of a malformed answer). Printed as they are, a line break
// in them would let the peer write lines of its own into the log, so control
// characters (C0, DEL and the UTF-8 forms of C1) are written as escapes.
std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A text as lark_md shows it character for character. The card's markdown
// reads tags (<at>, <font>, links), emphasis, links, code and emoji codes
// (":OK:"); each character that can start one is written as a numeric
// character reference, which the card shows as the character itself. Line
// breaks too, so that nothing in the text starts a line of its own (and
// "#", "-", "|" or "(" cannot begin a heading, a list, a table or a link's
// address there). Letters, digits, spaces and other punctuation pass
// unchanged, so a plain name's card is the one it always was.
std::string LarkMdText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': case '<': case '>': case '*': case '_': case '~': case '`': case '[': case ']': case '\\': case ':':
      case '\n': case '\r':
        out += "&#" + std::to_string(static_cast<int>(static_cast<unsigned char>(c))) + ";";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string FeishuSign(int64_t unixSeconds, const std::string& secret) {
  const std::string key = std::to_string(unixSeconds) + "\n" + secret;
  // The key is never empty (it holds at least the newline), so the MAC is always made.
  return jwt::Base64Encode(jwt::Hmac(jwt::Alg::HS256, key, {}).value());
}

bool MentionableId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string BuildReminderCard(const std::string& customerName, const std::string& secret,
                              int64_t unixSeconds, std::string_view mention) {
  // The id is checked where it is placed too: a caller's slip must not break the card.
  std::string mentions = "<at id=all></at>";
  if (MentionableId(mention)) mentions += " <at id=" + std::string(mention) + "></at>";
  json::Writer w;
  w.BeginObject();
  w.Key("card").BeginObject();
  w.Key("elements").BeginArray();
  w.BeginObject();
  w.Key("tag").String("div");
  w.Key("text").BeginObject();
  w.Key("content").String(mentions + " 请及时跟进 \"" + LarkMdText(customerName) + "\"");
  w.Key("tag").String("lark_md");
  w.EndObject();
  w.EndObject();
  w.EndArray();
  w.Key("header").BeginObject();
  w.Key("template").String("blue");
  w.Key("title").BeginObject();
  w.Key("content").String("客户跟进提醒");
  w.Key("tag").String("plain_text");
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Key("msg_type").String("interactive");
  if (!secret.empty()) {
    w.Key("sign").String(FeishuSign(unixSeconds, secret));
    w.Key("timestamp").String(std::to_string(unixSeconds));
  }
  w.EndObject();
  return w.Take();
}

Status FeishuClient::SendFeishuNotification(const std::string& customerName, std::string_view mention) const {
  if (options_.webhook.empty()) return Error{"Feishu webhook URL not configured"};
  const std::string card =
      BuildReminderCard(customerName, options_.secret, Timestamp::Now().unixSeconds, mention);
  auto answer = http::PostJson(options_.webhook, card, options_.timeout);
  if (!answer) return answer.error();
  if (answer->status != 200) {
    return Error{"Feishu API returned status code: " + std::to_string(answer->status)};
  }
  // Its code may lie past what was kept: a refusal padded to look like nothing.
  if (answer->truncated) return Error{"Feishu API answer longer than 64 KiB, not read"};
  return CheckFeishuAnswer(answer->body);
}

Status ReminderCheck::CheckAndSendNotifications() const {
  if (health_) health_->RecordCheck(Timestamp::Now());
  metrics::ReminderCheckRan();
  auto due = storage_->GetPendingNotifications();
  if (!due) {
    if (health_) health_->RecordFailure(Timestamp::Now(), "cannot read the follow-ups: " + due.error().message);
    metrics::ReminderFailed(metrics::ReminderFailure::Read);
    return due.error();
  }
  // The oldest follow-up still waiting once this run is over: a card that
  // keeps failing shows as an age that grows.
  std::optional<int64_t> oldestWaiting;
  const auto stillWaiting = [&](const models::FollowUp& f) {
    if (!oldestWaiting || f.followUpTime.unixSeconds < *oldestWaiting) oldestWaiting = f.followUpTime.unixSeconds;
  };
  struct Report {
    std::optional<int64_t>& oldest;
    ~Report() { metrics::ReminderOldestDue(oldest); }
  } report{oldestWaiting};
  bool first = true;
  for (const auto& candidate : *due) {
    if (stop_->load()) break;
    auto claimed = storage_->ClaimNotification(candidate, claimLease_);
    if (!claimed) {
      if (health_) health_->RecordFailure(Timestamp::Now(), "cannot claim a follow-up: " + claimed.error().message);
      metrics::ReminderFailed(metrics::ReminderFailure::Claim);
      stillWaiting(candidate);
      return claimed.error();
    }
    // Another server is posting it, or it was announced, done or moved since the list was read.
    if (!*claimed) continue;
    const models::FollowUp& followUp = **claimed;
    // The bot takes at most five messages a second.
    const auto spacing = feishu_.Options().spacing;
    if (!first && spacing.count() > 0) std::this_thread::sleep_for(spacing);
    first = false;
    // Asked to stop while waiting its turn: not posted, so due again at once.
    if (stop_->load()) {
      if (Status r = storage_->ReleaseNotification(followUp.id); !r) {
        PrintLine("Error releasing follow-up " + EscapeControls(followUp.id) + ": " + EscapeControls(r.error().message));
      }
      break;
    }
    if (Status s = feishu_.SendFeishuNotification(followUp.customerName, MentionFor(followUp)); !s) {
      // The log is redacted like the status: the peer's text may echo the address's token.
      const auto& o = feishu_.Options();
      if (health_) {
        health_->RecordFailure(Timestamp::Now(), EscapeControls(DescribePostFailure(o.webhook, o.secret, s.error().message)));
      }
      PrintLine("Error sending notification for follow-up " + EscapeControls(followUp.id) + ": " +
                EscapeControls(RedactPostFailure(o.webhook, o.secret, s.error().message)));
      metrics::ReminderFailed(metrics::ReminderFailure::Post);
      stillWaiting(followUp);
      // Due again at once, for this server's next run or another's; should
      // the release fail, the lease still ends.
      if (Status r = storage_->ReleaseNotification(followUp.id); !r) {
        PrintLine("Error releasing follow-up " + EscapeControls(followUp.id) + ": " + EscapeControls(r.error().message));
        metrics::ReminderFailed(metrics::ReminderFailure::Release);
      }
      continue;
    }
    if (health_) health_->RecordDelivery(Timestamp::Now());
    metrics::ReminderPosted();
    if (Status s = storage_->MarkNotificationSent(followUp.id); !s) {
      metrics::ReminderFailed(metrics::ReminderFailure::Mark);
      PrintLine("Error marking notification as sent for follow-up " + EscapeControls(followUp.id) + ": " +
                EscapeControls(s.error().message));
    }
  }
  return {};
}

std::string ReminderCheck::MentionFor(const models::FollowUp& followUp) const {
  if (!users_ || !followUp.owner) return {};
  // A reminder is still worth posting without its mention: a failed lookup
  // is printed and the card goes out to everyone as before.
  auto user = users_->Find(*followUp.owner);
  if (!user) {
    PrintLine("Error looking up the owner of follow-up " + EscapeControls(followUp.id) + ": " +
              EscapeControls(user.error().message));
    return {};
  }
  // A disabled account has left the team: nobody would answer the mention.
  if (!*user || (*user)->disabled || !(*user)->feishuUserId) return {};
  const std::string& id = *(*user)->feishuUserId;
  if (!MentionableId(id)) {
    PrintLine("Not mentioning the owner of follow-up " + EscapeControls(followUp.id) + ": Feishu user id \"" +
              EscapeControls(id) + "\" is not an id");
    return {};
  }
  return id;
}

ReminderLoop::ReminderLoop(std::shared_ptr<const ReminderCheck> check, std::chrono::milliseconds period)
    : ReminderLoop([check] { return check->CheckAndSendNotifications(); }, period) {}

bool SteadyLoopClock::SleepUntil(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, deadline, [this] { return interrupted_; });
}

void SteadyLoopClock::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  wake_.notify_all();
}

ReminderLoop::ReminderLoop(Run run, std::chrono::milliseconds period, std::shared_ptr<LoopClock> clock)
    : run_(std::move(run)), period_(period), clock_(std::move(clock)) {}

ReminderLoop::~ReminderLoop() { Stop(); }

void ReminderLoop::Start() { thread_ = std::thread([this] { Loop(); }); }

void ReminderLoop::Stop() {
  clock_->Interrupt();
  if (thread_.joinable()) thread_.join();
}

void ReminderLoop::Loop() {
  LoopClock::TimePoint next = clock_->Now() + period_;
  bool held = false;  // a tick fell while the last run was going on
  for (;;) {
    if (!held) {
      if (!clock_->SleepUntil(next)) return;
      next += period_;
    } else if (!clock_->SleepUntil(clock_->Now())) {
      return;  // stopped during the run
    }
    held = false;
    if (Status s = run_(); !s) {
      LogLine("Error checking notifications: " + s.error().message);
    }
    const auto now = clock_->Now();
    if (next <= now) {
      held = true;
      while (next <= now) next += period_;
    }
  }
}

}  // namespace crm::reminders
