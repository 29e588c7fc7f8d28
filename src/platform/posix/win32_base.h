// Basic Win32 types, constants and the thread's last-error code for the POSIX build.
// Written from the documented behaviour of the Win32 API; only what the library uses.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;  // 32 bits, as on Windows, so narrowings show here too
typedef unsigned int UINT;
typedef int LONG;  // 32 bits, as on Windows
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef DWORD* LPDWORD;
typedef uintptr_t ULONG_PTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define WINAPI

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Win32 error codes the layer reports (GetLastError).
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_BAD_PIPE 230L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L

DWORD GetLastError();
void SetLastError(DWORD code);

// Waits and handles, shared by every kind of object of the layer (posix/handles.cpp).
#define INFINITE 0xFFFFFFFFUL
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0UL
#define WAIT_ABANDONED_0 0x80UL
#define WAIT_TIMEOUT 258UL
#define WAIT_FAILED 0xFFFFFFFFUL

// Closes any handle of the layer. A closed or unknown handle fails with ERROR_INVALID_HANDLE;
// pending I/O on a closed pipe completes with ERROR_OPERATION_ABORTED.
BOOL CloseHandle(HANDLE object);
// Waits for an event of the layer to be signalled, or a process (or its thread handle) to
// end; an auto-reset event is reset by the wait that takes it. milliseconds is a time-out or
// INFINITE.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Waits for one (wait_all FALSE: the lowest signalled index wins) or all of 1 to
// MAXIMUM_WAIT_OBJECTS events and processes. Pending overlapped I/O whose OVERLAPPED names one of the events
// makes progress inside the wait, so the wait returns as soon as that I/O completes.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

namespace pelto::platform {
// Maps an errno value to the Win32 error code the layer reports for it: the one table. An
// errno the table does not know gives ERROR_GEN_FAILURE: the system failed, not the caller.
DWORD Win32ErrorFromErrno(int err);
// Sets the thread's last error from errno and returns the mapped code.
DWORD SetLastErrorFromErrno(int err);
}  // namespace pelto::platform
