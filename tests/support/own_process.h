// Runs the current test case in a fresh copy of the test executable, for the cases that need
// a process the earlier cases of one whole run have not touched: state that lives for the
// whole process and cannot be undone (what the child side bound, a connection nothing can
// end). For tests that link the channel tests' support.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "channel_test_support.h"

namespace pelto::test {

// True in the fresh copy, where the case is to run. In the first process the copy is started
// with this case alone, its exit status checked, and false returned, so that the caller
// returns at once.
inline bool InProcessOfItsOwn() {
  static const char kVariable[] = "PELTO_TEST_OWN_PROCESS";
  if (!channel_test::GetEnv(kVariable).empty()) return true;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  channel_test::PeerProcess copy;
  EXPECT_TRUE(copy.Start(
      {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
      {{kVariable, "1"}}));
  EXPECT_EQ(copy.Wait(60000), 0) << "the case failed in its own process; its output is above";
  return false;
}

}  // namespace pelto::test
