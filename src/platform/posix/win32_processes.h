// Processes, anonymous pipes, named mutexes, the process snapshot, the command line and the
// standard handles for the POSIX build, written from the documented behaviour of the Win32
// functions of the same names. Only what the library uses.
#pragma once

#include "platform/posix/win32_base.h"
#include "platform/posix/win32_pipes.h"

#define MAX_PATH 260

#define ERROR_NO_MORE_FILES 18L
#define ERROR_BAD_LENGTH 24L
#define ERROR_BAD_EXE_FORMAT 193L

// Exit code of a process that has not ended yet.
#define STILL_ACTIVE 259UL
// The one exit code of a process ended by a signal: a crash, whatever the signal was. It is
// the status of an access violation on Windows, so a crash logs the same negative number on
// both platforms.
#define STATUS_ACCESS_VIOLATION 0xC0000005UL

// ---- Processes -------------------------------------------------------------------------

#define STARTF_USESTDHANDLES 0x00000100UL
#define PROCESS_TERMINATE 0x0001UL
#define SYNCHRONIZE 0x00100000UL

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// Starts a program with posix_spawn; no shell is involved. Without an application name the
// program is the command line's first token, split by the rules of CommandLineToArgvW, which
// also give the child's argv; a program name without a '/' is looked for along PATH. With
// STARTF_USESTDHANDLES the three standard handles are wired: an anonymous pipe end or a
// standard handle that is inheritable (and bInheritHandles TRUE) becomes the child's
// descriptor, anything else (a null handle among them) becomes /dev/null. Without the flag
// the child shares this process's standard descriptors. Either way the child receives its
// standard descriptors and no other. Creation flags are not read; a current directory other
// than null fails with ERROR_NOT_SUPPORTED. A missing program gives ERROR_FILE_NOT_FOUND.
// The process and thread handles both wait for the process's end.
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                    DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                    LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information);

// Opens a running process of this user by id for PROCESS_TERMINATE and/or SYNCHRONIZE (other
// rights fail with ERROR_ACCESS_DENIED). The handle names that process even after its id is
// reused (a pidfd). A process that does not exist gives ERROR_INVALID_PARAMETER; one of
// another user ERROR_ACCESS_DENIED.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);

// Ends the process with SIGKILL and does not wait; a process that has ended already fails
// with ERROR_ACCESS_DENIED, as Windows documents it. The exit code shows on the handle that
// ended a process this process started; other handles see the crash status.
BOOL TerminateProcess(HANDLE process, UINT exit_code);

// STILL_ACTIVE while the process runs; then its exit status, or STATUS_ACCESS_VIOLATION for
// a process ended by a signal. Only for processes this process started.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

DWORD GetCurrentProcessId();

// ---- Anonymous pipes -------------------------------------------------------------------

#define HANDLE_FLAG_INHERIT 0x00000001UL

// A byte pipe; each end is inheritable when the attributes say so (bInheritHandle).
// Synchronous ReadFile and WriteFile only (an OVERLAPPED fails with ERROR_INVALID_PARAMETER).
// A read returns what is there, blocking until something is; once every holder of the
// write end (in any process) has closed it, reads fail with ERROR_BROKEN_PIPE. A write to a
// pipe whose read end has gone fails with ERROR_NO_DATA and raises no SIGPIPE. The size is
// advice only.
BOOL CreatePipe(HANDLE* read_pipe, HANDLE* write_pipe, LPSECURITY_ATTRIBUTES attributes,
                DWORD size);

// Sets or clears HANDLE_FLAG_INHERIT of an anonymous pipe end or a standard handle.
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);

// ---- Named mutexes ---------------------------------------------------------------------

// Named mutexes serve one purpose here: telling whether another holder of the name exists.
// A handle is returned either way; GetLastError gives ERROR_ALREADY_EXISTS when another handle
// of the name was open, in any process of the user, else ERROR_SUCCESS. The name stays taken
// exactly as long as some handle of it is open: it is free again once the last holder closes
// it or ends, however it ends. Names live in the private directory of the pipes (so
// PELTO_PIPE_DIR separates them too); a name holding '/' fails with ERROR_INVALID_NAME.
// Ownership is not modelled: initial_owner TRUE fails with ERROR_NOT_SUPPORTED, as does a
// null name, and the handle cannot be waited on.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);

// ---- Process snapshot ------------------------------------------------------------------

#define TH32CS_SNAPPROCESS 0x00000002UL

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
typedef PROCESSENTRY32W* LPPROCESSENTRY32W;

// TH32CS_SNAPPROCESS only (the process id is not read). Lists, in the order of /proc, the
// processes whose executable file can be read and that belong to the caller's pipe directory;
// szExeFile is the base name of that file. Named mutexes live in that directory, so a host
// that finds a mutex held by an earlier child of its own sees only processes that could hold
// it, and never ends the child of an isolated host beside it. A process belongs when the
// environment it was started with (/proc/<pid>/environ; a child inherits its host's) names
// the caller's pipe directory as the pipes find it: PELTO_PIPE_DIR, or when that is unset or
// empty the default directory of that environment and user. Names are compared as the
// directories they resolve to (device and inode, a relative one from the process's working
// directory), so any spelling of the same directory counts. The caller itself is listed by
// its current environment. A process whose environment cannot be read (another user's, one
// that has ended meanwhile) is left out. The caller's pipe directory is opened as for a pipe
// (made when missing); when that fails, so does the snapshot, with that code.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// dwSize must be sizeof(PROCESSENTRY32W) (else ERROR_BAD_LENGTH); the end of the list gives
// FALSE with ERROR_NO_MORE_FILES.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

// ---- Command line and standard handles -------------------------------------------------

typedef void* HLOCAL;

// Splits a command line as Windows does: blanks (space, tab) separate arguments; the first
// one, the program name, ends at the next blank or, when it begins with a quote, at the next
// quote, and takes backslashes and quotes as they stand; in the others 2n backslashes before a
// quote give n and the quote opens or closes a quoted part, 2n+1 give n and a literal quote,
// backslashes before anything else stay, and a doubled quote inside a quoted part is one
// literal quote that also ends the part. Leading blanks give an empty program name; an empty line gives the running
// executable's path. One block, released with LocalFree.
LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count);
// Releases a block of CommandLineToArgvW; returns null.
HLOCAL LocalFree(HLOCAL memory);

// This process's arguments joined into one line that CommandLineToArgvW splits back into them.
LPWSTR GetCommandLineW();

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// A handle for descriptor 0, 1 or 2, served by synchronous ReadFile and WriteFile (writes
// raise no SIGPIPE). The same handle each time; closing it leaves the descriptor open. After
// SetStdHandle, the handle set there, as it was given.
HANDLE GetStdHandle(DWORD which);
// Makes GetStdHandle give `handle` (any value, null included) for `which`; the descriptor
// itself stays as it is, so a started child gets only the handles its STARTUPINFOW names.
BOOL SetStdHandle(DWORD which, HANDLE handle);
