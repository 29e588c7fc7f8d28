// Traffic through the exported library, the stand-in child and the stand-in SDK, as separate
// processes (and the in-process mode through the same library): every sink and both command
// slots, the child's options and log folder, and a child without an SDK or with a failing
// start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "platform/win32.h"
#include "support/own_process.h"
#include "support/scratch_directory.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace e2e {
namespace {

// Everything the stand-in SDK can call, from threads of its own, with arguments at the edges.
void ExpectEverySinkArrives(Host& host) {
  const std::string nul("a\0b", 3);
  Send2("notify/2");
  Send2("update*2 18446744073709551615 -1 -2147483648");
  Send2("click/4 a%00b");
  Send2("global -5");
  Send2("config*3 k=v");
  Send2("event -1");
  Send2("report r");
  Send2("msg n%00m t%00u");
  // Both command slots carry the text whole, NUL bytes included; the SDK echoes it back.
  const std::string two("echo 2\0two", 10);
  const std::string three("echo 3\0three", 12);
  Send2(two);
  Send3(three);
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"notify", 2},
      {"update:18446744073709551615,-1,-2147483648", 2},
      {"click:" + nul, 4},
      {"global:-5", 1},
      {"config:k=v", 3},
      {"event:-1", 1},
      {"report:r", 1},
      {"msg:n|" + std::string("t\0u", 3), 1},
      {"report:HandleCommand2:" + two, 1},
      {"report:HandleCommand3:" + three, 1},
  };
  for (const auto& [event, times] : expected) {
    EXPECT_TRUE(host.WaitFor(event, times)) << event;
  }
  // A call delivered twice would have come before this one.
  EXPECT_TRUE(host.WaitBehindTheSdksCalls());
  for (const auto& [event, times] : expected) EXPECT_EQ(host.Count(event), times) << event;
}

TEST_F(E2eTest, TheChildForwardsEverySinkAndTheSdkGetsBothCommands) {
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-sinks");
  std::string logs = LogDir(scratch);
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1"));
  ExpectEverySinkArrives(host);
  // The SDK's log line stays in the child's log file; the host's listener gets none of it.
  Send2("log 2 only%20in%20the%20child");
  fs::path file;
  unsigned long pid = 0;
  ASSERT_TRUE(WaitForChildLog(logs, file, pid));
  for (const std::string& line : host.log()) EXPECT_EQ(line.find("only in the child"), std::string::npos);
}

// The manager has no disconnect: the host application ends a child itself, so that the next
// launch finds no channel.
void EndChild(unsigned long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process != nullptr) {
    TerminateProcess(process, 9);
    CloseHandle(process);
  }
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// A log folder written the usual Windows way, with a trailing backslash, reaches the child
// whole, and so do the options behind it: the child writes its log file in that very folder.
TEST_F(E2eTest, TheChildWritesItsLogIntoAFolderThatEndsInABackslash) {
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-logdir");
  std::vector<std::string> names = {"logs\\", "log s\\"};
#ifndef _WIN32
  // Here a folder's name may hold a quote too, with backslashes before it.
  names.push_back("lo\\\"g\"s\\\\");
#endif
  size_t round = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ++round;
    const std::string logs = (scratch.path() / name).string();
    host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
    ASSERT_TRUE(host.WaitFor("status:1", round));
    fs::path file;
    unsigned long pid = 0;
    ASSERT_TRUE(WaitForChildLog(logs, file, pid));
    EndChild(pid);
    ASSERT_TRUE(host.WaitFor("status:0", round));
  }
}

// A copy of the child in a folder of its own, without the SDK beside it. On Windows the
// library goes with it; elsewhere the child finds the library where it was built.
std::string CopyChildWithoutSdk(const pelto::test::ScratchDirectory& scratch) {
  fs::path dir = scratch.path() / "child";
  fs::create_directories(dir);
  fs::path from = fs::path(ChildPath()).parent_path();
  fs::copy_file(from / "Quillion.exe", dir / "Quillion.exe");
#ifdef _WIN32
  fs::copy_file(from / "PeltoMultiProcess.dll", dir / "PeltoMultiProcess.dll");
#endif
  return (dir / "Quillion.exe").string();
}

// Without the SDK file beside the child, or with an SDK whose entry gives no manager: the
// child connects and serves all the same, and the commands are dropped.
TEST_F(E2eTest, WithoutAnSdkManagerTheChildServesAndDropsTheCommands) {
  Host& host = NewHost();
  for (bool null_manager : {false, true}) {
    SCOPED_TRACE(null_manager ? "the entry gives null" : "no SDK file");
    pelto::test::ScratchDirectory scratch("e2e-nosdk");
    std::string logs = LogDir(scratch);
    size_t round = null_manager ? 2 : 1;
    if (null_manager) {
      SetEnv("PELTO_STAND_IN_NULL_MANAGER", "1");
      host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
    } else {
      host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs, CopyChildWithoutSdk(scratch));
    }
    ASSERT_TRUE(host.WaitFor("status:1", round));
    SetEnv("PELTO_STAND_IN_NULL_MANAGER", nullptr);
    Send2("echo dropped");
    Send3("click x");
    // Only time tells that these did not come: an SDK would make the calls from threads of
    // its own, which neither the replies to the commands nor any later call order after, and
    // without an SDK nothing else comes from the child to wait behind.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.Count("report:HandleCommand2:echo dropped"), 0u);
    EXPECT_EQ(host.Count("click:x"), 0u);
    fs::path file;
    unsigned long pid = 0;
    ASSERT_TRUE(WaitForChildLog(logs, file, pid));
    if (!null_manager) {
      EndChild(pid);
      ASSERT_TRUE(host.WaitFor("status:0", 1));
    }
  }
}

// The failure texts of the child entry reach the host's exit line of the child.
TEST_F(E2eTest, AWinsockFailureReachesTheHostsExitLine) {
  // A POSIX exit status keeps the low 8 bits of the entry's status only.
#ifdef _WIN32
  const std::string status = "11090011";
#else
  const std::string status = std::to_string(11090011 & 0xFF);
#endif
  const std::pair<const char*, std::string> cases[] = {
      {"WSAStartup=10091", "Process exit: " + status + " ----WSAStartup failed: err = 10091 "},
      {"WSASocketW=10047", "Process exit: " + status + " ----WSASocket failed: err = 10047 "},
  };
  Host& host = NewHost();
  size_t round = 0;
  for (const auto& [fault, line] : cases) {
    SCOPED_TRACE(fault);
    ++round;
    SetEnv("PELTO_INJECT_FAULTS", fault);
    pelto::test::ScratchDirectory scratch("e2e-wsa");
    host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), LogDir(scratch));
    EXPECT_TRUE(host.WaitForLog(line)) << fault << "\n" << ::testing::PrintToString(host.log());
    SetEnv("PELTO_INJECT_FAULTS", nullptr);
    // No connection came: the launch ends by its wait.
    ASSERT_TRUE(host.WaitFor("status:0", round));
  }
  EXPECT_EQ(host.Count("status:1"), 0u);
}

// The in-process mode runs the child side of this very library on a thread of the host.
TEST_F(E2eTest, TheInProcessChildSideConnectsAndForwards) {
  if (!pelto::test::InProcessOfItsOwn()) return;
  Host& host = NewHost();
  // A first in-process launch whose child side fails before it serves is torn down; the
  // launch after it runs the entry again in this process and serves.
  SetEnv("PELTO_INJECT_FAULTS", "WSAStartup=10091");
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Fake), "");
  ASSERT_TRUE(host.WaitFor("status:0"));
  EXPECT_EQ(host.Count("status:1"), 0u);
  host.Launch(static_cast<uint32_t>(ProcessRunMode::Fake), "");
  ASSERT_TRUE(host.WaitFor("status:1"));
  ExpectEverySinkArrives(host);
}

}  // namespace
}  // namespace e2e
