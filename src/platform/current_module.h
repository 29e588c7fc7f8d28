// The module whose code is running here: the DLL, shared library or executable that the
// platform layer is linked into, as GetModuleFileNameW and GetModuleHandleW name modules.
// Windows and the POSIX layer find it by the address of this very function.
#pragma once

#include "platform/win32.h"

namespace pelto::platform {

// Null when the module cannot be found, with the thread's last error set.
HMODULE CurrentModule();

}  // namespace pelto::platform
