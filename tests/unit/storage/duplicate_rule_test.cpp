// The import's duplicate keys: which texts each rule takes for the same
// customer, and that an empty key never matches under the chosen rules.
#include "storage/duplicate_rule.hpp"

#include <gtest/gtest.h>

namespace crm::storage {
namespace {

using models::Customer;

TEST(DuplicateRule, EachRuleTakesTheTextsPeopleReadAsTheSame) {
  struct Case {
    MatchRule rule;
    const char* stored;
    const char* candidate;
    bool same;
  } cases[] = {
      {MatchRule::Name, "Acme Ltd", "  acme LTD\t", true},
      {MatchRule::Name, "Straße AG", "STRASSE ag", true},  // full case folding, beyond ASCII
      {MatchRule::Name, "北京科技", "北京科技 ", true},
      {MatchRule::Name, "Acme Ltd", "Acme  Ltd", false},  // inner spaces count
      {MatchRule::Phone, "+86 (10) 1234-5678", "8610 12345678", true},
      {MatchRule::Phone, "010-1234", "0101235", false},
      {MatchRule::Email, "Ann@Example.COM", " ann@example.com ", true},
      {MatchRule::Email, "ann@example.com", "anna@example.com", false},
      {MatchRule::Description, "Need CRM", "need crm", false},  // the default stays byte for byte
      {MatchRule::Description, "", "", true},                   // and takes the empty text too
      {MatchRule::Name, "", "", false},                         // the others never match an empty key
      {MatchRule::Name, " ", "\t", false},
      {MatchRule::Phone, "n/a", "none", false},                 // a phone without digits is none
      {MatchRule::Email, "", "", false},
      {MatchRule::Id, "a1b2", "a1b2", true},  // our own export's identifiers, byte for byte
      {MatchRule::Id, "a1b2", "A1B2", false},
      {MatchRule::Id, "", "", false},
  };
  auto customer = [](MatchRule rule, const char* text) {
    Customer c;
    c.description = "d";
    switch (rule) {
      case MatchRule::Description: c.description = text; break;
      case MatchRule::Name: c.customerName = text; break;
      case MatchRule::Phone: c.phone = text; break;
      case MatchRule::Email: c.email = text; break;
      case MatchRule::Id: c.id = text; break;
    }
    return c;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.candidate);
    const Customer stored = customer(c.rule, c.stored);
    DuplicateRule rule(c.rule);
    rule.AddStored(stored);
    EXPECT_EQ(rule.Judge(customer(c.rule, c.candidate), 0).duplicate, c.same);
    // Within one batch the same keys match an earlier candidate.
    DuplicateRule batch(c.rule);
    const auto verdicts = batch.JudgeAll(std::vector<Customer>{stored, customer(c.rule, c.candidate)});
    EXPECT_EQ(verdicts[1].duplicate, c.same);
    EXPECT_EQ(verdicts[1].earlier, c.same ? std::optional<size_t>(0) : std::nullopt);
  }
}

// A candidate matching a stored customer is told which one (the update mode
// changes it), counting the stored ones in the order they were added.
TEST(DuplicateRule, AStoredMatchNamesTheStoredCustomer) {
  DuplicateRule rule(MatchRule::Name);
  for (const char* name : {"Acme", "", "Beta"}) {
    Customer c;
    c.customerName = name;
    rule.AddStored(c);
  }
  Customer beta;
  beta.customerName = " beta ";
  const ImportVerdict verdict = rule.Judge(beta, 0);
  EXPECT_TRUE(verdict.duplicate);
  EXPECT_EQ(verdict.stored, std::optional<size_t>(2)) << "the empty name counts in the order, though it never matches";
  EXPECT_EQ(verdict.earlier, std::nullopt);
}

TEST(DuplicateRule, OnlyTheFiveRulesAreNamed) {
  EXPECT_EQ(MatchRuleNamed("description"), MatchRule::Description);
  EXPECT_EQ(MatchRuleNamed("name"), MatchRule::Name);
  EXPECT_EQ(MatchRuleNamed("phone"), MatchRule::Phone);
  EXPECT_EQ(MatchRuleNamed("email"), MatchRule::Email);
  EXPECT_EQ(MatchRuleNamed("id"), MatchRule::Id);
  for (const char* other : {"", "Name", "customerName", "tel"}) EXPECT_EQ(MatchRuleNamed(other), std::nullopt) << other;
}

}  // namespace
}  // namespace crm::storage
