#include "platform/pipe_security.h"

#include <gtest/gtest.h>

#include <string>

#include "ipc/channel_test_support.h"

namespace {

using channel_test::PeerProcess;
using channel_test::RawPipe;
using pelto::platform::CheckPeerIsCurrentUser;
using pelto::platform::PeerEnd;

constexpr DWORD kWaitMs = 10000;
constexpr char kPeerBase[] = "PELTO_PEER_USER_BASE";

// A peer process of the same user passes at both ends: the own pipe it opened, and its pipe
// that this process opened. Once it has ended it fails at both, which shows that the check
// looked at the peer and not at this process. Another account cannot be had under Wine
// (README).
TEST(PeerIsCurrentUser, SameUserPeerPassesAtBothEndsWhileItRuns) {
  channel_test::UsePrivatePipeDir();
  const std::string base = channel_test::UniqueBaseName("peer-user");
  RawPipe own;
  ASSERT_TRUE(own.Create(base + "-own")) << own.error();
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"--gtest_filter=PeerIsCurrentUserPeer.DISABLED_Main",
                          "--gtest_also_run_disabled_tests"},
                         {{kPeerBase, base}}));
  ASSERT_TRUE(own.Connect(kWaitMs)) << own.error();
  EXPECT_EQ(CheckPeerIsCurrentUser(own.handle(), PeerEnd::kClient), 0u);
  RawPipe to_peer;
  ASSERT_TRUE(to_peer.Open(base + "-peer")) << to_peer.error();
  EXPECT_EQ(CheckPeerIsCurrentUser(to_peer.handle(), PeerEnd::kServer), 0u);
  std::string connected;
  EXPECT_TRUE(own.Read(connected, kWaitMs)) << own.error();
  ASSERT_TRUE(to_peer.Write("end"));
  // Also closes the handle to the process, so that nothing keeps the ended process's object.
  ASSERT_EQ(peer.Wait(static_cast<int>(kWaitMs)), 0);
#ifdef _WIN32
  EXPECT_NE(CheckPeerIsCurrentUser(own.handle(), PeerEnd::kClient), 0u);
  EXPECT_NE(CheckPeerIsCurrentUser(to_peer.handle(), PeerEnd::kServer), 0u);
#endif
}

// Where no peer process can be found, the check fails: it must never pass by default.
TEST(PeerIsCurrentUser, HandleWithoutAPeerFailsTheCheck) {
#ifndef _WIN32
  GTEST_SKIP() << "the POSIX layer checks the peer when it connects";
#else
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  for (PeerEnd end : {PeerEnd::kClient, PeerEnd::kServer}) {
    SCOPED_TRACE(end == PeerEnd::kClient ? "client" : "server");
    EXPECT_NE(CheckPeerIsCurrentUser(event, end), 0u);
  }
  CloseHandle(event);
#endif
}

// The peer's side; runs only when the test above starts it.
TEST(PeerIsCurrentUserPeer, DISABLED_Main) {
  const std::string base = channel_test::GetEnv(kPeerBase);
  ASSERT_FALSE(base.empty());
  RawPipe own;
  ASSERT_TRUE(own.Create(base + "-peer")) << own.error();
  RawPipe to_test;
  ASSERT_TRUE(to_test.Open(base + "-own")) << to_test.error();
  ASSERT_TRUE(own.Connect(kWaitMs)) << own.error();
  ASSERT_TRUE(to_test.Write("connected"));
  // Ends when the test says so, with both pipes still open at the test's side.
  std::string bytes;
  EXPECT_TRUE(own.Read(bytes, kWaitMs)) << own.error();
  EXPECT_EQ(bytes, "end");
}

}  // namespace
