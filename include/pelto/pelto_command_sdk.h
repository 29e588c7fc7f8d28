// What the library expects of the SDK "PeltoCommand.dll": its export "GetPeltoCommandSdkMgr",
// called without arguments, gives the manager object below. Only the slot positions and their
// arguments are fixed; the library calls slots 2, 3, 4, 6, 9, 11, 13, 15, 17 and 19 and no
// other, and ignores what they return. The manager is never released. The SDK implements this
// table; the sinks it is given belong to the library and stay valid while the child runs.
#pragma once

#include "pelto/pelto_types.h"

// The slots of the SDK manager, in table order. The placeholders hold their places so that the
// slots the library calls sit where the SDK has them; no destructor, which would take two
// slots with some compilers.
struct IPeltoCommandSdkMgr {
  virtual void Reserved0() = 0;
  virtual void Reserved1() = 0;
  // The host's command strings, one at a time on one thread of the library; the view is valid
  // only during the call, and the host waits at most one second for it to return.
  virtual void HandleCommand2(PeltoStringView command) = 0;                              // 2
  virtual void HandleCommand3(PeltoStringView command) = 0;                              // 3
  virtual void SetDanmuSharedResourceUpdate(IPeltoDanmuSharedResourceUpdate* sink) = 0;  // 4
  virtual void Reserved5() = 0;
  virtual void SetDanmuClickMessageCallback(IPeltoDanmuClickMessageCallback* sink) = 0;  // 6
  virtual void Reserved7() = 0;
  virtual void Reserved8() = 0;
  virtual void SetDanmuGlobalCallback(IPeltoDanmuGlobalCallback* sink) = 0;  // 9
  virtual void Reserved10() = 0;
  virtual void SetLogListener(IPeltoLogListener* sink) = 0;  // 11
  virtual void Reserved12() = 0;
  virtual void SetDanmuConfigChangeCallback(IPeltoDanmuConfigChangeCallback* sink) = 0;  // 13
  virtual void Reserved14() = 0;
  virtual void SetGeneralEventCallback(IPeltoGeneralEventCallback* sink) = 0;  // 15
  virtual void Reserved16() = 0;
  virtual void SetDanmuGeneralReportCallback(IPeltoDanmuGeneralReportCallback* sink) = 0;  // 17
  virtual void Reserved18() = 0;
  virtual void SetDanmuGeneralMsgCallback(IPeltoDanmuGeneralMsgCallback* sink) = 0;  // 19
};

// The SDK's export, by the name "GetPeltoCommandSdkMgr".
typedef IPeltoCommandSdkMgr* (*GetPeltoCommandSdkMgrFn)();
