// One end of the two-pipe connection between the host (server) and the child (client): each
// end reads a pipe of its own and writes the peer's. Sends run on a send thread, reads on an
// I/O worker thread, requests reach the owner on a dispatch thread, and a synchronous request
// waits at most 1000 ms for its reply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ipc/ipc_frame_reader.h"
#include "ipc/ipc_message.h"
#include "platform/win32.h"

class IoWorker;
struct VDThreadSafeScheduler;

// The base name the host's server end and the child's client end are both made with.
constexpr const char kIpcPipeBaseName[] = "\\\\.\\Pipe\\PeltoManagerService";

// The result of a channel operation that does not apply (ConnectServer on a server, a send
// on a channel that UnInit has shut).
constexpr unsigned long kIpcResultNotApplicable = 0xFFFFFFFFul;

// How much one peer can make a channel hold. The receive loop reads no further message while
// this many requests, or this many payload bytes, wait for dispatch, so a flooding peer's own
// writes block; a send waits while the write queue is as full. A well-behaved peer never gets
// near either: each side makes its synchronous requests one at a time. A message larger than
// the byte bound still goes through when it is the only one queued.
constexpr size_t kIpcMaxQueuedMessages = 1024;
constexpr size_t kIpcMaxQueuedBytes = 16u << 20;
// The client's wait for the server to open the client's pipe after the hello: twice the
// host's own connect wait, so no connection the host would still accept is refused.
constexpr unsigned long kIpcServerOpenWaitMs = 10000;

enum class ChannelErrorCode : int {
  ConnectFailed = 1,  // the own pipe was not connected, or the client's pipe not opened
  ReadFailed = 2,     // a read on the own pipe failed; the peer is gone or broke the framing
};

// The channel's owner. The channel calls it only on its own threads, only while it holds its
// listener lock, and the calls let no exception escape.
class IIpcListener {
 public:
  virtual ~IIpcListener() = default;
  // A request from the peer; the reply returned goes back to the peer, whatever its kind.
  virtual IpcMessage OnMessageReceived(const IpcMessage* request) = 0;
  // The server has read a hello (passed here) and opened the client's pipe.
  virtual void OnChannelConneted(const IpcMessage* hello) = 0;
  // `code` is a ChannelErrorCode.
  virtual void OnChannelError(int code) = 0;
};

class IIpcChannel {
 public:
  virtual ~IIpcChannel() = default;
  virtual void SetListener(IIpcListener* listener) = 0;
  // 0, or the Win32 error code of the step that failed. A server's pipe is the first instance
  // of its name: while another server of the name lives, in this process or another, Init
  // fails with ERROR_ACCESS_DENIED (5).
  virtual unsigned long Init() = 0;
  // Always 0.
  virtual unsigned long UnInit() = 0;
  // Client only: queues the hello. 0 once queued, kIpcResultNotApplicable on a server.
  virtual unsigned long ConnectServer() = 0;
  // Copies the message and queues it for writing; 0 once queued. While the write queue is full
  // it waits for room, at most 1000 ms (WAIT_TIMEOUT then, and nothing is sent).
  virtual unsigned long SendAsyncMessage(const IpcMessage* message) = 0;
  // The peer's reply, or the default IpcMessage on time-out (1000 ms) and on every failure.
  virtual IpcMessage SendSyncMessage(const IpcMessage* request) = 0;
};

class IpcChannel : public IIpcChannel, public std::enable_shared_from_this<IpcChannel> {
 public:
  // `base_name` is the pipe name both ends agree on; the server reads base_name + "-server"
  // and the client base_name + "-client". Starts the channel's three threads. Always made
  // with std::make_shared: Init and the queued work hold strong references.
  IpcChannel(const char* base_name, bool is_server);
  ~IpcChannel() override;

  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  // Waits while a listener call runs. Owners set themselves before Init and null before
  // UnInit.
  void SetListener(IIpcListener* listener) override;
  // Once per channel, never after UnInit (kIpcResultNotApplicable then).
  unsigned long Init() override;
  // Fails every waiting request, ends the receive loop and the write in progress (whatever the
  // peer does), drops what is still queued and closes the pipes and events. A synchronous
  // request still waiting ends with the default reply; UnInit takes the pending-request lock
  // and the synchronous-request lock one after the other, never nested.
  unsigned long UnInit() override;
  unsigned long ConnectServer() override;
  // kIpcResultNotApplicable for a null message or one whose length exceeds its payload.
  unsigned long SendAsyncMessage(const IpcMessage* message) override;
  // One synchronous request at a time; the caller fills in the id first.
  IpcMessage SendSyncMessage(const IpcMessage* request) override;

 private:
  friend struct IpcChannelTestAccess;

  struct PendingRequest {
    std::promise<IpcMessage> promise;
    bool answered = false;  // set in the same locked step that gives the promise its value
  };

  IpcMessage SendSyncMessageInternal(const IpcMessage* request);
  struct OutgoingMessage {
    IpcMessage message;
    bool is_hello = false;
  };

  using Deadline = std::chrono::steady_clock::time_point;
  // Waits until `deadline` for room in the write queue.
  unsigned long QueueWrite(const IpcMessage& message, bool is_hello, Deadline deadline);
  // The write task: runs on the send thread until the queue is empty or the channel shuts.
  void DrainWriteQueue();
  void WriteMessage(const IpcMessage& message, bool is_hello);
  // One overlapped write that the exit event cancels.
  bool WriteWhole(HANDLE pipe, const void* data, DWORD size);

  unsigned long InitServer();
  unsigned long InitClient();
  void RunReceiveLoop();
  bool WaitForPeer();
  // The own pipe's client has connected: false, with a connect failure reported, when it is
  // not a process of this user.
  bool PeerConnected();
  // One read of at most `size` bytes of the current message: kWhole when it ended the message,
  // kPart when the message goes on. On kFailed the loop ends (a failure has been reported, or
  // the channel is shutting).
  IpcPartRead ReadPart(void* buffer, size_t size, size_t& transferred);
  // Blocks the loop while the dispatch queue is full; false once the channel shuts.
  bool WaitForDispatchRoom();
  bool OnHello(const IpcMessage& hello);
  void CompleteRequest(IpcMessage& reply);
  void MessageReceived(IpcMessage* message);
  void Dispatch(const IpcMessage& request);
  void HandleChannelError(int code);
  // Gives every unanswered request the default reply and clears running_; pending_mutex_ held.
  void FailAllPending();
  // Ends a pending connect or read so that overlapped_ and the buffer may be given up.
  void AbandonPendingIo();

  std::mutex sync_mutex_;
  std::mutex listener_mutex_;
  std::unordered_map<int64_t, PendingRequest> pending_requests_;
  std::recursive_mutex pending_mutex_;
  bool running_ = true;
  std::unique_ptr<IoWorker> io_worker_;
  std::shared_ptr<VDThreadSafeScheduler> dispatch_scheduler_;
  std::shared_ptr<VDThreadSafeScheduler> send_scheduler_;
  bool is_server_;
  std::string server_name_;
  std::string client_name_;
  // The peer's pipe, shared with the writes in flight: a write task holds its own reference
  // while it writes, so neither a later hello nor UnInit closes the handle under it. The
  // handle closes when the last reference goes. Guarded by write_mutex_.
  std::shared_ptr<void> write_pipe_;
  HANDLE read_pipe_ = nullptr;
  OVERLAPPED overlapped_{};
  HANDLE overlapped_event_ = nullptr;
  HANDLE exit_event_ = nullptr;
  // The send thread's own: the event of its overlapped writes.
  HANDLE write_event_ = nullptr;
  IIpcListener* listener_ = nullptr;

  // Guards write_pipe_ and peer_lost_event_ against the send thread.
  std::mutex write_mutex_;
  // Client only: set when the hello could not be written, which ends the wait for the server
  // to open the client's pipe (it never will: the server's end is gone). Made before the
  // receive loop starts and closed only after it ended, so the loop reads it without the lock.
  HANDLE peer_lost_event_ = nullptr;
  // The two queues and the shut flag. A write task holds a strong reference, so a non-empty
  // write queue keeps the channel alive; write_task_queued_ says a task is queued or running.
  std::mutex queue_mutex_;
  std::condition_variable write_room_;     // the write queue shrank, or the channel shut
  std::condition_variable dispatch_room_;  // the dispatch queue shrank, or the channel shut
  std::condition_variable write_idle_;     // the write task ended
  std::deque<OutgoingMessage> write_queue_;
  size_t write_queue_bytes_ = 0;
  bool write_task_queued_ = false;
  size_t dispatch_queued_ = 0;
  size_t dispatch_queued_bytes_ = 0;
  bool shut_ = false;
  // Init has run. UnInit drops the I/O worker, so Init refuses after it too.
  bool initialised_ = false;
};
