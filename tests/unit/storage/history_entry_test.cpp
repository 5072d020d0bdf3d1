// The entries the stores and the accounts' code make: what an account's
// change records (never a password), what a change of a record names, and
// that an entry reads back from its line as it was written.
#include <gtest/gtest.h>

#include "storage/history.hpp"

namespace crm::storage {
namespace {

TEST(HistoryEntries, AccountChangesRecordWhatChangedAndNeverAPassword) {
  using What = AccountChange::What;
  struct Case {
    // The two texts after the user name are the old and the new role. A created account has no old
    // role, and the changes that do not concern a role leave both empty.
    AccountChange change;
    const char* action;
    const char* changes;
  } cases[] = {
      {{What::Created, "amy", "", "member"}, "create", R"({"role":"member"})"},
      {{What::Role, "amy", "member", "admin"}, "role", R"({"role":{"old":"member","new":"admin"}})"},
      {{What::Disabled, "amy", "", ""}, "disable", R"({"disabled":{"old":false,"new":true}})"},
      {{What::Enabled, "amy", "", ""}, "enable", R"({"disabled":{"old":true,"new":false}})"},
      {{What::PasswordChanged, "amy", "", ""}, "password", R"({"password":"changed"})"},
  };
  // The acting user is not passed to AccountChangeEntry; the entry takes it from this object,
  // which must stay in scope while the entries are made. It names who made the change, while
  // recordId names the account changed.
  ActingUser as("root");
  for (const auto& c : cases) {
    const HistoryEntry e = AccountChangeEntry(c.change);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.recordType, "user");
    EXPECT_EQ(e.recordId, "amy");
    EXPECT_EQ(e.user, "root");
    EXPECT_EQ(e.changes, c.changes) << c.action;
  }
}

TEST(HistoryEntries, ChangesNameOnlyTheFieldsThatChangedAndTellDoneFromReopened) {
  models::FollowUp open;
  open.id = "f1";
  open.customerName = "A";
  models::FollowUp done = open;
  done.completedAt = "2026-01-01T00:00:00Z";
  models::FollowUp doneRenamed = done;
  doneRenamed.customerName = "B";
  struct Case {
    const char* what;
    // The references point at the follow-ups declared above, which outlive the table.
    const models::FollowUp& before;
    const models::FollowUp& after;
    const char* action;  // nullptr: no entry
  } cases[] = {
      {"nothing", open, open, nullptr},
      {"done", open, done, "complete"},
      {"reopened", done, open, "reopen"},
      {"renamed while done", done, doneRenamed, "update"},
      {"done and renamed at once", open, doneRenamed, "complete"},
  };
  for (const auto& c : cases) {
    auto e = ChangedEntry(c.before, c.after);
    // This must be an ASSERT: it stops the test before a missing entry is read.
    ASSERT_EQ(e.has_value(), c.action != nullptr) << c.what;
    if (e) {
      EXPECT_EQ(e->action, c.action) << c.what;
    }
  }
  // Setting completedAt chooses the action "complete", yet the rename made with it is still
  // recorded. When completedAt is the same on both sides, as in "renamed while done", the action
  // is a plain update.
  EXPECT_EQ(ChangedEntry(open, doneRenamed)->changes,
            R"({"customerName":{"old":"A","new":"B"},"completedAt":{"old":null,"new":"2026-01-01T00:00:00Z"}})");
}

TEST(HistoryEntries, ALineReadsBackAsWrittenAndAnythingElseIsRefused) {
  // Quotes and angle brackets here, and the line separator U+2028 in the name below, test that the
  // escaping is undone exactly on reading.
  ActingUser as("ann \"<x>\"");
  models::Customer c;
  c.id = "c1";
  c.customerName = "名 <b> \u2028";
  const HistoryEntry e = CreatedEntry(c);
  const std::string line = HistoryEntryJson(e);
  auto back = ReadHistoryEntry(line);
  ASSERT_TRUE(back) << back.error().message;
  // Writing the entry that was read gives the same line again, which covers all the written fields
  // at once.
  EXPECT_EQ(HistoryEntryJson(*back), line);
  EXPECT_EQ(back->user, "ann \"<x>\"");
  // The last two are complete but for one fault each: a time that cannot be parsed, and no changes
  // member.
  for (const char* bad : {"", "[]", "{}", R"({"id":"x","at":"never","user":"","action":"","recordType":"","recordId":"","changes":{}})",
                          R"({"id":"x","at":"2026-01-01T00:00:00Z","user":"","action":"","recordType":"","recordId":""})"}) {
    EXPECT_FALSE(ReadHistoryEntry(bad)) << bad;
  }
}

}  // namespace
}  // namespace crm::storage
