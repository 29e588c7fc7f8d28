// The host's side of the library: the process manager that launches the child, reports its
// connection and turns its messages into calls on the host's objects, and the listener the host
// implements. A host compiles against this header and links the shared library.
#pragma once

#include "pelto/export.h"
#include "pelto/pelto_types.h"

// Implemented by the host; handed to LaunchSubProcess, not owned by the library. The library
// calls it on threads of its own while it holds locks, so a slot never calls back into
// IProcessManager: it hands such work to a thread of the host.
//
// The library keeps the listener of the last LaunchSubProcess and reports to that one,
// whichever launch a report is about. It lets go of a listener only
// - in the tear-down after the child's channel has failed, once that tear-down's false has
//   returned (when no LaunchSubProcess came since the failure), or
// - when a later LaunchSubProcess stores another listener (null included). Once that call has
//   returned, the old listener gets no status report; but if a child connected on it (it
//   heard true and no false since), that child's OnGlobalEvent may still run on the old
//   listener until the child's channel is torn down, which the new listener hears as false.
// A false alone does not let go of it: a launch that fails (the pipes cannot be opened, the
// child cannot be started or does not connect within 5 seconds) reports false and keeps its
// listener, and when the channel failed while that launch was waiting, the tear-down reports
// false to it a second time. The host cannot tell one false from the other, so a listener
// stays valid until a later launch has let go of it as above, or as long as the process runs.
class PELTO_API IProcessManagerListener {
 public:
  IProcessManagerListener();
  IProcessManagerListener(const IProcessManagerListener& other);
  IProcessManagerListener& operator=(const IProcessManagerListener& other);
  virtual ~IProcessManagerListener();

  // true once the child has connected, and again for each repeated hello (on the channel's I/O
  // thread); false on every tear-down, also of a launch that never connected (on the
  // manager's own thread), so twice when the channel failed while the launch was still
  // waiting for the child. A false is not the last call; see above for when that comes.
  virtual void OnConnectStatus(bool connected) = 0;
  // Holds its place in the table; never called.
  virtual void Reserved() = 0;
  // The child's global event, on the thread that delivers all of the child's callbacks.
  virtual void OnGlobalEvent(int value) = 0;
};

// The host's side of the connection to one child at a time. Its methods may be called from any
// thread of the host. The child's callbacks (OnGlobalEvent and the objects of the setters
// below) arrive one at a time, in the order the child sent them, on one thread of the library;
// the child waits for each call to return (at most one second) before it goes on.
class PELTO_API IProcessManager {
 public:
  // The one manager of the process, created on the first call and never destroyed; the
  // reference stays valid until the process ends.
  static IProcessManager& GetInstance();

  IProcessManager();
  IProcessManager(const IProcessManager& other);
  IProcessManager& operator=(const IProcessManager& other);
  virtual ~IProcessManager();

  // Stores the listener and the launch settings and queues the launch on the manager's own
  // thread: it opens the pipes, starts the child (exe_path, else backup_exe_path) or runs the
  // child side on a thread of this process, and waits up to 5 seconds for it to connect. Always
  // returns 0; the outcome arrives through listener->OnConnectStatus. `params` and its strings
  // are read only during the call; the caller may free them on return. The pipe names are the
  // same for every host of the user, and the first host whose launch opens them owns them:
  // while it keeps its connection (or its launch still waits), another host's launch is
  // refused at once with OnConnectStatus(false), and starts and ends no process. Once the
  // owner has torn its connection down or ended, the next launch can connect.
  virtual int LaunchSubProcess(const ProcessRunParams& params,
                               IProcessManagerListener* listener) = 0;
  // Hand the text to the SDK in the child (its HandleCommand2 or HandleCommand3) and wait up to
  // one second for the child's acknowledgement. The bytes go whole, NUL bytes included, and
  // are copied before the call returns. Without a child the call returns at once and the text
  // is dropped.
  virtual void SendCommand2(PeltoStringView text) = 0;
  virtual void SendCommand3(PeltoStringView text) = 0;

  // The host's objects for the child's callbacks. The library does not own them and never
  // deletes them; each must stay valid while a child may call it, and the call that replaces
  // it may meet a callback already running on the old one. Null silences the callbacks the
  // object serves. Each takes effect with the next message. String views passed to them are
  // valid only during the call.
  virtual void SetDanmuSharedResourceUpdate(IPeltoDanmuSharedResourceUpdate* callback) = 0;
  virtual void SetDanmuClickMessageCallback(IPeltoDanmuClickMessageCallback* callback) = 0;
  // The sink of the library's log lines in this process, called on the library's threads as
  // the lines are written; not owned. With the child side in this process (ProcessRunMode::Fake)
  // the child's service takes the sink over once it runs.
  virtual void SetLogListener(IPeltoLogListener* listener) = 0;
  virtual void SetDanmuConfigChangeCallback(IPeltoDanmuConfigChangeCallback* callback) = 0;
  virtual void SetGeneralEventCallback(IPeltoGeneralEventCallback* callback) = 0;
  virtual void SetDanmuGeneralReportCallback(IPeltoDanmuGeneralReportCallback* callback) = 0;
  virtual void SetDanmuGeneralMsgCallback(IPeltoDanmuGeneralMsgCallback* callback) = 0;
};
