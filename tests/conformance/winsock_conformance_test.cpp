// Winsock's start, socket and clean-up as the child entry calls them. Written against the
// Win32 names only, so the same cases hold for the POSIX layer and for the system's ws2_32.

#include <gtest/gtest.h>

#include "platform/winsock.h"

namespace {

// Each test balances its own starts, so that the next one begins without any.
class WinsockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (starts_ > 0) {
      WSACleanup();
      --starts_;
    }
  }
  int Start(WORD version, WSADATA& data) {
    int result = WSAStartup(version, &data);
    if (result == 0) ++starts_;
    return result;
  }

  int starts_ = 0;
};

TEST_F(WinsockTest, StartGivesTheVersionAskedForUpToTwoTwo) {
  struct Case {
    WORD asked;
    int result;
    WORD version;
  };
  const Case cases[] = {
      {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
      {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
      {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)},
      {MAKEWORD(2, 5), 0, MAKEWORD(2, 2)},
      {MAKEWORD(0, 0), WSAVERNOTSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    WSADATA data{};
    EXPECT_EQ(Start(c.asked, data), c.result);
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.version);
      EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    }
  }
}

TEST_F(WinsockTest, EachStartIsBalancedByOneCleanUp) {
  WSADATA data{};
  ASSERT_EQ(Start(MAKEWORD(2, 2), data), 0);
  ASSERT_EQ(Start(MAKEWORD(2, 2), data), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  starts_ = 0;
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(WinsockTest, TheProbeSocketOpensAndCloses) {
  WSADATA data{};
  ASSERT_EQ(Start(MAKEWORD(2, 2), data), 0);
  SOCKET probe = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(probe, INVALID_SOCKET) << WSAGetLastError();
  EXPECT_EQ(closesocket(probe), 0);
  EXPECT_EQ(closesocket(probe), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, SocketsNeedAStartAndAKnownFamily) {
  EXPECT_EQ(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED),
            INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  WSADATA data{};
  ASSERT_EQ(Start(MAKEWORD(2, 2), data), 0);
  EXPECT_EQ(WSASocketW(12345, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

}  // namespace
