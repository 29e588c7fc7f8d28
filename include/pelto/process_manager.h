// The host's side of the library: the process manager that launches the child, reports its
// connection and turns its messages into calls on the host's objects, and the listener the host
// implements. A host compiles against this header and links the shared library.
#pragma once

#include "pelto/export.h"
#include "pelto/pelto_types.h"

// Implemented by the host. The library calls it on threads of its own while it holds locks, so
// a slot never calls back into IProcessManager: it hands such work to a thread of the host.
class PELTO_API IProcessManagerListener {
 public:
  IProcessManagerListener();
  IProcessManagerListener(const IProcessManagerListener& other);
  IProcessManagerListener& operator=(const IProcessManagerListener& other);
  virtual ~IProcessManagerListener();

  // true once the child has connected; false on every tear-down, also of a launch that never
  // connected.
  virtual void OnConnectStatus(bool connected) = 0;
  // Holds its place in the table; never called.
  virtual void Reserved() = 0;
  // The child's global event.
  virtual void OnGlobalEvent(int value) = 0;
};

class PELTO_API IProcessManager {
 public:
  // The one manager of the process, created on the first call and never destroyed.
  static IProcessManager& GetInstance();

  IProcessManager();
  IProcessManager(const IProcessManager& other);
  IProcessManager& operator=(const IProcessManager& other);
  virtual ~IProcessManager();

  // Stores the listener and the launch settings and queues the launch; always 0. The outcome
  // arrives through listener->OnConnectStatus. `params` is read only during the call.
  virtual int LaunchSubProcess(const ProcessRunParams& params,
                               IProcessManagerListener* listener) = 0;
  // The text's bytes go to the child whole, NUL bytes included; without a child the call
  // returns at once and the text is dropped.
  virtual void SendCommand2(PeltoStringView text) = 0;
  virtual void SendCommand3(PeltoStringView text) = 0;

  // The host's objects for the child's callbacks, not owned. Null silences the callbacks the
  // object serves. Each takes effect with the next message.
  virtual void SetDanmuSharedResourceUpdate(IPeltoDanmuSharedResourceUpdate* callback) = 0;
  virtual void SetDanmuClickMessageCallback(IPeltoDanmuClickMessageCallback* callback) = 0;
  // The sink of the library's log lines in this process.
  virtual void SetLogListener(IPeltoLogListener* listener) = 0;
  virtual void SetDanmuConfigChangeCallback(IPeltoDanmuConfigChangeCallback* callback) = 0;
  virtual void SetGeneralEventCallback(IPeltoGeneralEventCallback* callback) = 0;
  virtual void SetDanmuGeneralReportCallback(IPeltoDanmuGeneralReportCallback* callback) = 0;
  virtual void SetDanmuGeneralMsgCallback(IPeltoDanmuGeneralMsgCallback* callback) = 0;
};
