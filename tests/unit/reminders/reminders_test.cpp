#include "reminders/reminders.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "unit/handlers/handler_fixture.hpp"
#include "http/support/fake_webhook.hpp"
#include "storage/files/file_stores.hpp"
#include "support/memory_users.hpp"

namespace crm::reminders {
namespace {

const std::string kCardPrefix =
    R"({"card":{"elements":[{"tag":"div","text":{"content":"\u003cat id=all\u003e\u003c/at\u003e 请及时跟进 \")";
const std::string kCardSuffix =
    R"(\"","tag":"lark_md"}}],"header":{"template":"blue","title":{"content":"客户跟进提醒","tag":"plain_text"}}},"msg_type":"interactive"})";

TEST(ReminderCard, ExactBytesForAwkwardNames) {
  struct Case {
    std::string name, escaped;
  } cases[] = {
      {"Acme", "Acme"},
      {"", ""},
      {"say \"hi\"", R"(say \"hi\")"},
      {"Acme Co., Ltd. (上海) - #2 / 'A' 1+1=2! | x", "Acme Co., Ltd. (上海) - #2 / 'A' 1+1=2! | x"},
      {"华为技术", "华为技术"},
      // Characters the card's markdown reads go in as character references
      // (the JSON writer then escapes their "&" as \u0026).
      {"<b>&", R"(\u0026#60;b\u0026#62;\u0026#38;)"},
      {"back\\slash\n", R"(back\u0026#92;slash\u0026#10;)"},
      {"*_~`[]:\r", R"(\u0026#42;\u0026#95;\u0026#126;\u0026#96;\u0026#91;\u0026#93;\u0026#58;\u0026#13;)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildReminderCard(c.name, "", 0), kCardPrefix + c.escaped + kCardSuffix) << c.name;
  }
}

// A name written to post a phishing link and mention everyone a second time
// shows as the characters it is: the card's text holds no tag, emphasis or
// link of its making, and decoding the references gives the name back.
TEST(ReminderCard, ANameCannotAddMarkupToTheCard) {
  const std::string name = R"(Acme"</at> **[请重新登录](http://evil.example/login)** <at id=all></at>)";
  const auto card = boost::json::parse(BuildReminderCard(name, "", 0)).as_object();
  const std::string content(card.at("card").at("elements").at(0).at("text").at("content").as_string());
  const std::string prefix = "<at id=all></at> 请及时跟进 \"";
  ASSERT_EQ(content.substr(0, prefix.size()), prefix);
  const std::string shown = content.substr(prefix.size());
  for (const char* markup : {"<", ">", "**", "[", "](", "http:"}) {
    EXPECT_EQ(shown.find(markup), std::string::npos) << markup << " in " << shown;
  }
  // Every reference decodes to the character it stands for.
  std::string decoded;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '&' && shown[i + 1] == '#') {
      const size_t end = shown.find(';', i);
      decoded += static_cast<char>(std::stoi(shown.substr(i + 2, end - i - 2)));
      i = end;
    } else {
      decoded += shown[i];
    }
  }
  EXPECT_EQ(decoded, name + "\"");
}

TEST(ReminderCard, SignedFormAddsTimestampAndSignInKeyOrder) {
  const std::string card = BuildReminderCard("A", "secret", 1700000000);
  const std::string tail = R"("msg_type":"interactive","sign":"fiWS2+gh28DOydAv7hzONH/mDn9+b1Y4Y5ivXWXy8vA=","timestamp":"1700000000"})";
  ASSERT_GE(card.size(), tail.size());
  EXPECT_EQ(card.substr(card.size() - tail.size()), tail);  // vector computed with Python's hmac
}

// A card mentions the owner after everyone; an id that could close the tag or
// the markdown around it is not placed, and the card is then today's.
TEST(ReminderCard, MentionsAnIdThatIsOneAndNothingElse) {
  const std::string plain = BuildReminderCard("Acme", "", 0);
  EXPECT_EQ(BuildReminderCard("Acme", "", 0, "ou_7d8a6e6df7621556ce0d21922b676706ccs"),
            R"({"card":{"elements":[{"tag":"div","text":{"content":"\u003cat id=all\u003e\u003c/at\u003e )"
            R"(\u003cat id=ou_7d8a6e6df7621556ce0d21922b676706ccs\u003e\u003c/at\u003e 请及时跟进 \"Acme)" +
                kCardSuffix);
  EXPECT_NE(BuildReminderCard("Acme", "", 0, "a1-B_2").find(R"(\u003cat id=a1-B_2\u003e\u003c/at\u003e 请)"),
            std::string::npos);
  for (const std::string& bad : {std::string(), std::string("ou_1></at><at id=all"), std::string("ou 1"),
                                std::string("ou_\"1"), std::string("ou_1\n"), std::string("用户"),
                                std::string("ou_1*"), std::string(65, 'a')}) {
    EXPECT_EQ(BuildReminderCard("Acme", "", 0, bad), plain) << bad;
  }
  EXPECT_TRUE(MentionableId(std::string(64, 'a')));
}

class RemindersTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_ / "data/followups.json";
  std::shared_ptr<storage::FollowUpStorage> store_ = storage::NewFollowUpStorage(path_);
  testing::FakeWebhook hook_;

  ReminderCheck Handler(std::string url, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    FeishuOptions o;
    o.webhook = std::move(url);
    o.timeout = timeout;
    o.spacing = std::chrono::milliseconds(0);
    return WithOptions(o);
  }
  ReminderCheck WithOptions(const FeishuOptions& o) { return ReminderCheck(store_, FeishuClient(o)); }
  void AddDue(const std::string& id, const std::string& name) {
    models::FollowUp f;
    f.id = id;
    f.customerName = name;
    f.followUpTime = Timestamp::FromUnix(Timestamp::Now().unixSeconds - 60);
    ASSERT_TRUE(store_->CreateFollowUp(f).ok());
  }
  std::vector<std::string> PendingIds() {
    std::vector<std::string> ids;
    auto pending = store_->GetPendingNotifications();
    EXPECT_TRUE(pending.ok());
    for (auto& f : *pending) ids.push_back(f.id);
    return ids;
  }
};

TEST_F(RemindersTest, PostsOneCardPerDueFollowUpInFileOrderAndMarksEach) {
  AddDue("first", "甲公司");
  AddDue("second", "<B>");
  auto handler = Handler(hook_.Url());
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  auto requests = hook_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, kCardPrefix + "甲公司" + kCardSuffix);
  EXPECT_EQ(requests[1].body, kCardPrefix + R"(\u0026#60;B\u0026#62;)" + kCardSuffix);
  EXPECT_NE(requests[0].head.find("POST /hook/secret-token HTTP/1.1"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(requests[0].head.find("Content-Length: " + std::to_string(requests[0].body.size())),
            std::string::npos);
  EXPECT_TRUE(PendingIds().empty());
  // Nothing due: nothing posted.
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  EXPECT_EQ(hook_.Requests().size(), 2u);
}

// A stop asked for during a run ends it before the next card: the card
// posted is marked, the rest stay due, none is left claimed.
TEST_F(RemindersTest, AStopEndsTheRunBeforeTheNextCard) {
  AddDue("first", "A");
  AddDue("second", "B");
  AddDue("third", "C");
  FeishuOptions o;
  o.webhook = hook_.Url();
  o.spacing = std::chrono::milliseconds(400);
  const ReminderCheck check = WithOptions(o);
  std::thread run([&] { EXPECT_TRUE(check.CheckAndSendNotifications().ok()); });
  for (int i = 0; i < 500 && hook_.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A copy shares the request, as the server's loop and its shutdown do.
  ReminderCheck(check).StopClaiming();
  run.join();
  ASSERT_EQ(hook_.Requests().size(), 1u);
  EXPECT_EQ(hook_.Requests()[0].body, kCardPrefix + "A" + kCardSuffix);
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"second", "third"}));
  // A stopped check posts nothing more.
  ASSERT_TRUE(check.CheckAndSendNotifications().ok());
  EXPECT_EQ(hook_.Requests().size(), 1u);
}

// The card of an owned follow-up mentions its owner when the owner's
// enabled account has a Feishu user id that is one; every other card is
// today's, byte for byte, and a user store that cannot be read costs the
// mention, never the reminder.
TEST_F(RemindersTest, CardsMentionTheOwnerWhoseAccountHasAFeishuId) {
  auto users = std::make_shared<testing::MemoryUsers>();
  ASSERT_TRUE(users->Create(testing::MemoryUsers::Member("alice", "ou_alice1")));
  ASSERT_TRUE(users->Create(testing::MemoryUsers::Member("bob")));
  ASSERT_TRUE(users->Create(testing::MemoryUsers::Member("carol", "ou_carol", true)));
  ASSERT_TRUE(users->Create(testing::MemoryUsers::Member("dave", "ou_d></at>")));
  const std::string mentionAlice = R"(\u003cat id=all\u003e\u003c/at\u003e \u003cat id=ou_alice1\u003e\u003c/at\u003e 请及时跟进)";
  struct Case {
    std::optional<std::string> owner;
    bool mentioned;
  } cases[] = {
      {"alice", true}, {"ALICE", true},  // stored names are the account's spelling; a hand-edited file's need not be
      {std::nullopt, false}, {"bob", false}, {"carol", false}, {"dave", false}, {"ghost", false},
  };
  FeishuOptions o;
  o.webhook = hook_.Url();
  o.spacing = std::chrono::milliseconds(0);
  ReminderCheck check(store_, FeishuClient(o), nullptr, std::nullopt, users);
  size_t posted = 0;
  for (const auto& c : cases) {
    models::FollowUp f;
    f.id = "f" + std::to_string(posted);
    f.customerName = "Acme";
    f.owner = c.owner;
    f.followUpTime = Timestamp::FromUnix(Timestamp::Now().unixSeconds - 60);
    ASSERT_TRUE(store_->CreateFollowUp(f));
    ASSERT_TRUE(check.CheckAndSendNotifications());
    auto requests = hook_.Requests();
    ASSERT_EQ(requests.size(), ++posted);
    const std::string& card = requests.back().body;
    if (c.mentioned) {
      EXPECT_EQ(card, BuildReminderCard("Acme", "", 0, "ou_alice1"));
      EXPECT_NE(card.find(mentionAlice), std::string::npos) << card;
    } else {
      EXPECT_EQ(card, kCardPrefix + "Acme" + kCardSuffix) << c.owner.value_or("(none)");
    }
  }

  users->SetFailing(true);
  AddDue("later", "Beta");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(store_->UpdateFollowUp("later", [] {
    models::UpdateFollowUpRequest u;
    u.owner = models::OptionalText("alice");
    return u;
  }()));
  ASSERT_TRUE(check.CheckAndSendNotifications());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Error looking up the owner of follow-up later: users unreadable"), std::string::npos) << printed;
  ASSERT_EQ(hook_.Requests().size(), posted + 1);
  EXPECT_EQ(hook_.Requests().back().body, kCardPrefix + "Beta" + kCardSuffix);
  EXPECT_TRUE(PendingIds().empty());
}

TEST_F(RemindersTest, RefusedPostsLeaveFollowUpsDueAndPrintALine) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, "", "Feishu API returned status code: 500"},
      {201, "", "Feishu API returned status code: 201"},
      {200, R"({"code":11232,"msg":"frequency limited"})", "Feishu API returned error code 11232: frequency limited"},
      {200, R"({"StatusCode":19021,"StatusMessage":"sign match fail"})", "Feishu API returned error code 19021: sign match fail"},
  };
  AddDue("f1", "A");
  auto handler = Handler(hook_.Url());
  for (const auto& c : cases) {
    hook_.Answer(c.status, c.body);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error sending notification for follow-up f1: " + c.error + "\n");
    EXPECT_EQ(PendingIds(), std::vector<std::string>{"f1"});
  }
  // Any other 200 answer counts as accepted.
  hook_.Answer(200, R"({"code":0,"msg":"success"})");
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  EXPECT_TRUE(PendingIds().empty());
}

// The bot's signature, computed here with OpenSSL from the bot's documented
// rule: base64 of HMAC-SHA256 keyed with "<timestamp>\n<secret>" over nothing.
std::string ExpectedSign(const std::string& timestamp, const std::string& secret) {
  const std::string key = timestamp + "\n" + secret;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), nullptr, 0, mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len))));
  return out;
}

TEST_F(RemindersTest, ConfiguredSecretSignsEveryCardAtTheTimeOfPosting) {
  AddDue("f1", "甲公司");
  FeishuOptions o;
  o.webhook = hook_.Url();
  o.secret = "bot-signing-secret";
  auto handler = WithOptions(o);
  const int64_t before = Timestamp::Now().unixSeconds;
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  const int64_t after = Timestamp::Now().unixSeconds;
  auto requests = hook_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const std::string unsignedCard = kCardPrefix + "甲公司" + kCardSuffix;
  // The signed card is the plain one with two more members after msg_type.
  ASSERT_EQ(body.substr(0, unsignedCard.size() - 1), unsignedCard.substr(0, unsignedCard.size() - 1)) << body;
  const auto doc = boost::json::parse(body).as_object();
  const std::string timestamp(doc.at("timestamp").as_string());
  const int64_t ts = std::stoll(timestamp);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_EQ(std::string(doc.at("sign").as_string()), ExpectedSign(timestamp, "bot-signing-secret"));
  EXPECT_EQ(body.find("bot-signing-secret"), std::string::npos);
  EXPECT_TRUE(PendingIds().empty());
}

TEST_F(RemindersTest, RedirectIsAFailureAndItsTargetGetsNothing) {
  testing::FakeWebhook elsewhere;
  for (int status : {301, 302, 307, 308}) {
    hook_.Answer(status, "", "Location: " + elsewhere.Url("/collect") + "\r\n");
    AddDue("r" + std::to_string(status), "A");
    auto handler = Handler(hook_.Url());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Feishu API returned status code: " + std::to_string(status) + "\n"), std::string::npos)
        << out;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(PendingIds().size(), 4u);
}

TEST_F(RemindersTest, PostsOfOneRunAreSpacedByDefault) {
  AddDue("f1", "A");
  AddDue("f2", "B");
  AddDue("f3", "C");
  FeishuOptions o;  // the server's own spacing
  o.webhook = hook_.Url();
  auto handler = WithOptions(o);
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  auto requests = hook_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The bot takes at most five messages a second: a quarter of a second at
  // least from one arrival to the next.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].at - requests[i - 1].at, std::chrono::milliseconds(250)) << i;
  }
  EXPECT_TRUE(PendingIds().empty());
}

TEST_F(RemindersTest, PeerTextCannotStartALineOfItsOwn) {
  AddDue("f1", "A");
  hook_.Answer(200, R"({"code":9,"msg":"no\n2030/01/01 00:00:00 Server starting on :1\r\u001b[2K\u0085\u007f."})");
  auto handler = Handler(hook_.Url());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error sending notification for follow-up f1: Feishu API returned error code 9: "
            "no\\n2030/01/01 00:00:00 Server starting on :1\\r\\x1b[2K\\u0085\\x7f.\n");
}

// A peer's text that echoes the webhook's token or the signing secret leaves
// neither in the log, as it leaves neither in the status.
TEST_F(RemindersTest, TheLogLineIsRedactedLikeTheStatus) {
  AddDue("f1", "A");
  hook_.Answer(200, R"({"code":19001,"msg":"token secret-token invalid for )" + hook_.Url() +
                        R"(, key bot-signing-secret"})");
  FeishuOptions o;
  o.webhook = hook_.Url();
  o.secret = "bot-signing-secret";
  o.spacing = std::chrono::milliseconds(0);
  auto handler = WithOptions(o);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string url = hook_.Url();
  const std::string host = url.substr(7, url.find(':', 7) - 7);  // after "http://", before the port
  EXPECT_EQ(out, "Error sending notification for follow-up f1: Feishu API returned error code 19001: token … invalid "
                 "for " + host + ", key …\n");
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"f1"});
}

// An answer longer than the client keeps cannot be read to its end: its code
// could say it was refused, so the card counts as not delivered. An answer
// within the limit is read as before.
TEST_F(RemindersTest, AnAnswerPaddedPastWhatIsKeptIsAFailure) {
  AddDue("f1", "A");
  auto handler = Handler(hook_.Url());
  hook_.Answer(200, R"({"code":11232,"msg":"frequency limited")" + std::string(70 << 10, ' ') + "}");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error sending notification for follow-up f1: Feishu API answer longer than 64 KiB, not read\n");
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"f1"});
  hook_.Answer(200, R"({"code":0,"msg":"success")" + std::string(60 << 10, ' ') + "}");
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  EXPECT_TRUE(PendingIds().empty());
}

TEST_F(RemindersTest, NoAddressConfigured) {
  AddDue("f1", "A");
  AddDue("f2", "B");
  auto handler = Handler("");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error sending notification for follow-up f1: Feishu webhook URL not configured\n"
            "Error sending notification for follow-up f2: Feishu webhook URL not configured\n");
  EXPECT_EQ(PendingIds().size(), 2u);
}

TEST_F(RemindersTest, PeerThatNeverAnswersFailsAfterTheTimeLimitWithoutNamingTheAddress) {
  AddDue("f1", "A");
  hook_.NeverAnswer();
  auto handler = Handler(hook_.Url(), std::chrono::milliseconds(300));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(handler.CheckAndSendNotifications().ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error sending notification for follow-up f1: "), std::string::npos);
  EXPECT_EQ(out.find("secret-token"), std::string::npos) << out;
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"f1"});
}

TEST_F(RemindersTest, UnreadableFileFailsTheRun) {
  testing::WriteFile(path_, "{broken");
  auto handler = Handler(hook_.Url());
  EXPECT_FALSE(handler.CheckAndSendNotifications().ok());
  EXPECT_TRUE(hook_.Requests().empty());
}

// The file store as several servers would share it: claims of the ids in
// `held` go to another server, and every claim, release and mark is noted.
class SharedStore final : public storage::FollowUpStorage {
 public:
  explicit SharedStore(std::shared_ptr<storage::FollowUpStorage> inner) : inner_(std::move(inner)) {}
  std::set<std::string> held;
  bool claimsFail = false;
  std::vector<std::chrono::milliseconds> leases;
  std::vector<std::string> released;

  Result<std::optional<models::FollowUp>> ClaimNotification(const models::FollowUp& due,
                                                            std::chrono::milliseconds lease) override {
    if (claimsFail) return Error{"connection lost"};
    leases.push_back(lease);
    if (held.contains(due.id)) return std::optional<models::FollowUp>();
    // As stored at the claim, which may be newer than the list.
    models::FollowUp now = due;
    now.customerName += " (renamed)";
    return std::optional(now);
  }
  Status ReleaseNotification(const std::string& id) override {
    released.push_back(id);
    return {};
  }
  Result<std::vector<models::FollowUp>> GetPendingNotifications() override { return inner_->GetPendingNotifications(); }
  Status MarkNotificationSent(const std::string& id) override { return inner_->MarkNotificationSent(id); }
  Result<storage::StoredFollowUp> Create(models::FollowUp f) override { return inner_->Create(f); }
  Status Delete(const std::string& id) override { return inner_->Delete(id); }
  Result<storage::Page<models::FollowUp>> List(const storage::ListQuery& q) override { return inner_->List(q); }
  Status Each(const storage::ListQuery& q, const Visit& v) override { return inner_->Each(q, v); }
  Result<storage::StoredFollowUp> Get(const std::string& id) override { return inner_->Get(id); }
  Status Change(const std::string& id, const Update& u) override { return inner_->Change(id, u); }
  Result<std::vector<models::FollowUp>> ApplyBatch(const storage::RecordBatch<models::FollowUp>& b) override {
    return inner_->ApplyBatch(b);
  }

 private:
  std::shared_ptr<storage::FollowUpStorage> inner_;
};

class SharedStoreTest : public RemindersTest {
 protected:
  std::shared_ptr<SharedStore> shared_ = std::make_shared<SharedStore>(store_);
  std::shared_ptr<ReminderHealth> health_ = std::make_shared<ReminderHealth>(true);
  FeishuOptions options_ = [this] {
    FeishuOptions o;
    o.webhook = hook_.Url();
    o.timeout = std::chrono::seconds(5);
    o.spacing = std::chrono::milliseconds(0);
    return o;
  }();
  ReminderCheck check_{shared_, FeishuClient(options_), health_};
};

TEST_F(SharedStoreTest, EachIsClaimedBeforeItsPostAndOnesHeldElsewhereAreLeftAlone) {
  AddDue("f1", "A");
  AddDue("f2", "B");
  AddDue("f3", "C");
  shared_->held = {"f2"};
  ASSERT_TRUE(check_.CheckAndSendNotifications().ok());
  auto requests = hook_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, kCardPrefix + "A (renamed)" + kCardSuffix);
  EXPECT_EQ(requests[1].body, kCardPrefix + "C (renamed)" + kCardSuffix);
  EXPECT_EQ(PendingIds(), std::vector<std::string>{"f2"});  // the other server's to mark
  // Long enough for the post's time limit and spacing; an explicit lease replaces it.
  EXPECT_EQ(shared_->leases, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(15)));
  EXPECT_EQ(ClaimLease(options_), options_.timeout + options_.spacing + kClaimMargin);
  shared_->leases.clear();
  ReminderCheck shortLease(shared_, FeishuClient(options_), health_, std::chrono::milliseconds(700));
  ASSERT_TRUE(shortLease.CheckAndSendNotifications().ok());
  EXPECT_EQ(shared_->leases, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700)});
  EXPECT_TRUE(shared_->released.empty());
}

TEST_F(SharedStoreTest, AFailedPostIsReleasedAndAFailedClaimFailsTheRun) {
  AddDue("f1", "A");
  AddDue("f2", "B");
  hook_.Answer(500, "");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(check_.CheckAndSendNotifications().ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(shared_->released, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(PendingIds(), (std::vector<std::string>{"f1", "f2"}));

  shared_->claimsFail = true;
  const size_t posted = hook_.Requests().size();
  auto failed = check_.CheckAndSendNotifications();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "connection lost");
  EXPECT_EQ(hook_.Requests().size(), posted);
  const auto view = health_->Read();
  ASSERT_TRUE(view.lastFailure.has_value());
  EXPECT_EQ(view.lastFailure->reason, "cannot claim a follow-up: connection lost");
}

// A clock that moves only when the test moves it, and that tells when the
// loop has gone back to sleep, so that every step below is exact.
class ManualClock final : public LoopClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  bool SleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mutex_);
    sleepingUntil_ = deadline;
    changed_.notify_all();
    changed_.wait(lock, [&] { return interrupted_ || now_ >= deadline; });
    sleepingUntil_.reset();
    return !interrupted_;
  }
  void Interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    changed_.notify_all();
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }
  // Waits until the loop sleeps towards a time still ahead, and gives that
  // time as an offset from the clock's start.
  std::chrono::milliseconds NextWake() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepingUntil_ && *sleepingUntil_ > now_; });
    return std::chrono::duration_cast<std::chrono::milliseconds>(*sleepingUntil_ - TimePoint{});
  }
  std::chrono::milliseconds Elapsed() { return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - TimePoint{}); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::optional<TimePoint> sleepingUntil_;
  bool interrupted_ = false;
};

class ReminderLoopTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kPeriod{60000};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> starts_;  // clock offsets at which runs began
  std::function<void()> during_;                   // what the next run does besides failing

  ReminderLoop::Run Recorder() {
    return [this]() -> Status {
      std::function<void()> during;
      {
        std::lock_guard lock(mutex_);
        starts_.push_back(clock_->Elapsed());
        during.swap(during_);
      }
      if (during) during();
      return Error{"file unreadable"};  // a failed run does not end the loop
    };
  }
  std::vector<std::chrono::milliseconds> Starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
};

TEST_F(ReminderLoopTest, FirstRunAfterOnePeriodAndHeldTicksCollapse) {
  using std::chrono::milliseconds;
  ReminderLoop loop(Recorder(), kPeriod, clock_);
  ::testing::internal::CaptureStderr();
  loop.Start();
  // No run at start: the first waits a whole period.
  EXPECT_EQ(clock_->NextWake(), kPeriod);
  clock_->Advance(kPeriod - milliseconds(1));
  EXPECT_EQ(clock_->NextWake(), kPeriod);
  EXPECT_TRUE(Starts().empty());

  // The first run lasts five and a half periods. The five ticks that fell
  // meanwhile make one run, at once, and after it the runs keep to the
  // ticks of the start's grid again.
  {
    std::lock_guard lock(mutex_);
    during_ = [this] { clock_->Advance(kPeriod * 11 / 2); };
  }
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(clock_->NextWake(), kPeriod * 7);
  EXPECT_EQ(Starts(), (std::vector<milliseconds>{kPeriod, kPeriod * 13 / 2}));

  clock_->Advance(kPeriod / 2);
  EXPECT_EQ(clock_->NextWake(), kPeriod * 8);
  clock_->Advance(kPeriod);
  EXPECT_EQ(clock_->NextWake(), kPeriod * 9);
  EXPECT_EQ(Starts(), (std::vector<milliseconds>{kPeriod, kPeriod * 13 / 2, kPeriod * 7, kPeriod * 8}));
  loop.Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error checking notifications: file unreadable"), std::string::npos) << log;
}

TEST_F(ReminderLoopTest, StoppedDuringARunTheHeldTickIsDropped) {
  ReminderLoop loop(Recorder(), kPeriod, clock_);
  ::testing::internal::CaptureStderr();
  loop.Start();
  std::promise<void> stopped;
  {
    std::lock_guard lock(mutex_);
    during_ = [this, &stopped] {
      clock_->Advance(kPeriod * 3);
      clock_->Interrupt();  // as Stop does, while the run goes on
      stopped.set_value();
    };
  }
  clock_->NextWake();
  clock_->Advance(kPeriod);
  stopped.get_future().wait();
  loop.Stop();  // joins: whatever the loop does after the run is done
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Starts().size(), 1u);
}

}  // namespace
}  // namespace crm::reminders
