// Who a request's caller is, once its token has passed: the resolution
// table, with a store that can also fail.
#include "handlers/accounts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/password.hpp"

namespace crm::handlers {
namespace {

// A store of fixed accounts that can be told to fail.
class FixedUsers final : public storage::UserStorage {
 public:
  // An error and an empty optional are two different answers here: the first says the store could
  // not look, the second that it looked and found no such account. A hit is a copy of the stored
  // record, so its username keeps the stored spelling: a search for "mia" that matches "Mia" hands
  // back "Mia".
  Result<std::optional<models::User>> Find(std::string_view username) override {
    if (fail) return Error{"disk on fire"};
    for (const models::User& u : users) {
      if (models::SameUsername(u.username, username)) return std::optional<models::User>(u);
    }
    return std::optional<models::User>();
  }
  // The fail flag does not reach this method; Find is the one that honours it.
  Result<std::vector<models::User>> List() override { return users; }
  Status Create(const models::User& user) override {
    users.push_back(user);
    return {};
  }
  Status Replace(const models::User&) override { return {}; }

  std::vector<models::User> users;
  bool fail = false;
};

// The accounts built here share one password, "member password 1", so a login row can vary the
// name, the password or the disabled flag independently.
models::User Member(std::string name, bool disabled = false, std::string role = "member") {
  models::User u;
  u.username = std::move(name);
  u.role = std::move(role);
  u.disabled = disabled;
  u.passwordHash = *password::Hash("member password 1", password::Cost{1, 64, 1});
  return u;
}

TEST(Accounts, IdentifyResolvesEveryKindOfCaller) {
  auto users = std::make_shared<FixedUsers>();
  users->users = {Member("Mia"), Member("Old", true), Member("Ada", false, "admin")};
  const Accounts accounts(users, "boss", std::make_shared<PasswordGate>(1));
  struct Case {
    std::string tokenUser;
    bool admitted;
    std::string user, role;  // as the request carries them on
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"", true, "", "admin", 0, ""},            // a token that names nobody
      {"boss", true, "boss", "admin", 0, ""},    // the settings' administrator
      {"ghost", true, "ghost", "admin", 0, ""},  // a signed name without an account
      {"mia", true, "Mia", "member", 0, ""},     // the stored name's own case
      {"Ada", true, "Ada", "admin", 0, ""},
      {"old", false, "", "", 401, "accountDisabled"},
  };
  for (const Case& c : cases) {
    http::Request req;
    req.user = c.tokenUser;
    http::Response res;
    // Identify writes its answer into the request, so each row starts from a fresh one: "mia" goes
    // in as req.user and "Mia" must come out.
    EXPECT_EQ(accounts.Identify(req, res), c.admitted) << c.tokenUser;
    if (c.admitted) {
      EXPECT_EQ(req.user, c.user) << c.tokenUser;
      EXPECT_EQ(req.role, c.role) << c.tokenUser;
    } else {
      EXPECT_EQ(res.status, c.status) << c.tokenUser;
      EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), c.code) << c.tokenUser;
    }
  }

  // A store that cannot answer lets nobody through as somebody else.
  users->fail = true;
  http::Request req;
  req.user = "mia";
  http::Response res;
  // The "ghost" row shows that a name without an account goes on as admin. If a failed lookup were
  // taken for "no account", the member mia would become an administrator, so the error has to end
  // in a refusal with 500.
  EXPECT_FALSE(accounts.Identify(req, res));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.headers.Get("X-Error-Code").value_or(""), "storeFailed");
}

TEST(Accounts, LoginAcceptsOnlyTheRightPasswordAndTellsDisabledOnlyToIt) {
  auto users = std::make_shared<FixedUsers>();
  users->users = {Member("Mia"), Member("Old", true)};
  const Accounts accounts(users, "boss", std::make_shared<PasswordGate>(1));
  struct Case {
    std::string user, password;
    LoginVerdict verdict;
    std::string stored;
  };
  const Case cases[] = {
      {"MIA", "member password 1", LoginVerdict::Accepted, "Mia"},
      {"mia", "member password 2", LoginVerdict::Refused, ""},
      {"old", "member password 1", LoginVerdict::Disabled, ""},
      {"old", "wrong", LoginVerdict::Refused, ""},
      {"nobody", "member password 1", LoginVerdict::Refused, ""},
      {"not a name", "member password 1", LoginVerdict::Refused, ""},
  };
  for (const Case& c : cases) {
    std::string stored;
    Result<LoginVerdict> v = accounts.CheckLogin(c.user, c.password, &stored);
    ASSERT_TRUE(v) << c.user;
    // The two "old" rows differ in the password alone: the right one earns Disabled, a wrong one
    // the same Refused that an unknown name gets.
    EXPECT_EQ(*v, c.verdict) << c.user << " " << c.password;
    EXPECT_EQ(stored, c.stored) << c.user;
  }
  users->fail = true;
  // A failing store yields an error Result, which tests false, and not a Refused verdict.
  EXPECT_FALSE(accounts.CheckLogin("mia", "member password 1", nullptr));
}

// However many threads ask at once, no more hashes run than the gate has places.
TEST(PasswordGate, RunsNoMoreHashesAtOnceThanItsPlaces) {
  for (size_t places : {1u, 2u}) {
    PasswordGate gate(places);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        gate.Run([&] {
          const int now = ++running;
          int seen = most.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends
          // once this thread has stored its count or another has stored one at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Holding the place for a while lets the other threads pile up; with instant work the
          // runs might not overlap and the maximum could stay at 1 even with two places.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          --running;
        });
      });
    }
    // The threads use the gate and the counters by reference, so they must finish before these
    // leave scope and before the maximum is read.
    for (std::thread& t : threads) t.join();
    // Equality checks both sides: more than places means the gate leaks, fewer means it holds back
    // work it has room for.
    EXPECT_EQ(most.load(), static_cast<int>(places));
  }
}

}  // namespace
}  // namespace crm::handlers
