/*
 * Checks the fatal record in a dying child process, where the death tests match its standard
 * error, and directly through the formatter; a condition that holds must let execution continue.
 */
#include "platform/core/diag/Terminate.hpp"

#include <gtest/gtest.h>

namespace {

void failingPrecondition(int* pointer) { FOUNDATION_ASSERT(pointer != nullptr); }

TEST(TerminateDeathTest, AssertionNamesConditionFileAndFunction) {
  // This style runs the test binary afresh for the child instead of continuing in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(failingPrecondition(nullptr),
               "fatal: pointer != nullptr \\(file .*TerminateTest\\.cpp, function failingPrecondition\\)");
  EXPECT_DEATH(foundation::core::diag::terminate("static_cast<bool>(pool)", "a/b.cpp", "create"),
               "^fatal: static_cast<bool>\\(pool\\) \\(file a/b\\.cpp, function create\\)\n$");
}

TEST(TerminateTest, AssertionThatHoldsDoesNothing) {
  int value = 1;
  failingPrecondition(&value);
  EXPECT_EQ(foundation::core::diag::formatRecord("c", "f", "g"), "fatal: c (file f, function g)");
}

}  // namespace
