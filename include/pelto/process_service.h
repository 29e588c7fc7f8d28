// The child's side of the library: the service that hosts the SDK and serves the host, and the
// entry a child executable calls. A child compiles against this header and links the shared
// library.
#pragma once

#include "pelto/export.h"
#include "pelto/pelto_types.h"

// The child side: one service per process, which loads the SDK, registers itself as the SDK's
// eight callback sinks and connects to the host. Each SDK callback but its log lines goes to
// the host as a request, on the SDK's own calling thread, which waits for the host's answer
// (at most one second). The host's commands reach the SDK's HandleCommand2 and
// HandleCommand3 one at a time, on one thread of the library.
class PELTO_API IProcessService {
 public:
  // The one service of the process, built on the first call and never destroyed: the
  // channel's and the SDK's threads may call into it until the process ends.
  static IProcessService& GetInstance();

  IProcessService();
  IProcessService(const IProcessService& other);
  IProcessService& operator=(const IProcessService& other);
  virtual ~IProcessService();

  // Loads the SDK "PeltoCommand.dll" (libPeltoCommand.so on Linux), looked for beside the
  // executable first, connects to the host and serves it on the calling thread until the
  // connection fails: 1 then, or the non-zero status of a connection that could not be set up.
  // Never 0. Without the SDK it serves the host all the same, and commands go nowhere.
  virtual int Run() = 0;
};

// The child entry, for a child executable's main thread: starts Winsock, opens the log file
// in the directory that "-log_dir=" names (none without it), runs the service and returns the
// exit status (0, or a ProcessErrorCode). Blocks for the child side's life, which ends when the
// host closes its end of the connection. `command_line` is the whole command line as the host
// wrote it, the program's path first; it is read only during the call's start.
// Exported under exactly this name, so that GetProcAddress finds it.
extern "C" PELTO_API int MutilProcessMain(const wchar_t* command_line);
