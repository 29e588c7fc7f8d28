// The child's side of the library: the service that hosts the SDK and serves the host, and the
// entry a child executable calls. A child compiles against this header and links the shared
// library.
#pragma once

#include "pelto/export.h"
#include "pelto/pelto_types.h"

class PELTO_API IProcessService {
 public:
  // The one service of the process, built on the first call.
  static IProcessService& GetInstance();

  IProcessService();
  IProcessService(const IProcessService& other);
  IProcessService& operator=(const IProcessService& other);
  virtual ~IProcessService();

  // Loads the SDK, connects to the host and serves it until the connection fails: 1 then, or
  // the non-zero status of a connection that could not be set up. Never 0.
  virtual int Run() = 0;
};

// The child entry: starts Winsock, opens the log file that "-log_dir=" names, runs the service
// and returns the exit status (0, or a ProcessErrorCode). Blocks for the child side's life.
// Exported under exactly this name, so that GetProcAddress finds it.
extern "C" PELTO_API int MutilProcessMain(const wchar_t* command_line);
