// Hostile peers: the test's raw client end against the manager. Whatever the client sends,
// the host stays up within bounded memory and serves the good child that comes next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "channel_test_support.h"
#include "e2e_support.h"
#include "platform/win32.h"
#include "support/scratch_directory.h"

namespace e2e {
namespace {

using channel_test::RawPipe;

// A launch mode that starts nothing: the manager only waits for a client.
constexpr uint32_t kWaitOnlyMode = 2;

// The child's two pipe ends, made with the platform calls alone. Replies of the host are read
// and counted on a thread of its own, so that the host's writes never hold a flood up.
class RawClient {
 public:
  ~RawClient() { Close(); }

  // A client that does not read leaves the host's writes to fill the pipe.
  bool Connect(bool read_replies) {
    if (!from_host_.Create(std::string(kPipe) + "-client")) return false;
    bool opened = false;
    for (int waited = 0; waited < 5000 && !opened; waited += 10) {
      opened = to_host_.Open(std::string(kPipe) + "-server");
      if (!opened) std::this_thread::sleep_for(10ms);
    }
    if (!opened || !Send(channel_test::HeaderBytes(2, 1, 0, 0, 0))) return false;
    if (!from_host_.Connect(5000)) return false;
    if (!read_replies) return true;
    reader_ = std::thread([this] {
      std::string message;
      while (!stop_) {
        if (from_host_.Read(message, 100)) {
          ++replies_;
        } else if (from_host_.error() != WAIT_TIMEOUT) {
          break;
        }
      }
    });
    return true;
  }
  bool Send(const std::string& bytes) { return to_host_.Write(bytes); }
  void Close() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    to_host_.Close();
    from_host_.Close();
  }
  size_t replies() const { return replies_; }

 private:
  RawPipe to_host_;
  RawPipe from_host_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> replies_{0};
};

struct HostileCase {
  const char* name;
  // Misbehaves towards the host; true when the host's channel must have failed by the end of
  // it, before the peer closes its ends.
  bool (*misbehave)(RawClient& peer);
  bool reads = true;
};
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

// A request the host must still serve after the misbehaviour: a general event.
bool SendGeneralEvent(RawClient& peer, int64_t id, uint64_t value) {
  std::string field = UInt64Field(value);
  return peer.Send(channel_test::HeaderBytes(2, id, 1, 9, static_cast<uint32_t>(field.size()))) &&
         peer.Send(field);
}

const HostileCase kHostileCases[] = {
    {"HugeLengthWithoutPayload",
     [](RawClient& peer) {
       // The host must not allocate what the header promises; the next header where the
       // payload should be breaks the framing.
       peer.Send(channel_test::HeaderBytes(2, 2, 1, 9, 0x7FFFFFFF));
       std::this_thread::sleep_for(200ms);
       peer.Send(channel_test::HeaderBytes(2, 3, 1, 9, 0));
       return true;
     }},
    {"RandomHeaders",
     [](RawClient& peer) {
       std::mt19937_64 random(20261226);
       // Kinds, ids, categories and types of every sort, hellos left out, no payloads ...
       for (int i = 0; i < 20000; ++i) {
         uint32_t category = static_cast<uint32_t>(random() % 3);
         uint32_t type = static_cast<uint32_t>(random() % 16);
         if (category == 0 && type == 0) type = 1;
         if (!peer.Send(channel_test::HeaderBytes(static_cast<uint8_t>(random()),
                                                  static_cast<int64_t>(random()), category, type,
                                                  0))) {
           return false;
         }
       }
       if (!SendGeneralEvent(peer, 4, 4242)) return false;
       // ... then whole random headers, which soon promise a payload that never comes whole.
       for (int i = 0; i < 1000; ++i) {
         std::string bytes(32, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         if (!peer.Send(bytes)) break;
       }
       return true;
     }},
    {"RepliesWithUnknownIds",
     [](RawClient& peer) {
       std::mt19937_64 random(7);
       for (int i = 0; i < 20000; ++i) {
         if (!peer.Send(channel_test::HeaderBytes(1, static_cast<int64_t>(random()), 1, 2, 0))) {
           return false;
         }
       }
       SendGeneralEvent(peer, 5, 4242);
       return false;
     }},
    {"FloodOfRequestsOfUnknownTypes",
     [](RawClient& peer) {
       for (int i = 0; i < 50000; ++i) {
         if (!peer.Send(channel_test::HeaderBytes(2, 100 + i, 1, 1000 + (i % 5000), 0))) {
           return false;
         }
       }
       SendGeneralEvent(peer, 6, 4242);
       return false;
     }},
    {"StopsReading",
     [](RawClient& peer) {
       // Commands of 8 MiB fill the pipe and then the host's write queue (16 MiB); each
       // small send after them ends by its time-out, whether it waited for room or for the
       // reply.
       const std::string big(8 << 20, 'x');
       for (int i = 0; i < 3; ++i) Send2(big);
       const auto until = std::chrono::steady_clock::now() + 3s;
       int sends = 0;
       while (std::chrono::steady_clock::now() < until) {
         const auto start = std::chrono::steady_clock::now();
         Send2("event 1");
         const auto took = std::chrono::steady_clock::now() - start;
         EXPECT_GE(took, 1000ms);
         EXPECT_LE(took, 1000ms + kLoadMargin);
         ++sends;
       }
       std::printf("hostile StopsReading: %d sends\n", sends);
       // The host's replies to the client's own requests wait for room too, and are dropped.
       SendGeneralEvent(peer, 7, 4242);
       return false;
     },
     false},
    {"HelloFlood",
     [](RawClient& peer) {
       // The host opens the client's pipe again for every hello; this client has one
       // instance only, so the host's channel fails on the second.
       for (int i = 0; i < 1000; ++i) {
         if (!peer.Send(channel_test::HeaderBytes(2, 10 + i, 0, 0, 0))) break;
       }
       return true;
     }},
};

class HostileE2eTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { channel_test::UsePrivatePipeDir(); }
  void TearDown() override { EndTheConnectionLeftBehind(); }
};

// Whatever the raw client sends, the host stays up, holds bounded memory, hears false once
// for the bad client, and a good child connects afterwards.
TEST_P(HostileE2eTest, TheHostStaysUpAndAGoodChildConnectsAfterwards) {
  Host& host = NewHost();
  pelto::test::ScratchDirectory scratch("e2e-hostile");
  const std::string logs = LogDir(scratch);
  const size_t before = channel_test::PeakMemoryBytes();
  {
    RawClient peer;
    host.Launch(kWaitOnlyMode, logs);
    ASSERT_TRUE(peer.Connect(GetParam().reads));
    ASSERT_TRUE(host.WaitFor("status:1"));
    const bool fails = GetParam().misbehave(peer);
    if (fails) {
      EXPECT_TRUE(host.WaitFor("status:0")) << "the bad client's channel did not fail";
    } else {
      EXPECT_TRUE(host.WaitFor("event:4242", 1, 30s)) << "the host no longer serves the client";
    }
    std::printf("hostile %s: %zu replies read\n", GetParam().name, peer.replies());
  }
  ASSERT_TRUE(host.WaitFor("status:0"));
  const size_t peak = channel_test::PeakMemoryBytes();
  std::printf("hostile %s: peak memory %zu KiB (%zu KiB before the client)\n", GetParam().name,
              peak / 1024, before / 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory aside, so only the plain build measures.
  // The bound: the two queues of a channel (16 MiB each) and the copies of the largest
  // message in flight, never what a header promises.
  EXPECT_LT(peak - before, size_t{128} << 20);
#endif

  host.Launch(static_cast<uint32_t>(ProcessRunMode::Normal), logs);
  ASSERT_TRUE(host.WaitFor("status:1", 2));
  Send2("event 7");
  EXPECT_TRUE(host.WaitFor("event:7"));
  EXPECT_EQ(host.Count("status:0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, HostileE2eTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace e2e
