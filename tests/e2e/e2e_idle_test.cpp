// An idle connected pair of host and child sleeps in the kernel: no thread of either wakes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "support/scratch_directory.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace e2e {
namespace {

#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
// The voluntary context switches of all threads of a process.
long VoluntarySwitches(unsigned long pid) {
  long total = 0;
  std::error_code error;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}
#endif

TEST_F(E2eTest, AnIdleConnectedPairMakesNoWakeUps) {
#if defined(_WIN32)
  GTEST_SKIP() << "context switches are read from /proc";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own background thread wakes every process it runs in";
#else
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-idle");
  std::string logs = LogDir(scratch);
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1"));
  fs::path file;
  unsigned long child = 0;
  ASSERT_TRUE(WaitForChildLog(logs, file, child));
  // Let the start-up settle (the log's first lines, the first sends). Nothing tells when
  // its last wake-up is over: neither side says so.
  std::this_thread::sleep_for(500ms);
  unsigned long self = static_cast<unsigned long>(getpid());
  long host_before = VoluntarySwitches(self);
  long child_before = VoluntarySwitches(child);
  // The span watched: that nothing wakes over a time only that time can show.
  std::this_thread::sleep_for(5s);
  // This thread's own sleep counts one switch; a handful more are allowed for the system.
  EXPECT_LE(VoluntarySwitches(self) - host_before, 8);
  EXPECT_LE(VoluntarySwitches(child) - child_before, 8);
#endif
}

}  // namespace
}  // namespace e2e
