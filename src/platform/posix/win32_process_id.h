// The calling process's id for the POSIX build.
#pragma once

#include "platform/posix/win32_base.h"

// The process id (getpid), as the system numbers processes.
DWORD GetCurrentProcessId();
