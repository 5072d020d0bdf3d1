// The stored password hashes: Argon2id at the documented cost, salted afresh
// each time, and a check that accepts only the password that made them.
#include <gtest/gtest.h>

#include <string>

#include "util/password.hpp"

namespace crm::password {
namespace {

// The checks below need no real cost; one hash at kCost shows its encoding.
constexpr Cost kCheap{1, 64, 1};

TEST(Password, HashCarriesTheDocumentedCostAndVerifiesOnlyItsPassword) {
  Result<std::string> hash = Hash("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(hash->rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << *hash;
  EXPECT_TRUE(Verify("correct horse battery", *hash));
  EXPECT_FALSE(Verify("correct horse batterY", *hash));
}

TEST(Password, SamePasswordHashesDifferentlyEachTime) {
  Result<std::string> a = Hash("same password 1", kCheap);
  Result<std::string> b = Hash("same password 1", kCheap);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(Verify("same password 1", *a));
  EXPECT_TRUE(Verify("same password 1", *b));
}

TEST(Password, RefusesWhatIsNoArgon2idHashOfThePassword) {
  Result<std::string> hash = Hash("pass word 12", kCheap);
  ASSERT_TRUE(hash);
  std::string argon2i = *hash;
  argon2i.replace(0, 9, "$argon2i$");
  std::string tampered = *hash;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  for (const std::string& stored : {std::string(), std::string("pass word 12"), argon2i, tampered,
                                    hash->substr(0, hash->size() / 2)}) {
    EXPECT_FALSE(Verify("pass word 12", stored)) << stored;
  }
  EXPECT_FALSE(Verify("", *hash));
}

}  // namespace
}  // namespace crm::password
