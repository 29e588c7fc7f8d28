/*
 * Answers the Win32 process id query with getpid, which cannot fail.
 */
#include "platform/posix/win32_process_id.h"

#include <unistd.h>

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
