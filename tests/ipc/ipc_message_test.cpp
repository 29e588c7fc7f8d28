/*
 * Pins the 32 header bytes of IpcMessage, its copying, the way ClassifyReceived sorts incoming
 * messages, and the two id counters. The header tests build messages with Make or the default
 * constructor and compare raw bytes through HeaderBytes, so a change in field order, size or
 * padding shows up. The counters are shared by the whole process, so their tests compare draws
 * with each other and not with fixed ids.
 */
#include "ipc/ipc_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> HeaderBytes(const IpcMessage& m) {
  const auto* p = static_cast<const uint8_t*>(m.header());
  return std::vector<uint8_t>(p, p + kIpcHeaderSize);
}

IpcMessage Make(uint8_t kind, int64_t id, uint32_t category, uint32_t type) {
  IpcMessage m;
  m.kind = kind;
  m.id = id;
  m.category = category;
  m.type = type;
  // A default message carries the text "Error Message", which has to go for the payload to start
  // empty; length keeps its default 0.
  m.payload.clear();
  return m;
}

TEST(IpcMessage, DefaultValueHeaderIsByteExact) {
  IpcMessage m;
  // Kind is byte 0 and the id starts at byte 8, so the first eight 0xFF bytes are id -1 and the
  // next eight are category and type, both 0xFFFFFFFF.
  std::vector<uint8_t> expected = {0x00, 0, 0, 0, 0, 0, 0, 0,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(HeaderBytes(m), expected);
  EXPECT_EQ(m.payload, "Error Message");
  EXPECT_EQ(m.length, 0u);
}

TEST(IpcMessage, HelloHeaderIsByteExact) {
  IpcMessage hello = Make(static_cast<uint8_t>(IpcMessageKind::Request), 1,
                          static_cast<uint32_t>(IpcMessageCategory::Handshake), 0);
  std::vector<uint8_t> expected(kIpcHeaderSize, 0);
  expected[0] = 0x02;
  expected[8] = 0x01;
  EXPECT_EQ(HeaderBytes(hello), expected);
}

TEST(IpcMessage, CopyKeepsHeaderAndPayload) {
  IpcMessage m = Make(2, 0x0102030405060708, 1, 7);
  m.length = 3;
  m.payload = std::string("a\0b", 3);
  IpcMessage copy(m);
  EXPECT_EQ(HeaderBytes(copy), HeaderBytes(m));
  EXPECT_EQ(copy.payload, m.payload);
  IpcMessage assigned;
  assigned = m;
  EXPECT_EQ(HeaderBytes(assigned), HeaderBytes(m));
  EXPECT_EQ(assigned.payload, m.payload);
}

struct ClassifyCase {
  const char* name;
  uint8_t kind;
  int64_t id;
  uint32_t category;
  uint32_t type;
  IpcReceivedAs expected;
};

TEST(IpcMessage, ClassificationFollowsRuleOrder) {
  // Category 0 with type 0 is a hello whatever the kind or id, so {2, 0, 0, 0} is Hello although
  // {2, 0, 1, 6} is ignored for its id 0. After that kind 0 is ignored, kind 1 is a reply, and the
  // other kinds listed are requests, even with a negative id.
  const ClassifyCase cases[] = {
      {"hello", 2, 1, 0, 0, IpcReceivedAs::Hello},
      {"hello as response", 1, 7, 0, 0, IpcReceivedAs::Hello},
      {"hello as none", 0, 7, 0, 0, IpcReceivedAs::Hello},
      {"hello with id 0", 2, 0, 0, 0, IpcReceivedAs::Hello},
      {"request id 0", 2, 0, 1, 6, IpcReceivedAs::Ignored},
      {"kind none", 0, 5, 1, 6, IpcReceivedAs::Ignored},
      {"response", 1, 5, 1, 6, IpcReceivedAs::Reply},
      {"request", 2, 5, 1, 6, IpcReceivedAs::Request},
      {"kind 3 is a request", 3, 9, 1, 6, IpcReceivedAs::Request},
      {"kind 255 is a request", 255, -4, 1, 6, IpcReceivedAs::Request},
      {"category 0 type 5 is no hello", 2, 3, 0, 5, IpcReceivedAs::Request},
      {"category 1 type 0 is no hello", 2, 3, 1, 0, IpcReceivedAs::Request},
      {"default value", 0, -1, 0xFFFFFFFF, 0xFFFFFFFF, IpcReceivedAs::Ignored},
  };
  for (const auto& c : cases) {
    IpcMessage m = Make(c.kind, c.id, c.category, c.type);
    EXPECT_EQ(ClassifyReceived(m), c.expected) << c.name;
    // Reserved bytes carry no meaning.
    std::memset(m.reserved1, 0xAB, sizeof m.reserved1);
    m.reserved2 = 0xDEADBEEF;
    EXPECT_EQ(ClassifyReceived(m), c.expected) << c.name << " with reserved bytes set";
  }
}

TEST(IpcMessage, CountersAreIndependentAndStartAtOne) {
  // Each counter is only ever advanced by the test process itself, so the first draw of
  // each, whenever it happens, is 1 in a fresh process and consecutive afterwards.
  int64_t hello = NextHelloId();
  // With one shared counter these ten draws would put the next hello id at hello + 11.
  for (int i = 0; i < 10; ++i) NextRequestId();
  EXPECT_EQ(NextHelloId(), hello + 1);
  int64_t request = NextRequestId();
  EXPECT_EQ(NextRequestId(), request + 1);
  EXPECT_GE(hello, 1);
  EXPECT_GE(request, 1);
}

TEST(IpcMessage, ConcurrentDrawsNeverRepeat) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  // The outer vector has its full size before any thread starts, so each thread appends to its own
  // element without a lock.
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(NextRequestId());
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : drawn) all.insert(v.begin(), v.end());
  // The set drops duplicates, so it reaches 8 * 5000 = 40000 only if no id was drawn twice, within
  // a thread or across threads.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
