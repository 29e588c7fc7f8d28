// Descriptor-backed byte streams: the ends of anonymous pipes and the standard handles.
// Internal to src/platform/posix/.
#pragma once

#include <memory>

#include "platform/posix/win32_processes.h"

namespace pelto::platform {

// Whether the handle names a stream, so that ReadFile and WriteFile hand it here.
bool IsStreamHandle(HANDLE handle);
BOOL ReadStream(HANDLE handle, void* buffer, DWORD size, DWORD* bytes_read,
                OVERLAPPED* overlapped);
BOOL WriteStream(HANDLE handle, const void* buffer, DWORD size, DWORD* bytes_written,
                 OVERLAPPED* overlapped);

// The descriptor a child started with inherit_handles gets for this standard handle: the
// stream's own when it is an inheritable stream, else -1 (the child then gets /dev/null).
// keep_alive holds the stream, so the descriptor stays open until the child is started.
int StreamFdForChild(HANDLE handle, bool inherit_handles, std::shared_ptr<void>* keep_alive);

}  // namespace pelto::platform
