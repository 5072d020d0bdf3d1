/*
 * Checks that ReminderHealth keeps failures and deliveries apart, each with its latest entry only.
 */
#include "util/reminder_health.hpp"

#include <gtest/gtest.h>

namespace crm {
namespace {

TEST(ReminderHealth, KeepsTheLatestOfEach) {
  ReminderHealth health(true);
  EXPECT_TRUE(health.Read().webhookConfigured);
  // Nothing has been recorded yet, so there is no time to show.
  EXPECT_FALSE(health.Read().lastCheckAt);
  const Timestamp first = Timestamp::FromUnix(100);
  const Timestamp second = Timestamp::FromUnix(200);
  health.RecordFailure(first, "a");
  health.RecordDelivery(first);
  // Replaces the failure at 100, while the delivery at 100 must survive it.
  health.RecordFailure(second, "b");
  const auto view = health.Read();
  EXPECT_EQ(view.lastFailure->reason, "b");
  EXPECT_EQ(view.lastFailure->at, second);
  EXPECT_EQ(*view.lastSuccessAt, first);
  EXPECT_FALSE(ReminderHealth(false).Read().webhookConfigured);
}

}  // namespace
}  // namespace crm
