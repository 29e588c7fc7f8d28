#include "ipc/ipc_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_support.h"
#include "common/module_logger.h"
#include "ipc/ipc_message_builder.h"
#include "platform/fault_injection.h"
#include "platform/pipe_security.h"
#include "support/wait.h"

// Reaches what the tests must see of the request table.
struct IpcChannelTestAccess {
  static size_t PendingCount(IpcChannel& channel) {
    std::lock_guard<std::recursive_mutex> lock(channel.pending_mutex_);
    return channel.pending_requests_.size();
  }
  static bool Running(IpcChannel& channel) {
    std::lock_guard<std::recursive_mutex> lock(channel.pending_mutex_);
    return channel.running_;
  }
};

namespace {

using channel_test::HeaderBytes;
using channel_test::PeerProcess;
using channel_test::RawPipe;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 10000;  // a bound for things that should happen promptly
constexpr uint8_t kRequest = static_cast<uint8_t>(IpcMessageKind::Request);
constexpr uint8_t kResponse = static_cast<uint8_t>(IpcMessageKind::Response);
constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);
constexpr uint32_t kGlobalEvent = static_cast<uint32_t>(IpcMessageType::GlobalEvent);
constexpr int kConnectFailed = static_cast<int>(ChannelErrorCode::ConnectFailed);
constexpr int kReadFailed = static_cast<int>(ChannelErrorCode::ReadFailed);

// The 27-byte archive header of every payload field.
const std::string kArchiveHeader =
    std::string("\x01\x16", 2) + "serialization::archive" + std::string("\x01\x14\x00", 3);

// Every line of the module logger, kept for the whole process: the sink is never cleared.
class LogCapture : public IPeltoLogListener {
 public:
  static LogCapture& Get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      ModuleLogger::GetInstance()->log_listener_.store(c);
      return c;
    }();
    return *capture;
  }
  void OnLog(PeltoLogLevel level, const wchar_t* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, text);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Lines at level Error whose text ends with `tail`.
  int Count(const std::wstring& tail) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) {
      const std::wstring& t = line.second;
      if (line.first == PeltoLogLevel::Error && t.size() >= tail.size() &&
          t.compare(t.size() - tail.size(), tail.size(), tail) == 0 &&
          t.rfind(L"[PeltoIpcChannel][ipc_channel.cpp:", 0) == 0) {
        ++n;
      }
    }
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<PeltoLogLevel, std::wstring>> lines_;
};

IpcMessage Message(uint8_t kind, int64_t id, uint32_t type, const std::string& payload) {
  IpcMessage m;
  m.kind = kind;
  m.id = id;
  m.category = kProcess;
  m.type = type;
  m.payload = payload;
  m.length = static_cast<uint32_t>(payload.size());
  return m;
}

std::string WireBytes(const IpcMessage& m) {
  return std::string(static_cast<const char*>(m.header()), kIpcHeaderSize);
}

// Reads one framed message as the channel writes it: the header, then the payload.
bool ReadMessage(RawPipe& pipe, IpcMessage& message, DWORD timeout_ms = kWaitMs) {
  std::string bytes;
  if (!pipe.Read(bytes, timeout_ms) || bytes.size() != kIpcHeaderSize) return false;
  std::memcpy(message.header(), bytes.data(), kIpcHeaderSize);
  message.payload.clear();
  if (message.length == 0) return true;
  return pipe.Read(message.payload, timeout_ms) && message.payload.size() == message.length;
}

void ExpectDefaultReply(const IpcMessage& reply) {
  EXPECT_EQ(reply.kind, 0);
  EXPECT_EQ(reply.id, -1);
  EXPECT_EQ(reply.category, 0xFFFFFFFFu);
  EXPECT_EQ(reply.type, 0xFFFFFFFFu);
  EXPECT_EQ(reply.length, 0u);
  EXPECT_EQ(reply.payload, "Error Message");
}

// The owner's side as the tests see it. By default it answers every request with an empty
// Response carrying the request's id, category and type, and the request's payload echoed.
class TestListener : public IIpcListener {
 public:
  std::function<IpcMessage(const IpcMessage&)> reply = [](const IpcMessage& request) {
    IpcMessage r = Message(kResponse, request.id, request.type, request.payload);
    r.category = request.category;
    return r;
  };

  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    state_.Update([&](State& state) { state.requests.push_back(*request); });
    return reply(*request);
  }
  void OnChannelConneted(const IpcMessage* hello) override {
    state_.Update([&](State& state) { state.hellos.push_back(*hello); });
  }
  void OnChannelError(int code) override {
    state_.Update([&](State& state) { state.errors.push_back(code); });
  }

  bool WaitConnected(int ms = kWaitMs) {
    return WaitFor(ms, [](const State& state) { return !state.hellos.empty(); });
  }
  bool WaitError(int ms = kWaitMs) {
    return WaitFor(ms, [](const State& state) { return !state.errors.empty(); });
  }
  bool WaitRequests(size_t n, int ms = kWaitMs) {
    return WaitFor(ms, [n](const State& state) { return state.requests.size() >= n; });
  }
  std::vector<int> errors() {
    return state_.With([](const State& state) { return state.errors; });
  }
  std::vector<IpcMessage> hellos() {
    return state_.With([](const State& state) { return state.hellos; });
  }
  std::vector<IpcMessage> requests() {
    return state_.With([](const State& state) { return state.requests; });
  }

 private:
  struct State {
    std::vector<IpcMessage> requests;
    std::vector<IpcMessage> hellos;
    std::vector<int> errors;
  };

  template <class Pred>
  bool WaitFor(int ms, Pred pred) {
    return state_.WaitFor(std::chrono::milliseconds(ms), pred);
  }

  pelto::test::Watched<State> state_;
};

class IpcChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_test::UsePrivatePipeDir();
    LogCapture::Get().Clear();
    base_ = channel_test::UniqueBaseName("channel");
  }

  std::shared_ptr<IpcChannel> Make(bool is_server, IIpcListener* listener) {
    auto channel = std::make_shared<IpcChannel>(base_.c_str(), is_server);
    channel->SetListener(listener);
    return channel;
  }

  static void Shut(const std::shared_ptr<IpcChannel>& channel) {
    channel->SetListener(nullptr);
    channel->UnInit();
  }

  // A server and a client channel in this process, connected.
  void ConnectPair() {
    server_ = Make(true, &server_listener_);
    ASSERT_EQ(server_->Init(), 0u);
    client_ = Make(false, &client_listener_);
    ASSERT_EQ(client_->Init(), 0u);
    ASSERT_EQ(client_->ConnectServer(), 0u);
    ASSERT_TRUE(server_listener_.WaitConnected());
  }

  // A raw client of a server channel: own "-client" pipe, the server's pipe opened, hello
  // written and the server's open of the client pipe awaited.
  void RawClientOf(RawPipe& own, RawPipe& to_server) {
    ASSERT_TRUE(own.Create(base_ + "-client")) << own.error();
    ASSERT_TRUE(to_server.Open(base_ + "-server")) << to_server.error();
    ASSERT_TRUE(to_server.Write(HeaderBytes(kRequest, 77, 0, 0, 0)));
    ASSERT_TRUE(own.Connect(kWaitMs)) << own.error();
  }

  // A raw server of a client channel: the server's pipe created first, then the client set
  // up and its hello read, then the client's pipe opened.
  void RawServerOf(std::shared_ptr<IpcChannel>& client, IIpcListener* listener, RawPipe& own,
                   RawPipe& to_client) {
    ASSERT_TRUE(own.Create(base_ + "-server")) << own.error();
    client = Make(false, listener);
    ASSERT_EQ(client->Init(), 0u);
    ASSERT_EQ(client->ConnectServer(), 0u);
    ASSERT_TRUE(own.Connect(kWaitMs)) << own.error();
    std::string hello;
    ASSERT_TRUE(own.Read(hello)) << own.error();
    ASSERT_EQ(hello.size(), kIpcHeaderSize);
    ASSERT_TRUE(to_client.Open(base_ + "-client")) << to_client.error();
  }

  void TearDown() override {
    if (client_) Shut(client_);
    if (server_) Shut(server_);
  }

  std::string base_;
  TestListener server_listener_;
  TestListener client_listener_;
  std::shared_ptr<IpcChannel> server_;
  std::shared_ptr<IpcChannel> client_;
};

TEST_F(IpcChannelTest, ClientWithoutServerFailsInitAndShutsDownTwice) {
  auto client = Make(false, &client_listener_);
  EXPECT_EQ(client->Init(), 2u);
  EXPECT_EQ(LogCapture::Get().Count(L"]IpcChannel::Init begin"), 1);
  EXPECT_EQ(LogCapture::Get().Count(L"]CreateFileA failed: winerr = 2."), 1);
  // A failed Init starts no loop, so no error is reported to the owner.
  EXPECT_EQ(client->UnInit(), 0u);
  EXPECT_EQ(client->UnInit(), 0u);
  const std::wstring server_name(base_.begin(), base_.end());
  EXPECT_EQ(LogCapture::Get().Count(L"]server_name=" + server_name + L"-server"), 2);
  EXPECT_TRUE(client_listener_.errors().empty());
}

TEST_F(IpcChannelTest, ConnectServerAppliesToClientsOnlyAndInitRunsOnce) {
  auto server = Make(true, &server_listener_);
  EXPECT_EQ(server->ConnectServer(), kIpcResultNotApplicable);
  ASSERT_EQ(server->Init(), 0u);
  EXPECT_EQ(server->Init(), kIpcResultNotApplicable);
  Shut(server);
  EXPECT_EQ(server->Init(), kIpcResultNotApplicable);
  EXPECT_TRUE(server_listener_.hellos().empty());
  EXPECT_TRUE(server_listener_.errors().empty());
}

TEST_F(IpcChannelTest, HelloConnectsAndRequestsFlowBothWays) {
  ConnectPair();
  std::vector<IpcMessage> hellos = server_listener_.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].kind, kRequest);
  EXPECT_EQ(hellos[0].category, 0u);
  EXPECT_EQ(hellos[0].type, 0u);
  EXPECT_EQ(hellos[0].length, 0u);
  EXPECT_GE(hellos[0].id, 1);

  IpcMessage up = Message(kRequest, NextRequestId(), kGlobalEvent, "from the client");
  IpcMessage reply = client_->SendSyncMessage(&up);
  EXPECT_EQ(reply.kind, kResponse);
  EXPECT_EQ(reply.id, up.id);
  EXPECT_EQ(reply.type, kGlobalEvent);
  EXPECT_EQ(reply.payload, "from the client");

  IpcMessage down = Message(kRequest, NextRequestId(), 2, "");
  reply = server_->SendSyncMessage(&down);
  EXPECT_EQ(reply.kind, kResponse);
  EXPECT_EQ(reply.id, down.id);
  EXPECT_EQ(reply.length, 0u);
  EXPECT_EQ(reply.payload, "");

  ASSERT_EQ(server_listener_.requests().size(), 1u);
  EXPECT_EQ(server_listener_.requests()[0].payload, "from the client");
  ASSERT_EQ(client_listener_.requests().size(), 1u);
  EXPECT_EQ(IpcChannelTestAccess::PendingCount(*client_), 0u);
  EXPECT_EQ(IpcChannelTestAccess::PendingCount(*server_), 0u);
  EXPECT_TRUE(server_listener_.errors().empty());
  EXPECT_TRUE(client_listener_.errors().empty());
}

// Requests that nothing answers end by the time-out, not before it, and leave no entry.
TEST_F(IpcChannelTest, UnansweredRequestsEndByTheTimeOut) {
  struct Case {
    const char* name;
    bool peer_has_listener;
    bool server_sends_before_hello;
    bool peer_replies_none;
    int reply_delay_ms;
  };
  const Case cases[] = {
      {"peer without listener", false, false, false, 0},
      {"server before the hello", true, true, false, 0},
      {"peer replying with kind None", true, false, true, 0},
      // A reply that comes after the wait is over is no reply.
      {"peer replying after 1500 ms", true, false, false, 1500},
  };
  // Load only ever lengthens a wait, and every row waits the same limit, so the shortest of
  // them shows the limit itself, late only by that one row's wake-up.
  constexpr long long kLateWakeUpMs = 300;
  long long shortest_ms = LLONG_MAX;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = channel_test::UniqueBaseName("timeout");
    TestListener server_listener;
    TestListener client_listener;
    if (c.peer_replies_none) {
      server_listener.reply = [](const IpcMessage& request) {
        IpcMessage r = Message(0, request.id, request.type, "");
        return r;
      };
    }
    if (c.reply_delay_ms != 0) {
      server_listener.reply = [&c](const IpcMessage& request) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.reply_delay_ms));
        IpcMessage r = Message(kResponse, request.id, request.type, "late");
        r.category = request.category;
        return r;
      };
    }
    auto server = Make(true, c.peer_has_listener ? &server_listener : nullptr);
    ASSERT_EQ(server->Init(), 0u);
    std::shared_ptr<IpcChannel> sender = server;
    std::shared_ptr<IpcChannel> client;
    if (!c.server_sends_before_hello) {
      client = Make(false, &client_listener);
      ASSERT_EQ(client->Init(), 0u);
      sender = client;
    }
    IpcMessage request = Message(kRequest, NextRequestId(), kGlobalEvent, "x");
    const auto start = Clock::now();
    IpcMessage reply = sender->SendSyncMessage(&request);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    shortest_ms = std::min<long long>(
        shortest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    ExpectDefaultReply(reply);
    EXPECT_EQ(IpcChannelTestAccess::PendingCount(*sender), 0u);
    EXPECT_TRUE(IpcChannelTestAccess::Running(*sender));
    if (client) Shut(client);
    Shut(server);
  }
  EXPECT_LT(shortest_ms, 1000 + kLateWakeUpMs);
}

TEST_F(IpcChannelTest, RepliesWithUnknownRepeatedOrLateIdsAreDropped) {
  RawPipe own;
  RawPipe to_client;
  RawServerOf(client_, &client_listener_, own, to_client);

  const int64_t first_id = NextRequestId();
  const int64_t second_id = NextRequestId();
  std::thread peer([&] {
    IpcMessage request;
    ASSERT_TRUE(ReadMessage(own, request));
    EXPECT_EQ(request.id, first_id);
    auto reply = [&](uint8_t kind, int64_t id, const std::string& payload) {
      IpcMessage m = Message(kind, id, kGlobalEvent, payload);
      ASSERT_TRUE(to_client.Write(WireBytes(m)));
      ASSERT_TRUE(to_client.Write(payload));
    };
    reply(kResponse, first_id + 1000, "unknown");
    reply(0, first_id, "kind none");
    reply(kResponse, first_id, "first");
    reply(kResponse, first_id, "repeated");
    ASSERT_TRUE(ReadMessage(own, request));
    EXPECT_EQ(request.id, second_id);
    reply(kResponse, first_id, "late");
    reply(kResponse, second_id, "second");
  });
  IpcMessage first = Message(kRequest, first_id, kGlobalEvent, "a");
  IpcMessage reply = client_->SendSyncMessage(&first);
  EXPECT_EQ(reply.payload, "first");
  EXPECT_EQ(reply.id, first_id);
  IpcMessage second = Message(kRequest, second_id, kGlobalEvent, "b");
  reply = client_->SendSyncMessage(&second);
  EXPECT_EQ(reply.payload, "second");
  EXPECT_EQ(reply.kind, kResponse);
  peer.join();
  EXPECT_EQ(IpcChannelTestAccess::PendingCount(*client_), 0u);
  EXPECT_TRUE(client_listener_.requests().empty());
}

TEST_F(IpcChannelTest, ReadFailureEndsTheWaitingRequestAndRefusesLaterOnes) {
  RawPipe own;
  RawPipe to_client;
  RawServerOf(client_, &client_listener_, own, to_client);

  std::thread peer([&] {
    IpcMessage request;
    ASSERT_TRUE(ReadMessage(own, request));
    to_client.Close();  // the client's read fails: its peer is gone
  });
  IpcMessage request = Message(kRequest, NextRequestId(), kGlobalEvent, "x");
  const auto start = Clock::now();
  IpcMessage reply = client_->SendSyncMessage(&request);
  // Ended by the read failure, not by the time-out.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  ExpectDefaultReply(reply);
  peer.join();
  ASSERT_TRUE(client_listener_.WaitError());
  EXPECT_EQ(client_listener_.errors(), std::vector<int>{kReadFailed});
  EXPECT_FALSE(IpcChannelTestAccess::Running(*client_));

  IpcMessage later = Message(kRequest, NextRequestId(), kGlobalEvent, "later");
  ExpectDefaultReply(client_->SendSyncMessage(&later));
  EXPECT_EQ(IpcChannelTestAccess::PendingCount(*client_), 0u);
  // Nothing of the refused request reached the pipe: the next thing the peer sees is the
  // client closing it.
  Shut(client_);
  client_.reset();
  std::string bytes;
  EXPECT_FALSE(own.Read(bytes));
  EXPECT_EQ(own.error(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(IpcChannelTest, UnInitEndsAPendingConnectWithoutAReport) {
  auto server = Make(true, &server_listener_);
  ASSERT_EQ(server->Init(), 0u);
  EXPECT_EQ(server->UnInit(), 0u);
  EXPECT_TRUE(server_listener_.errors().empty());
  // The pipe is gone with the channel: a client finds no server now.
  auto client = Make(false, &client_listener_);
  EXPECT_EQ(client->Init(), static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  Shut(client);
}

TEST_F(IpcChannelTest, UnInitEndsAPendingReadAndThePeerSeesItsReadFail) {
  ConnectPair();
  // The listener is still set: a report would reach it if UnInit's exit looked like a
  // failure.
  EXPECT_EQ(server_->UnInit(), 0u);
  EXPECT_TRUE(server_listener_.errors().empty());
  ASSERT_TRUE(client_listener_.WaitError());
  EXPECT_EQ(client_listener_.errors(), std::vector<int>{kReadFailed});
}

// A repeated hello opens the client's pipe anew; the handle it replaces is closed, so the
// instance it named sees its writer go, and later writes reach the new one.
TEST_F(IpcChannelTest, ALaterHelloReplacesAndClosesTheWritePipe) {
  server_ = Make(true, &server_listener_);
  ASSERT_EQ(server_->Init(), 0u);
  RawPipe first;
  RawPipe to_server;
  RawClientOf(first, to_server);
  ASSERT_TRUE(server_listener_.WaitConnected());
  RawPipe second;
  ASSERT_TRUE(second.Create(base_ + "-client"));  // the free instance the next open lands on
  ASSERT_TRUE(to_server.Write(HeaderBytes(kRequest, 78, 0, 0, 0)));
  ASSERT_TRUE(second.Connect(kWaitMs)) << second.error();

  std::string bytes;
  EXPECT_FALSE(first.Read(bytes));
  EXPECT_EQ(first.error(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  IpcMessage marker = Message(kRequest, 99, 4, "");
  ASSERT_EQ(server_->SendAsyncMessage(&marker), 0u);
  ASSERT_TRUE(second.Read(bytes));
  EXPECT_EQ(bytes, HeaderBytes(kRequest, 99, kProcess, 4, 0));
  EXPECT_EQ(server_listener_.hellos().size(), 2u);
  EXPECT_TRUE(server_listener_.errors().empty());
}

// Sends racing with UnInit: the writes still queued meet no handle, and nothing fails.
TEST_F(IpcChannelTest, SendsRacingWithUnInitAreHarmless) {
  ConnectPair();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    IpcMessage m = Message(kResponse, 12345, kGlobalEvent, std::string(500, 'x'));
    while (!stop.load()) client_->SendAsyncMessage(&m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(client_->UnInit(), 0u);
  stop = true;
  sender.join();
  EXPECT_TRUE(client_listener_.errors().empty());
  ASSERT_TRUE(server_listener_.WaitError());
  EXPECT_EQ(server_listener_.errors(), std::vector<int>{kReadFailed});
}

TEST_F(IpcChannelTest, MessagesFromTwoThreadsNeverInterleave) {
  RawPipe own;
  RawPipe to_client;
  RawServerOf(client_, &client_listener_, own, to_client);

  constexpr int kPerThread = 300;
  // The payload tells which message it belongs to, and its size varies, so that a header
  // followed by another message's payload shows.
  auto payload_of = [](int64_t id) {
    return std::string(static_cast<size_t>(1 + (id * 37) % 4000), static_cast<char>('a' + id % 26));
  };
  auto send = [&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      const int64_t id = thread * 100000 + i + 1;
      IpcMessage m = Message(kRequest, id, kGlobalEvent, payload_of(id));
      EXPECT_EQ(client_->SendAsyncMessage(&m), 0u);
    }
  };
  std::thread a(send, 1);
  std::thread b(send, 2);
  int64_t last[3] = {0, 0, 0};
  for (int n = 0; n < 2 * kPerThread; ++n) {
    IpcMessage m;
    ASSERT_TRUE(ReadMessage(own, m)) << "message " << n;
    const int thread = static_cast<int>(m.id / 100000);
    ASSERT_TRUE(thread == 1 || thread == 2) << m.id;
    EXPECT_EQ(m.payload, payload_of(m.id));
    EXPECT_GT(m.id, last[thread]);  // each thread's messages in its own order
    last[thread] = m.id;
  }
  a.join();
  b.join();
}

TEST_F(IpcChannelTest, ThreeThreadsSendingAtOnceEachGetTheirOwnReplies) {
  ConnectPair();
  auto worker = [&](int thread) {
    for (int i = 0; i < 20; ++i) {
      const std::string text = "thread " + std::to_string(thread) + " request " + std::to_string(i);
      IpcMessage request = Message(kRequest, NextRequestId(), kGlobalEvent, text);
      IpcMessage reply = client_->SendSyncMessage(&request);
      EXPECT_EQ(reply.kind, kResponse);
      EXPECT_EQ(reply.id, request.id);
      EXPECT_EQ(reply.payload, text);
    }
  };
  std::thread threads[] = {std::thread(worker, 1), std::thread(worker, 2), std::thread(worker, 3)};
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(server_listener_.requests().size(), 60u);
  EXPECT_EQ(IpcChannelTestAccess::PendingCount(*client_), 0u);
}

// Memory the tests allow a misbehaving peer to add to this process: the queues' byte bound
// and a few messages in hand, far below what the peer asks for.
constexpr size_t kPeerMemorySlack = 64u << 20;

// What a server channel does with a peer that breaks the framing after its hello: a
// ReadFailed report, nothing dispatched, no crash and no leak, and no memory for payload
// bytes that never came.
TEST_F(IpcChannelTest, BrokenFramingIsAReadFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool peer_closes;
  };
  const std::string request = HeaderBytes(kRequest, 5, kProcess, kGlobalEvent, 100);
  const Case cases[] = {
      {"short header", {std::string(10, '\x02')}, false},
      {"header message longer than a header", {HeaderBytes(kRequest, 5, kProcess, 7, 0) + "tail"}, false},
      {"length 0xFFFFFFFF", {HeaderBytes(kRequest, 5, kProcess, kGlobalEvent, 0xFFFFFFFFu)}, false},
      {"length above the codec's limit", {HeaderBytes(kRequest, 5, kProcess, kGlobalEvent, 0x80000000u)}, false},
      {"payload shorter than length", {request, std::string(50, 'p')}, false},
      {"payload longer than length", {request, std::string(150, 'p')}, false},
      {"peer closes before the payload", {request}, true},
      {"peer closes inside the payload", {request, std::string(50, 'p')}, true},
      {"2 GiB promised, peer closes", {HeaderBytes(kRequest, 5, kProcess, 7, 0x7FFFFFFF)}, true},
      {"2 GiB promised, 100000 bytes sent",
       {HeaderBytes(kRequest, 5, kProcess, 7, 0x7FFFFFFF), std::string(100000, 'p')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base_ = channel_test::UniqueBaseName("framing");
    TestListener listener;
    auto server = Make(true, &listener);
    ASSERT_EQ(server->Init(), 0u);
    RawPipe own;
    RawPipe to_server;
    RawClientOf(own, to_server);
    ASSERT_TRUE(listener.WaitConnected());
    const size_t before = channel_test::PeakMemoryBytes();
    for (const std::string& m : c.messages) ASSERT_TRUE(to_server.Write(m));
    if (c.peer_closes) to_server.Close();
    // The peer stays connected in most cases, so only the channel's own check ends the read.
    ASSERT_TRUE(listener.WaitError());
    EXPECT_EQ(listener.errors(), std::vector<int>{kReadFailed});
    EXPECT_TRUE(listener.requests().empty());
    EXPECT_LT(channel_test::PeakMemoryBytes(), before + kPeerMemorySlack);
    EXPECT_FALSE(IpcChannelTestAccess::Running(*server));
    Shut(server);
  }
}

TEST_F(IpcChannelTest, HelloWhoseClientPipeCannotBeOpenedIsAConnectFailure) {
  auto server = Make(true, &server_listener_);
  ASSERT_EQ(server->Init(), 0u);
  RawPipe to_server;
  ASSERT_TRUE(to_server.Open(base_ + "-server"));
  ASSERT_TRUE(to_server.Write(HeaderBytes(kRequest, 1, 0, 0, 0)));  // no "-client" pipe exists
  ASSERT_TRUE(server_listener_.WaitError());
  EXPECT_EQ(server_listener_.errors(), std::vector<int>{kConnectFailed});
  EXPECT_TRUE(server_listener_.hellos().empty());
  // Pending requests are left to their time-out then, and the channel stays running.
  EXPECT_TRUE(IpcChannelTestAccess::Running(*server));
  Shut(server);
}

TEST_F(IpcChannelTest, ClientLearnsThatTheServerWentAwayBeforeOpeningItsPipe) {
  RawPipe own;
  ASSERT_TRUE(own.Create(base_ + "-server"));
  auto client = Make(false, &client_listener_);
  ASSERT_EQ(client->Init(), 0u);
  own.Close();  // the host ends between the client's open and its hello
  EXPECT_EQ(client->ConnectServer(), 0u);
  ASSERT_TRUE(client_listener_.WaitError());
  EXPECT_EQ(client_listener_.errors(), std::vector<int>{kConnectFailed});
  Shut(client);
}

// ---- a peer that misbehaves -------------------------------------------------------------

// A payload larger than the first read arrives whole, both ways.
TEST_F(IpcChannelTest, LargePayloadsArriveWhole) {
  ConnectPair();
  for (size_t size : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + (i >> 12));
    IpcMessage request = Message(kRequest, NextRequestId(), kGlobalEvent, text);
    IpcMessage reply = client_->SendSyncMessage(&request);
    EXPECT_EQ(reply.id, request.id);
    EXPECT_TRUE(reply.payload == text);
  }
  EXPECT_TRUE(server_listener_.errors().empty());
}

// Answers requests only once the gate opens, and keeps no payloads of its own, so that what
// the channel holds is what the process holds.
// Shuts a fixture's channel when a test's own listener is about to go, so that no report
// of the channel's threads reaches a listener that is gone: declared after the listener, it
// ends first, also when an assertion ends the test early.
class ShutBeforeListenerGoes {
 public:
  explicit ShutBeforeListenerGoes(std::shared_ptr<IpcChannel>& channel) : channel_(channel) {}
  ~ShutBeforeListenerGoes() {
    if (!channel_) return;
    channel_->SetListener(nullptr);
    channel_->UnInit();
    channel_.reset();
  }
  ShutBeforeListenerGoes(const ShutBeforeListenerGoes&) = delete;
  ShutBeforeListenerGoes& operator=(const ShutBeforeListenerGoes&) = delete;

 private:
  std::shared_ptr<IpcChannel>& channel_;
};

class GatedListener : public IIpcListener {
 public:
  IpcMessage OnMessageReceived(const IpcMessage* request) override {
    state_.Update([](State& state) { ++state.entered; });
    state_.Wait([](const State& state) { return state.open; });
    state_.Update([](State& state) { ++state.handled; });
    IpcMessage reply = Message(kResponse, request->id, request->type, "");
    reply.category = request->category;
    return reply;
  }
  void OnChannelConneted(const IpcMessage*) override {
    state_.Update([](State& state) { state.connected = true; });
  }
  void OnChannelError(int) override {
    state_.With([](State& state) { ++state.errors; });
  }
  void Open() {
    state_.Update([](State& state) { state.open = true; });
  }
  bool WaitConnected() {
    return WaitFor([](const State& state) { return state.connected; });
  }
  bool WaitHandled(int n) {
    return WaitFor([n](const State& state) { return state.handled >= n; });
  }
  // Waits until n requests are in the listener, held there or done.
  bool WaitEntered(int n) {
    return WaitFor([n](const State& state) { return state.entered >= n; });
  }
  int errors() {
    return state_.With([](const State& state) { return state.errors; });
  }

 private:
  struct State {
    bool open = false;
    bool connected = false;
    int entered = 0;
    int handled = 0;
    int errors = 0;
  };

  template <class Pred>
  bool WaitFor(Pred pred) {
    return state_.WaitFor(std::chrono::milliseconds(kWaitMs), pred);
  }

  pelto::test::Watched<State> state_;
};

// Calls `progress` until it gives the same value twice in a row, some time apart: the point
// where a blocked writer has stopped.
template <class F>
int WhenSettled(F progress) {
  int last = -1;
  for (int i = 0; i < 100; ++i) {
    const int now = progress();
    if (now == last) return now;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return last;
}

// While the listener is busy, the receive loop stops reading once the dispatch queue is full:
// the flooding peer's writes block, the receiver's memory stays put, and once the listener
// goes on every request is handled.
TEST_F(IpcChannelTest, ARequestFloodBlocksTheFlooderWhileDispatchIsBusy) {
  GatedListener listener;
  ShutBeforeListenerGoes shut(server_);
  server_ = Make(true, &listener);
  ASSERT_EQ(server_->Init(), 0u);
  RawPipe own;
  RawPipe to_server;
  RawClientOf(own, to_server);
  ASSERT_TRUE(listener.WaitConnected());
  const size_t before = channel_test::PeakMemoryBytes();
  constexpr int kFlood = 256;
  constexpr uint32_t kSize = 1u << 20;
  std::atomic<int> written{0};
  std::thread flooder([&] {
    const std::string payload(kSize, 'f');
    for (int i = 0; i < kFlood; ++i) {
      if (!to_server.Write(HeaderBytes(kRequest, i + 1, kProcess, kGlobalEvent, kSize)) ||
          !to_server.Write(payload)) {
        return;
      }
      ++written;
    }
  });
  const int stalled_at = WhenSettled([&] { return written.load(); });
  const size_t held = channel_test::PeakMemoryBytes();
  listener.Open();
  flooder.join();
  EXPECT_LT(stalled_at, 40) << "the flood was not held up";
  // Half the flood, not the slack of the other cases: a sanitizer's shadow memory multiplies
  // what the queue legitimately holds.
  EXPECT_LT(held, before + size_t{kFlood} * kSize / 2);
  EXPECT_EQ(written.load(), kFlood);
  EXPECT_TRUE(listener.WaitHandled(kFlood));
  EXPECT_EQ(listener.errors(), 0);
}

// A peer that has gone is let go at once, also while a request of it is still in the
// listener: on Windows this end would keep the peer's pipe name in being until UnInit, and a
// new server of the name could not make its pipe the first one meanwhile.
TEST_F(IpcChannelTest, APeerThatHasGoneIsLetGoWhileItsRequestIsStillInTheListener) {
  GatedListener listener;
  ShutBeforeListenerGoes shut(client_);
  RawPipe own;
  RawPipe to_client;
  RawServerOf(client_, &listener, own, to_client);
  ASSERT_TRUE(to_client.Write(HeaderBytes(kRequest, 5, kProcess, kGlobalEvent, 0)));
  ASSERT_TRUE(listener.WaitEntered(1));
  to_client.Close();
  std::string bytes;
  EXPECT_FALSE(own.Read(bytes));
  EXPECT_EQ(own.error(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  listener.Open();
  EXPECT_TRUE(listener.WaitHandled(1));
}

// A peer that stops reading: sends find the write queue full and give up after their wait,
// a synchronous request gets the default reply, and UnInit still ends at once.
TEST_F(IpcChannelTest, APeerThatStopsReadingNeitherGrowsTheQueueNorHoldsUnInit) {
  RawPipe own;
  RawPipe to_client;
  RawServerOf(client_, &client_listener_, own, to_client);
  IpcMessage big = Message(kRequest, 1, kGlobalEvent, std::string(1u << 20, 'w'));
  int queued = 0;
  unsigned long result = 0;
  while (queued < 200 && (result = client_->SendAsyncMessage(&big)) == 0) ++queued;
  EXPECT_EQ(result, static_cast<unsigned long>(WAIT_TIMEOUT));
  EXPECT_LT(queued, 40);
  IpcMessage request = Message(kRequest, NextRequestId(), kGlobalEvent, "x");
  ExpectDefaultReply(client_->SendSyncMessage(&request));
  EXPECT_EQ(IpcChannelTestAccess::PendingCount(*client_), 0u);

  const auto start = Clock::now();
  client_->SetListener(nullptr);
  EXPECT_EQ(client_->UnInit(), 0u);
  client_.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// A server that reads the hello and goes away without opening the client's pipe: the client
// gives up after its deadline with a connect failure instead of waiting for good.
TEST_F(IpcChannelTest, ClientGivesUpWhenTheServerNeverOpensItsPipe) {
  RawPipe own;
  ASSERT_TRUE(own.Create(base_ + "-server"));
  const auto start = Clock::now();
  auto client = Make(false, &client_listener_);
  ASSERT_EQ(client->Init(), 0u);
  ASSERT_EQ(client->ConnectServer(), 0u);
  ASSERT_TRUE(own.Connect(kWaitMs)) << own.error();
  std::string hello;
  ASSERT_TRUE(own.Read(hello)) << own.error();
  own.Close();
  ASSERT_TRUE(client_listener_.WaitError(static_cast<int>(kIpcServerOpenWaitMs) + kWaitMs));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kIpcServerOpenWaitMs));
  EXPECT_EQ(client_listener_.errors(), std::vector<int>{kConnectFailed});
  Shut(client);
}

#ifdef PELTO_FAULT_INJECTION
// A peer process of another user (made here by a failing check, since the test has no other
// account) is a connect failure at either end, logged with the check's code.
TEST_F(IpcChannelTest, APeerOfAnotherUserIsAConnectFailure) {
  const std::wstring line = L"CheckPeerIsCurrentUser failed: winerr = 5.";
  {
    SCOPED_TRACE("the client checks the server's pipe");
    RawPipe own;
    ASSERT_TRUE(own.Create(base_ + "-server"));
    pelto::platform::InjectFault("CheckPeerIsCurrentUser", ERROR_ACCESS_DENIED);
    auto client = Make(false, &client_listener_);
    EXPECT_EQ(client->Init(), static_cast<unsigned long>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(LogCapture::Get().Count(line), 1);
    Shut(client);
  }
  {
    SCOPED_TRACE("the server checks its client");
    LogCapture::Get().Clear();
    base_ = channel_test::UniqueBaseName("peer-user");
    auto server = Make(true, &server_listener_);
    ASSERT_EQ(server->Init(), 0u);
    pelto::platform::InjectFault("CheckPeerIsCurrentUser", ERROR_ACCESS_DENIED);
    RawPipe to_server;
    ASSERT_TRUE(to_server.Open(base_ + "-server"));
    ASSERT_TRUE(server_listener_.WaitError());
    EXPECT_EQ(server_listener_.errors(), std::vector<int>{kConnectFailed});
    EXPECT_EQ(LogCapture::Get().Count(line), 1);
    EXPECT_TRUE(server_listener_.hellos().empty());
    Shut(server);
  }
}
#endif

// What a raw peer reads from the channel, byte for byte, and what the channel makes of the
// peer's bytes: a GlobalEvent request with the value 5 and its reply, both ways.
TEST_F(IpcChannelTest, WireBytesOfARequestAndItsReply) {
  server_listener_.reply = [](const IpcMessage& request) {
    IpcMessageBuilder builder(request.category, request.type, request.payload);
    int32_t value = 0;
    builder.ReadInt32(value);
    EXPECT_EQ(value, 5);
    builder.message_.id = request.id;
    return builder.message_;
  };
  server_ = Make(true, &server_listener_);
  ASSERT_EQ(server_->Init(), 0u);
  RawPipe own;
  RawPipe to_server;
  RawClientOf(own, to_server);
  ASSERT_TRUE(server_listener_.WaitConnected());

  const std::string request_header = HeaderBytes(kRequest, 1, kProcess, kGlobalEvent, 29);
  const std::string request_payload = kArchiveHeader + std::string("\x01\x05", 2);
  const std::string reply_header = HeaderBytes(kResponse, 1, kProcess, kGlobalEvent, 0);
  ASSERT_EQ(request_header,
            std::string("\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x01\0\0\0\x07\0\0\0\x1D\0\0\0\0\0\0\0", 32));

  // Channel to raw peer.
  std::thread peer([&] {
    std::string bytes;
    ASSERT_TRUE(own.Read(bytes));
    EXPECT_EQ(bytes, request_header);
    ASSERT_TRUE(own.Read(bytes));
    EXPECT_EQ(bytes, request_payload);
    ASSERT_TRUE(to_server.Write(reply_header));
  });
  IpcMessageBuilder builder(kProcess, kGlobalEvent);
  builder.WriteInt32(5);
  builder.message_.id = 1;
  IpcMessage reply = server_->SendSyncMessage(&builder.message_);
  peer.join();
  EXPECT_EQ(WireBytes(reply), reply_header);
  EXPECT_EQ(reply.payload, "");

  // Raw peer to channel: the reply is the header alone. A marker sent behind it shows that
  // nothing else came in between.
  ASSERT_TRUE(to_server.Write(request_header));
  ASSERT_TRUE(to_server.Write(request_payload));
  std::string bytes;
  ASSERT_TRUE(own.Read(bytes));
  EXPECT_EQ(bytes, reply_header);
  ASSERT_TRUE(server_listener_.WaitRequests(1));
  IpcMessage marker = Message(kRequest, 99, 4, "");
  ASSERT_EQ(server_->SendAsyncMessage(&marker), 0u);
  ASSERT_TRUE(own.Read(bytes));
  EXPECT_EQ(bytes, HeaderBytes(kRequest, 99, kProcess, 4, 0));
}

// A message whose length runs past its payload never reaches the wire.
TEST_F(IpcChannelTest, MalformedSendsAreRefused) {
  ConnectPair();
  IpcMessage bad = Message(kRequest, 1, kGlobalEvent, "abc");
  bad.length = 4;
  EXPECT_EQ(client_->SendAsyncMessage(&bad), kIpcResultNotApplicable);
  EXPECT_EQ(client_->SendAsyncMessage(nullptr), kIpcResultNotApplicable);
  IpcMessage good = Message(kRequest, NextRequestId(), kGlobalEvent, "abc");
  EXPECT_EQ(client_->SendSyncMessage(&good).payload, "abc");
  EXPECT_EQ(server_listener_.requests().size(), 1u);
}

// The own pipe admits the current user and SYSTEM alone. The POSIX layer restricts pipes by
// itself.
TEST(PipeSecurity, OwnPipeAdmitsOnlyTheUserAndSystem) {
  pelto::platform::OwnPipeSecurity security;
  EXPECT_EQ(security.error(), 0u);
#ifdef _WIN32
  LPSECURITY_ATTRIBUTES attributes = security.attributes();
  ASSERT_NE(attributes, nullptr);
  EXPECT_FALSE(attributes->bInheritHandle);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(attributes->lpSecurityDescriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(attributes->lpSecurityDescriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);

  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(system_sid);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE user_buffer[512];
  DWORD user_size = sizeof(user_buffer);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_buffer, user_size, &user_size));
  CloseHandle(token);
  PSID user_sid = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;

  bool saw_system = false;
  bool saw_user = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    saw_system |= EqualSid(sid, system_sid) != FALSE;
    saw_user |= EqualSid(sid, user_sid) != FALSE;
  }
  EXPECT_TRUE(saw_system);
  EXPECT_TRUE(saw_user);
#else
  EXPECT_EQ(security.attributes(), nullptr);
#endif
}

// ---- two processes: the test executable started again as the peer ----

const char kPeerMode[] = "PELTO_CHANNEL_PEER";
const char kPeerBase[] = "PELTO_CHANNEL_BASE";

int RunPeer(const std::string& base, const std::string& mode) {
  std::vector<std::string> args = {"--gtest_filter=ChannelPeer.DISABLED_Main",
                                   "--gtest_also_run_disabled_tests"};
  PeerProcess peer;
  if (!peer.Start(args, {{kPeerMode, mode}, {kPeerBase, base}})) return -2;
  return peer.Wait(30000);
}

class IpcChannelTwoProcessTest : public IpcChannelTest {};

TEST_F(IpcChannelTwoProcessTest, HelloAndRequestsBetweenTwoProcesses) {
  server_listener_.reply = [](const IpcMessage& request) {
    return Message(kResponse, request.id, request.type, "ack:" + request.payload);
  };
  server_ = Make(true, &server_listener_);
  ASSERT_EQ(server_->Init(), 0u);
  int exit_code = -3;
  std::thread child([&] { exit_code = RunPeer(base_, "client"); });
  ASSERT_TRUE(server_listener_.WaitConnected());
  ASSERT_TRUE(server_listener_.WaitRequests(1));
  EXPECT_EQ(server_listener_.requests()[0].payload, "up");
  IpcMessage down = Message(kRequest, NextRequestId(), 2, "down");
  IpcMessage reply = server_->SendSyncMessage(&down);
  EXPECT_EQ(reply.kind, kResponse);
  EXPECT_EQ(reply.id, down.id);
  EXPECT_EQ(reply.payload, "down");  // the child echoes
  // Closing the server ends the child's read, which ends the child.
  Shut(server_);
  child.join();
  EXPECT_EQ(exit_code, 0);
}

TEST_F(IpcChannelTwoProcessTest, FirstHelloOfAProcessIsByteExact) {
  RawPipe own;
  ASSERT_TRUE(own.Create(base_ + "-server"));
  int exit_code = -3;
  std::thread child([&] { exit_code = RunPeer(base_, "hello"); });
  ASSERT_TRUE(own.Connect(kWaitMs)) << own.error();
  std::string bytes;
  ASSERT_TRUE(own.Read(bytes)) << own.error();
  EXPECT_EQ(bytes, HeaderBytes(kRequest, 1, 0, 0, 0));
  // Connect the child, then go away: its read fails, which ends it.
  RawPipe to_client;
  EXPECT_TRUE(to_client.Open(base_ + "-client")) << to_client.error();
  to_client.Close();
  own.Close();
  child.join();
  EXPECT_EQ(exit_code, 0);
}

TEST_F(IpcChannelTwoProcessTest, PeerKilledMidMessageIsAReadFailure) {
  server_ = Make(true, &server_listener_);
  ASSERT_EQ(server_->Init(), 0u);
  int exit_code = 0;
  std::thread child([&] { exit_code = RunPeer(base_, "killed"); });
  ASSERT_TRUE(server_listener_.WaitConnected());
  ASSERT_TRUE(server_listener_.WaitError());
  child.join();
  EXPECT_EQ(exit_code, channel_test::kKilledExitCode);
  EXPECT_EQ(server_listener_.errors(), std::vector<int>{kReadFailed});
  EXPECT_TRUE(server_listener_.requests().empty());
}

// The peer's side of the two-process tests; runs only when a test starts it.
TEST(ChannelPeer, DISABLED_Main) {
  const std::string mode = channel_test::GetEnv(kPeerMode);
  const std::string base = channel_test::GetEnv(kPeerBase);
  ASSERT_FALSE(mode.empty());
  if (mode == "killed") {
    RawPipe own;
    RawPipe to_server;
    ASSERT_TRUE(own.Create(base + "-client"));
    ASSERT_TRUE(to_server.Open(base + "-server"));
    ASSERT_TRUE(to_server.Write(HeaderBytes(kRequest, 1, 0, 0, 0)));
    ASSERT_TRUE(own.Connect(kWaitMs));
    ASSERT_TRUE(to_server.Write(HeaderBytes(kRequest, 5, kProcess, kGlobalEvent, 64)));
    channel_test::KillThisProcess();
  }
  TestListener listener;
  auto client = std::make_shared<IpcChannel>(base.c_str(), false);
  client->SetListener(&listener);
  ASSERT_EQ(client->Init(), 0u);
  ASSERT_EQ(client->ConnectServer(), 0u);
  if (mode == "client") {
    IpcMessage up = Message(kRequest, NextRequestId(), kGlobalEvent, "up");
    IpcMessage reply = client->SendSyncMessage(&up);
    EXPECT_EQ(reply.kind, kResponse);
    EXPECT_EQ(reply.payload, "ack:up");
  }
  // Both modes end when the server goes away.
  EXPECT_TRUE(listener.WaitError(20000));
  client->SetListener(nullptr);
  client->UnInit();
}

}  // namespace
