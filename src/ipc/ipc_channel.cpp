#include "ipc/ipc_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include <boost/asio/post.hpp>
#include <pplx/pplxtasks.h>

#include "common/io_worker.h"
#include "common/module_logger.h"
#include "common/vd_thread_safe_scheduler.h"
#include "platform/pipe_security.h"

namespace {

constexpr const char kLogModule[] = "PeltoIpcChannel";
// The file name the log lines carry, the same on every build whatever path the compiler saw.
constexpr const char kLogFile[] = "ipc_channel.cpp";
constexpr auto kSyncRequestWait = std::chrono::milliseconds(1000);

#define CHANNEL_LOG(function, ...)                                                          \
  ModuleLogger::GetInstance()->Log(static_cast<int>(PeltoLogLevel::Error), kLogModule,     \
                                   kLogFile, __LINE__, function, __VA_ARGS__)

bool IsValid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void CloseIfValid(HANDLE& handle) {
  if (IsValid(handle)) CloseHandle(handle);
  handle = nullptr;
}

std::shared_ptr<void> SharePipe(HANDLE handle) {
  return std::shared_ptr<void>(handle, [](HANDLE h) {
    if (IsValid(h)) CloseHandle(h);
  });
}

// An unnamed manual-reset event; a failure is logged under the member's name.
HANDLE MakeEvent(bool signalled, const char* function, const char* member, DWORD& error) {
  HANDLE event = CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
  error = IsValid(event) ? 0 : GetLastError();
  if (error != 0) {
    CHANNEL_LOG(function, "HandleIsInvalid(%s): error = %u", member, static_cast<unsigned>(error));
  }
  return event;
}

// `first` makes the pipe the first instance of its name, refused with ERROR_ACCESS_DENIED
// while another instance lives.
HANDLE CreateOwnPipe(const std::string& name, bool first, const char* function, DWORD& error) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  pelto::platform::OwnPipeSecurity security;
  error = security.error();
  if (error == 0) {
    pipe = CreateNamedPipeA(
        name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, security.attributes());
    error = IsValid(pipe) ? 0 : GetLastError();
  }
  if (error != 0) {
    CHANNEL_LOG(function, "CreateNamedPipeA failed: winerr = %u.", static_cast<unsigned>(error));
  }
  return pipe;
}

// Overlapped, so that a write to a peer that stopped reading can be given up.
HANDLE OpenPeerPipe(const std::string& name) {
  return CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                     nullptr);
}

size_t QueuedBytes(const IpcMessage& message) { return kIpcHeaderSize + message.length; }

// The names are fixed, so another account may hold the other end; 0 when the peer process runs
// as this user, else the code that refuses it (logged).
DWORD CheckPeer(HANDLE pipe, pelto::platform::PeerEnd end, const char* function) {
  const DWORD error = pelto::platform::CheckPeerIsCurrentUser(pipe, end);
  if (error != 0) {
    CHANNEL_LOG(function, "CheckPeerIsCurrentUser failed: winerr = %u.", static_cast<unsigned>(error));
  }
  return error;
}

}  // namespace

IpcChannel::IpcChannel(const char* base_name, bool is_server) : is_server_(is_server) {
  const std::string base = base_name != nullptr ? base_name : "";
  server_name_ = base + "-server";
  client_name_ = base + "-client";
  io_worker_ = std::make_unique<IoWorker>();
  send_scheduler_ = std::make_shared<VDThreadSafeScheduler>();
  dispatch_scheduler_ = std::make_shared<VDThreadSafeScheduler>();
}

IpcChannel::~IpcChannel() { UnInit(); }

void IpcChannel::SetListener(IIpcListener* listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = listener;
}

unsigned long IpcChannel::Init() {
  // A second Init would start a second loop on the same overlapped record, and one after
  // UnInit would post to the deleted worker.
  if (initialised_ || !io_worker_) return kIpcResultNotApplicable;
  initialised_ = true;

  CHANNEL_LOG("IpcChannel::Init", "IpcChannel::Init begin");

  DWORD error = 0;
  overlapped_event_ = MakeEvent(true, "IpcChannel::Init", "overlapped_event_", error);
  if (error != 0) return error;
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = overlapped_event_;
  exit_event_ = MakeEvent(false, "IpcChannel::Init", "exit_event_", error);
  if (error != 0) return error;
  write_event_ = MakeEvent(false, "IpcChannel::Init", "write_event_", error);
  if (error != 0) return error;

  error = is_server_ ? InitServer() : InitClient();
  if (error != 0) return error;

  auto self = shared_from_this();
  // Post through a reference of our own: an owner that tears the channel down from the loop
  // may delete the worker before post() has returned.
  std::shared_ptr<boost::asio::io_context> io = io_worker_->io_;
  boost::asio::post(*io, [self] {
    try {
      self->RunReceiveLoop();
    } catch (const std::exception&) {
      // Only an allocation can throw in the loop; the message in hand is lost, so the
      // channel can no longer be trusted to stay in step with the peer.
      self->HandleChannelError(static_cast<int>(ChannelErrorCode::ReadFailed));
    }
  });
  return 0;
}

unsigned long IpcChannel::InitServer() {
  DWORD error = 0;
  // The names are fixed and carry no host: a second server of this user would share them, and
  // a child's two pipes could end at different servers. The first server owns them.
  read_pipe_ = CreateOwnPipe(server_name_, true, "IpcChannel::InitServer", error);
  return error;
}

unsigned long IpcChannel::InitClient() {
  DWORD error = 0;
  read_pipe_ = CreateOwnPipe(client_name_, false, "IpcChannel::InitClient", error);
  if (error != 0) return error;
  // The event is made before the write pipe exists, so a hello queued right after Init
  // always has it to signal.
  HANDLE lost = MakeEvent(false, "IpcChannel::InitClient", "peer_lost_event_", error);
  if (error != 0) return error;
  HANDLE pipe = OpenPeerPipe(server_name_);
  error = IsValid(pipe) ? 0 : GetLastError();
  if (error != 0) {
    CHANNEL_LOG("IpcChannel::InitClient", "CreateFileA failed: winerr = %u.",
                static_cast<unsigned>(error));
  } else {
    error = CheckPeer(pipe, pelto::platform::PeerEnd::kServer, "IpcChannel::InitClient");
    if (error != 0) {
      CloseHandle(pipe);
      pipe = INVALID_HANDLE_VALUE;
    }
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  peer_lost_event_ = lost;
  write_pipe_ = SharePipe(pipe);
  return error;
}

unsigned long IpcChannel::ConnectServer() {
  if (is_server_) return kIpcResultNotApplicable;
  IpcMessage hello;
  hello.kind = static_cast<uint8_t>(IpcMessageKind::Request);
  hello.id = NextHelloId();
  hello.category = static_cast<uint32_t>(IpcMessageCategory::Handshake);
  hello.type = 0;
  hello.length = 0;
  hello.payload.clear();
  return QueueWrite(hello, true, std::chrono::steady_clock::now() + kSyncRequestWait);
}

unsigned long IpcChannel::SendAsyncMessage(const IpcMessage* message) {
  if (message == nullptr) return kIpcResultNotApplicable;
  return QueueWrite(*message, false, std::chrono::steady_clock::now() + kSyncRequestWait);
}

unsigned long IpcChannel::QueueWrite(const IpcMessage& message, bool is_hello,
                                     Deadline deadline) {
  if (!send_scheduler_) return kIpcResultNotApplicable;
  // The write sends the first `length` payload bytes; a record that does not hold them
  // would put bytes from beyond the payload on the wire.
  if (message.length > message.payload.size()) return kIpcResultNotApplicable;

  OutgoingMessage outgoing;
  std::memcpy(outgoing.message.header(), message.header(), kIpcHeaderSize);
  outgoing.message.payload.assign(message.payload.data(), message.length);
  outgoing.is_hello = is_hello;

  // One write task drains whatever is queued when it runs, so a burst of sends costs one
  // pplx task rather than one each; the order of the queue is the order of the writes.
  bool start_task = false;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const bool room = write_room_.wait_until(lock, deadline, [this] {
      return shut_ || write_queue_.empty() ||
             (write_queue_.size() < kIpcMaxQueuedMessages &&
              write_queue_bytes_ < kIpcMaxQueuedBytes);
    });
    if (shut_) return kIpcResultNotApplicable;
    if (!room) return WAIT_TIMEOUT;
    write_queue_bytes_ += QueuedBytes(outgoing.message);
    write_queue_.push_back(std::move(outgoing));
    start_task = !write_task_queued_;
    write_task_queued_ = true;
  }
  if (!start_task) return 0;
  auto self = shared_from_this();
  try {
    pplx::create_task(
        [self] {
          self->DrainWriteQueue();
          return true;
        },
        pplx::task_options(send_scheduler_));
  } catch (...) {
    // The message stays queued and goes with the next send that gets its task started.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    write_task_queued_ = false;
    write_idle_.notify_all();
    throw;
  }
  return 0;
}

void IpcChannel::DrainWriteQueue() {
  for (;;) {
    OutgoingMessage outgoing;
    bool wake_sender = false;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (write_queue_.empty() || shut_) {
        write_queue_.clear();
        write_queue_bytes_ = 0;
        write_task_queued_ = false;
        write_idle_.notify_all();
        return;
      }
      outgoing = std::move(write_queue_.front());
      write_queue_.pop_front();
      write_queue_bytes_ -= QueuedBytes(outgoing.message);
      // A sender that found the queue full goes on only once half of it has gone out, rather
      // than being woken for every message.
      wake_sender = write_queue_.size() <= kIpcMaxQueuedMessages / 2 &&
                    write_queue_bytes_ <= kIpcMaxQueuedBytes / 2;
    }
    if (wake_sender) write_room_.notify_all();
    WriteMessage(outgoing.message, outgoing.is_hello);
  }
}

void IpcChannel::WriteMessage(const IpcMessage& message, bool is_hello) {
  std::shared_ptr<void> pipe;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    pipe = write_pipe_;
  }
  HANDLE handle = pipe.get();
  if (!IsValid(handle)) return;  // not open yet (server before the hello) or shut down

  bool ok = WriteWhole(handle, message.header(), static_cast<DWORD>(kIpcHeaderSize));
  if (ok && message.length != 0) ok = WriteWhole(handle, message.payload.data(), message.length);
  if (!ok && is_hello && !is_server_) {
    // The server's end went away before it opened our pipe: nothing else would end the
    // receive loop's wait for it.
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (IsValid(peer_lost_event_)) SetEvent(peer_lost_event_);
  }
}

bool IpcChannel::WriteWhole(HANDLE pipe, const void* data, DWORD size) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = write_event_;
  DWORD written = 0;
  if (!WriteFile(pipe, data, size, nullptr, &overlapped)) {
    if (GetLastError() != ERROR_IO_PENDING) return false;
    // A peer that stopped reading would hold this thread, and UnInit behind it, for good.
    HANDLE events[2] = {write_event_, exit_event_};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIo(pipe);
      GetOverlappedResult(pipe, &overlapped, &written, TRUE);
      return false;
    }
  }
  return GetOverlappedResult(pipe, &overlapped, &written, FALSE) && written == size;
}

void IpcChannel::RunReceiveLoop() {
  if (!WaitForPeer()) return;
  for (;;) {
    if (!WaitForDispatchRoom()) return;
    IpcMessage message;
    const IpcFrameResult frame = ReadIpcFrame(
        [this](void* buffer, size_t size, size_t& transferred) {
          return ReadPart(buffer, size, transferred);
        },
        message);
    if (frame == IpcFrameResult::kStopped) return;
    if (frame == IpcFrameResult::kBroken) {
      HandleChannelError(static_cast<int>(ChannelErrorCode::ReadFailed));
      return;
    }

    switch (ClassifyReceived(message)) {
      case IpcReceivedAs::Hello:
        // Only a server answers a hello; a client that opened "its own" pipe name would
        // land on whichever instance is free, perhaps another client's.
        if (!is_server_) break;
        if (!OnHello(message)) return;
        break;
      case IpcReceivedAs::Ignored:
        break;
      case IpcReceivedAs::Reply:
        CompleteRequest(message);
        break;
      case IpcReceivedAs::Request:
        MessageReceived(&message);
        break;
    }
  }
}

bool IpcChannel::WaitForPeer() {
  if (ConnectNamedPipe(read_pipe_, &overlapped_) || GetLastError() == ERROR_PIPE_CONNECTED) {
    return PeerConnected();
  }
  const DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) {
    HandleChannelError(static_cast<int>(ChannelErrorCode::ConnectFailed));
    return false;
  }

  // The server waits for its client as long as its owner lets it; a client whose server read
  // the hello and then went away (or gave up) would otherwise wait for good.
  HANDLE events[3] = {overlapped_event_, exit_event_, peer_lost_event_};
  const DWORD count = IsValid(peer_lost_event_) ? 3 : 2;
  const DWORD result =
      WaitForMultipleObjects(count, events, FALSE, is_server_ ? INFINITE : kIpcServerOpenWaitMs);
  if (result == WAIT_OBJECT_0) {
    DWORD unused = 0;
    if (GetOverlappedResult(read_pipe_, &overlapped_, &unused, FALSE)) return PeerConnected();
    HandleChannelError(static_cast<int>(ChannelErrorCode::ConnectFailed));
    return false;
  }
  AbandonPendingIo();
  if (result != WAIT_OBJECT_0 + 1) {
    HandleChannelError(static_cast<int>(ChannelErrorCode::ConnectFailed));
  }
  return false;
}

bool IpcChannel::PeerConnected() {
  if (CheckPeer(read_pipe_, pelto::platform::PeerEnd::kClient, "IpcChannel::WaitForPeer") == 0) {
    return true;
  }
  HandleChannelError(static_cast<int>(ChannelErrorCode::ConnectFailed));
  return false;
}

IpcPartRead IpcChannel::ReadPart(void* buffer, size_t size, size_t& transferred) {
  transferred = 0;
  // Parts never exceed a payload, which kMaxPayloadSize keeps within a DWORD.
  const DWORD count = static_cast<DWORD>(size);
  if (!ReadFile(read_pipe_, buffer, count, nullptr, &overlapped_)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      HANDLE events[2] = {overlapped_event_, exit_event_};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        AbandonPendingIo();
        return IpcPartRead::kFailed;
      }
    } else if (error != ERROR_MORE_DATA) {
      HandleChannelError(static_cast<int>(ChannelErrorCode::ReadFailed));
      return IpcPartRead::kFailed;
    }
  }
  // Taken from the record also when the read finished at once: with an overlapped read the
  // count ReadFile could report is not reliable.
  DWORD got = 0;
  const BOOL whole = GetOverlappedResult(read_pipe_, &overlapped_, &got, FALSE);
  transferred = got;
  if (whole) return IpcPartRead::kWhole;
  if (GetLastError() == ERROR_MORE_DATA && got == count) return IpcPartRead::kPart;
  HandleChannelError(static_cast<int>(ChannelErrorCode::ReadFailed));
  return IpcPartRead::kFailed;
}

bool IpcChannel::WaitForDispatchRoom() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  dispatch_room_.wait(lock, [this] {
    return shut_ || dispatch_queued_ == 0 ||
           (dispatch_queued_ < kIpcMaxQueuedMessages &&
            dispatch_queued_bytes_ < kIpcMaxQueuedBytes);
  });
  return !shut_;
}

void IpcChannel::AbandonPendingIo() {
  CancelIo(read_pipe_);
  DWORD unused = 0;
  GetOverlappedResult(read_pipe_, &overlapped_, &unused, TRUE);
}

bool IpcChannel::OnHello(const IpcMessage& hello) {
  HANDLE pipe = OpenPeerPipe(client_name_);
  if (pipe != INVALID_HANDLE_VALUE &&
      CheckPeer(pipe, pelto::platform::PeerEnd::kServer, "IpcChannel::OnHello") != 0) {
    CloseHandle(pipe);
    pipe = INVALID_HANDLE_VALUE;
  }
  {
    // The handle of an earlier hello closes once no write uses it any more.
    std::lock_guard<std::mutex> lock(write_mutex_);
    write_pipe_ = SharePipe(pipe);
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    HandleChannelError(static_cast<int>(ChannelErrorCode::ConnectFailed));
    return false;
  }
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_ != nullptr) listener_->OnChannelConneted(&hello);
  return true;
}

void IpcChannel::CompleteRequest(IpcMessage& reply) {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  auto it = pending_requests_.find(reply.id);
  if (it == pending_requests_.end() || it->second.answered) return;
  // The loop's record is made afresh for every message, so the reply is handed over whole.
  it->second.promise.set_value(std::move(reply));
  it->second.answered = true;
}

void IpcChannel::MessageReceived(IpcMessage* message) {
  auto request = std::make_shared<IpcMessage>(std::move(*message));
  const size_t bytes = QueuedBytes(*request);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    ++dispatch_queued_;
    dispatch_queued_bytes_ += bytes;
  }
  auto self = shared_from_this();
  auto done = [self, bytes] {
    {
      std::lock_guard<std::mutex> lock(self->queue_mutex_);
      --self->dispatch_queued_;
      self->dispatch_queued_bytes_ -= bytes;
    }
    self->dispatch_room_.notify_one();
  };
  try {
    pplx::create_task(
        [self, request, done] {
          // An exception left in a pplx task that nobody observes ends the process.
          try {
            self->Dispatch(*request);
          } catch (const std::exception&) {
          }
          done();
          return true;
        },
        pplx::task_options(dispatch_scheduler_));
  } catch (...) {
    done();
    throw;
  }
}

void IpcChannel::Dispatch(const IpcMessage& request) {
  IpcMessage reply;
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_ == nullptr) return;
    try {
      reply = listener_->OnMessageReceived(&request);
    } catch (...) {
      // The listener promises not to throw; should it, the request stays unanswered and
      // the peer's wait ends by its time-out rather than this process ending.
      return;
    }
  }
  SendAsyncMessage(&reply);
}

void IpcChannel::HandleChannelError(int code) {
  if (code == static_cast<int>(ChannelErrorCode::ReadFailed)) {
    {
      // The peer is gone, or can no longer be read in step: its pipe is let go now rather
      // than at UnInit, which may be long in coming (a request of the peer may still be in
      // the listener, which holds the listener lock the report below needs). On Windows
      // this end alone keeps the dead peer's pipe name in being, so a host that follows a
      // dead one could not make its pipe the first of the name while a child still ends.
      std::lock_guard<std::mutex> lock(write_mutex_);
      write_pipe_.reset();
    }
    std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
    FailAllPending();
  }
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_ != nullptr) listener_->OnChannelError(code);
}

void IpcChannel::FailAllPending() {
  for (auto& entry : pending_requests_) {
    if (entry.second.answered) continue;
    entry.second.promise.set_value(IpcMessage());
    entry.second.answered = true;
  }
  running_ = false;
}

unsigned long IpcChannel::UnInit() {
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
    FailAllPending();
    if (IsValid(exit_event_)) SetEvent(exit_event_);
  }
  {
    // Wakes the receive loop and the senders waiting for room, and lets the write task end
    // its write at the exit event and drop the rest; the events stay open until it has.
    std::unique_lock<std::mutex> lock(queue_mutex_);
    shut_ = true;
    dispatch_room_.notify_all();
    write_room_.notify_all();
    write_idle_.wait(lock, [this] { return !write_task_queued_; });
  }
  // Taken only once pending_mutex_ is released, so the two locks are never held in the order
  // opposite to SendSyncMessage's: a request still waiting has just been answered by the
  // sweep and finishes (it needs pending_mutex_ for that), and any later one is refused
  // because running_ is false. The loop, too, may need pending_mutex_ to finish the message
  // in hand before it sees the exit.
  std::lock_guard<std::mutex> sync_lock(sync_mutex_);

  io_worker_.reset();
  CHANNEL_LOG("IpcChannel::UnInit", "server_name=%s", server_name_.c_str());

  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    write_pipe_.reset();
    CloseIfValid(peer_lost_event_);
  }
  CloseIfValid(read_pipe_);
  CloseIfValid(overlapped_event_);
  CloseIfValid(exit_event_);
  CloseIfValid(write_event_);
  return 0;
}

IpcMessage IpcChannel::SendSyncMessage(const IpcMessage* request) {
  std::lock_guard<std::mutex> lock(sync_mutex_);
  return SendSyncMessageInternal(request);
}

IpcMessage IpcChannel::SendSyncMessageInternal(const IpcMessage* request) {
  if (request == nullptr) return IpcMessage();
  const int64_t id = request->id;
  const auto deadline = std::chrono::steady_clock::now() + kSyncRequestWait;
  std::future<IpcMessage> future;
  {
    std::promise<IpcMessage> promise;
    std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
    if (!running_) return IpcMessage();
    future = promise.get_future();
    PendingRequest& entry = pending_requests_[id];
    entry.promise = std::move(promise);
    entry.answered = false;
  }
  IpcMessage reply;
  try {
    // Queued once the entry is in place, so that no reply can come before it; outside the
    // lock, since a full write queue may keep it waiting, and the receive loop and UnInit need
    // the lock meanwhile.
    if (QueueWrite(*request, false, deadline) != 0) {
      std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
      pending_requests_.erase(id);
      return IpcMessage();
    }
    // wait_until returns a time-out only once the deadline has passed; a value that arrived
    // just then still counts.
    if (future.wait_until(deadline) == std::future_status::ready ||
        future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      reply = future.get();
    }
    std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
    pending_requests_.erase(id);
  } catch (const std::exception& e) {
    CHANNEL_LOG("IpcChannel::SendSyncMessageInternal", "catch error:%s!", e.what());
    std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
    // One synchronous request runs at a time, so the entry under this id is this request's.
    pending_requests_.erase(id);
    return IpcMessage();
  }
  return reply;
}
