#pragma once
// The shared set-up of a fixture whose tests use one server per process.
//
// It runs from the fixture's SetUp(), in the first test of the process, and
// not from SetUpTestSuite(): googletest reports every test of a suite whose
// SetUpTestSuite() failed as skipped, and CTest counts a skipped test as no
// failure. Here a failed set-up fails the test it ran in and every later test
// of the process.
//
//   void SetUp() override { ASSERT_TRUE(suite_.Run(&StartServer)) << kSuiteSetUpFailed; }
#include <gtest/gtest.h>

#include <functional>

namespace crm::test {

inline constexpr char kSuiteSetUpFailed[] = "the shared set-up of this suite failed (see the first failure)";

class SuiteSetUp {
 public:
  // Runs `setUp` the first time; true when it ran without a failure.
  bool Run(const std::function<void()>& setUp) {
    if (!ran_) {
      ran_ = true;
      setUp();
      ok_ = !::testing::Test::HasFailure();
    }
    return ok_;
  }

 private:
  bool ran_ = false;
  bool ok_ = false;
};

}  // namespace crm::test
