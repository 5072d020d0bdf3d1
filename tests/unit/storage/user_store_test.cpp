// What every accounts store promises, run against each backend: the users
// file in a temporary folder, and PostgreSQL in a schema of its own in the
// tests' cluster.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "storage/files/file_stores.hpp"
#include "storage/pg/pg_stores.hpp"
#include "support/pg_test_schema.hpp"

namespace crm::storage {
namespace {

namespace fs = std::filesystem;
using models::User;

// The file backend of the typed suite, which needs kName, users, Why() and Reopen() from each
// backend. Every instance gets its own folder, so accounts never leak from one test into another,
// and the destructor removes it with all it holds.
class JsonUsers {
 public:
  static constexpr const char* kName = "Json";
  JsonUsers() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer and
    // not a literal.
    std::string pattern = (fs::temp_directory_path() / "crm-users-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    users = NewUserStorage(Path());
  }
  ~JsonUsers() { fs::remove_all(dir_); }
  std::string Why() const { return {}; }
  // Only dir_ is made by the fixture, so the "data" folder below it has to come from the store.
  std::string Path() const { return dir_ + "/data/" + kUsersFileName; }
  // Another store on the same place, as a restarted server would open it.
  std::shared_ptr<UserStorage> Reopen() const { return NewUserStorage(Path()); }

  std::shared_ptr<UserStorage> users;

 private:
  std::string dir_;
};

// The PostgreSQL backend. A constructor cannot return an error, so on failure users stays null and
// why_ holds the reason for SetUp to print.
class PostgresUsers {
 public:
  static constexpr const char* kName = "Postgres";
  PostgresUsers() {
    if (!schema.Ready()) {
      why_ = schema.Why();
      return;
    }
    users = Reopen();
  }
  std::string Why() const { return why_; }
  std::shared_ptr<UserStorage> Reopen() {
    auto stores = OpenPostgresStores(schema.Url(), 2);
    if (!stores) {
      why_ = stores.error().message;
      return nullptr;
    }
    // The other opened stores go away with the local variable here, so the returned pointer must
    // itself keep alive whatever the users store needs.
    return stores->users;
  }

  // Declared before users because members are destroyed in reverse order: the fixture lets go of
  // its store before the schema goes.
  test::PgTestSchema schema;
  std::shared_ptr<UserStorage> users;

 private:
  std::string why_;
};

template <class Backend>
class UserStoreContract : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is why Users() can
  // dereference the pointer unchecked.
  void SetUp() override { ASSERT_TRUE(backend_.users) << "backend not ready: " << backend_.Why(); }
  UserStorage& Users() { return *backend_.users; }
  Backend backend_;
};

struct BackendNames {
  // GoogleTest passes the index of the type; the name replaces it in the output, as in
  // UserStoreContract/Json.
  template <class T>
  static std::string GetName(int) {
    return T::kName;
  }
};

using Backends = ::testing::Types<JsonUsers, PostgresUsers>;
TYPED_TEST_SUITE(UserStoreContract, Backends, BackendNames);

// Fills the fields with fixed values, so two calls with the same arguments give equal accounts.
// Tests use that to rebuild an expected account instead of keeping a copy.
User Account(std::string name, std::string role = "member") {
  User u;
  u.username = std::move(name);
  u.displayName = "显示 " + u.username;
  u.role = std::move(role);
  // Reads as 2025-10-09T16:53:20.123456789+08:00. The nine decimals and the offset show up a store
  // that rounds to microseconds or turns the time into UTC.
  u.createdAt = Timestamp::FromUnix(1760000000, 123456789, 8 * 3600);
  u.passwordHash = "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$aGFzaA";
  return u;
}

TYPED_TEST(UserStoreContract, CreatedAccountsReadBackWholeInCreationOrderAlsoAfterReopening) {
  // "zed.z" is created before "Anna_1", so a list sorted by name would come out the other way
  // round and fail.
  User a = Account("zed.z");
  User b = Account("Anna_1", "admin");
  b.feishuUserId = "ou_123";
  b.disabled = true;
  ASSERT_TRUE(this->Users().Create(a));
  ASSERT_TRUE(this->Users().Create(b));

  // First the store that wrote the accounts, then a fresh one, which can only know what was really
  // saved.
  for (auto store : {this->backend_.users, this->backend_.Reopen()}) {
    ASSERT_TRUE(store);
    auto all = store->List();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], a);
    EXPECT_EQ((*all)[1], b);
    // Timestamp equality compares instants and ignores the offset, so only the formatted text
    // proves that +08:00 was kept.
    EXPECT_EQ(FormatRFC3339((*all)[0].createdAt), FormatRFC3339(a.createdAt)) << "the time as written, zone included";
  }
}

TYPED_TEST(UserStoreContract, NamesAreOneAccountIgnoringLetterCase) {
  ASSERT_TRUE(this->Users().Create(Account("Bob-1")));
  for (const char* other : {"Bob-1", "bob-1", "BOB-1"}) {
    Status taken = this->Users().Create(Account(other));
    ASSERT_FALSE(taken) << other;
    EXPECT_EQ(taken.error().kind, ErrorKind::Conflict) << other;
  }
  for (const char* asked : {"bob-1", "BOB-1", "Bob-1"}) {
    auto found = this->Users().Find(asked);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value()) << asked;
    EXPECT_EQ((*found)->username, "Bob-1") << "the name keeps the case it was created with";
  }
  // A prefix, a longer name and the empty name are successful lookups without a value, not errors.
  for (const char* missing : {"bob", "bob-12", ""}) {
    auto found = this->Users().Find(missing);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value()) << missing;
  }
  auto all = this->Users().List();
  ASSERT_TRUE(all);
  // The three refused creations must have left nothing behind.
  EXPECT_EQ(all->size(), 1u);
}

TYPED_TEST(UserStoreContract, ReplaceChangesTheAccountButNotItsNameOrCreationTime) {
  const User original = Account("Carol");
  ASSERT_TRUE(this->Users().Create(original));
  ASSERT_TRUE(this->Users().Create(Account("dave")));

  // The name in another case must still reach "Carol"; this call and the new creation time below
  // are what Replace has to leave out.
  User changed = Account("CAROL", "admin");
  changed.displayName = "Carol C";
  changed.disabled = true;
  changed.feishuUserId = "ou_9";
  changed.passwordHash = "$argon2id$v=19$m=64,t=1,p=1$bmV3$bmV3";
  changed.createdAt = Timestamp::FromUnix(1);
  ASSERT_TRUE(this->Users().Replace(changed));

  // Everything comes from the replacement except the two fields that stay as created: the name
  // "Carol" and the original time.
  User expected = changed;
  expected.username = original.username;
  expected.createdAt = original.createdAt;
  auto found = this->Users().Find("carol");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, expected);

  // Taking the Feishu id away again stores no id at all.
  expected.feishuUserId.reset();
  ASSERT_TRUE(this->Users().Replace(expected));
  // Read through a new store, so the removed id is checked as saved and not just as remembered.
  auto reopened = this->backend_.Reopen()->Find("Carol");
  ASSERT_TRUE(reopened && reopened->has_value());
  EXPECT_EQ(**reopened, expected);
  auto dave = this->Users().Find("dave");
  ASSERT_TRUE(dave && dave->has_value());
  EXPECT_EQ(**dave, Account("dave")) << "the other account is untouched";

  // Replace never creates: an unknown name is NotFound.
  Status missing = this->Users().Replace(Account("nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(UserFileStore, FileIsTheOwnersAloneAndAnUnreadableOneFailsEveryCall) {
  JsonUsers backend;
  ASSERT_TRUE(backend.users->Create(Account("erin")));
  struct stat st{};
  ASSERT_EQ(::stat(backend.Path().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of these may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A later save keeps it so, even when someone widened it meanwhile.
  ASSERT_EQ(::chmod(backend.Path().c_str(), 0644), 0);
  ASSERT_TRUE(backend.users->Create(Account("frank")));
  ASSERT_EQ(::stat(backend.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file that is no array of accounts is reported, never taken as empty
  // (which would let a name be created twice).
  std::ofstream(backend.Path(), std::ios::trunc) << R"([{"username":"x"}])";
  // The text is valid JSON and an array, but its element has only a username, so reading must fail
  // on the account itself.
  auto store = backend.Reopen();
  EXPECT_FALSE(store->List());
  EXPECT_FALSE(store->Find("x"));
  EXPECT_FALSE(store->Create(Account("gina")));
  // Valid JSON again, but an object where the array should be.
  std::ofstream(backend.Path(), std::ios::trunc) << "{}";
  EXPECT_FALSE(backend.Reopen()->List());
}

TEST(UserFileStore, SeesAccountsAnotherWriterSavedSinceItsLastRead) {
  JsonUsers backend;
  auto mine = backend.users;
  // Makes this store read before the other one writes; an answer kept from here would miss "hana"
  // below.
  ASSERT_TRUE(mine->List());
  auto other = backend.Reopen();
  ASSERT_TRUE(other->Create(Account("hana")));
  auto found = mine->Find("HANA");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->has_value());
}

}  // namespace
}  // namespace crm::storage
