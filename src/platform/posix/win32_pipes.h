// Named message pipes, events and overlapped I/O for the POSIX build, written from the
// documented behaviour of the Win32 functions of the same names. Only what the library uses.
//
// A pipe "\\.\Pipe\NAME" (prefix and name without regard to case) is a set of Unix-domain
// sockets in a private directory of the user: PELTO_PIPE_DIR when set, else
// $XDG_RUNTIME_DIR/pelto-pipes, else /tmp/pelto-pipes-<uid>. The directory is made with mode
// 0700 and refused with ERROR_ACCESS_DENIED when it is a symbolic link, not a directory, not
// owned by the user, or open to group or others. Peers of another user are refused.
#pragma once

#include "platform/posix/win32_base.h"

typedef void* PVOID;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Internal holds the status of the operation (STATUS_PENDING while it runs), InternalHigh the
// number of bytes transferred; both are written by the layer when the operation completes.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

#define STATUS_PENDING 0x00000103UL

// Access rights and CreateFileA arguments.
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define CREATE_NEW 1UL
#define CREATE_ALWAYS 2UL
#define OPEN_EXISTING 3UL
#define OPEN_ALWAYS 4UL
#define TRUNCATE_EXISTING 5UL
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL
#define FILE_FLAG_WRITE_THROUGH 0x80000000UL
#define FILE_FLAG_OVERLAPPED 0x40000000UL
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000UL
#define SECURITY_ANONYMOUS 0x00000000UL
#define SECURITY_IDENTIFICATION 0x00010000UL
#define SECURITY_IMPERSONATION 0x00020000UL
#define SECURITY_DELEGATION 0x00030000UL
#define SECURITY_CONTEXT_TRACKING 0x00040000UL
#define SECURITY_EFFECTIVE_ONLY 0x00080000UL
#define SECURITY_SQOS_PRESENT 0x00100000UL

// CreateNamedPipeA open and pipe modes.
#define PIPE_ACCESS_INBOUND 0x00000001UL
#define PIPE_ACCESS_OUTBOUND 0x00000002UL
#define PIPE_ACCESS_DUPLEX 0x00000003UL
#define PIPE_TYPE_BYTE 0x00000000UL
#define PIPE_TYPE_MESSAGE 0x00000004UL
#define PIPE_READMODE_BYTE 0x00000000UL
#define PIPE_READMODE_MESSAGE 0x00000002UL
#define PIPE_WAIT 0x00000000UL
#define PIPE_NOWAIT 0x00000001UL
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000UL
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008UL
#define PIPE_UNLIMITED_INSTANCES 255UL

// Creates one instance of a message pipe. Supported: PIPE_ACCESS_INBOUND, _OUTBOUND or _DUPLEX,
// optionally with FILE_FLAG_OVERLAPPED and FILE_FLAG_FIRST_PIPE_INSTANCE; pipe mode
// PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE with PIPE_WAIT (byte pipes and PIPE_NOWAIT fail with
// ERROR_NOT_SUPPORTED); 1 to PIPE_UNLIMITED_INSTANCES instances, counted across processes.
// With FILE_FLAG_FIRST_PIPE_INSTANCE it fails with ERROR_ACCESS_DENIED while any other
// instance of the name lives, in this process or another; of several processes making the
// first instance at once, one gets it. An instance no longer counts once its server has
// closed it or ended, also while a client still holds its end of it (Windows keeps the name
// until that end is closed too). Later instances without the flag may join a first one.
// Buffer sizes and the time-out are advice only; the security descriptor is not read, since
// the private directory and the peer check already keep other users out.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_timeout,
                        LPSECURITY_ATTRIBUTES security);

// Waits for a client on a server instance. Without an OVERLAPPED it blocks; with one on an
// overlapped instance it returns FALSE with ERROR_IO_PENDING and completes through the event.
// A client that came before the call gives FALSE with ERROR_PIPE_CONNECTED: connected.
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Opens the client end of a pipe: only "\\.\Pipe\..." names with OPEN_EXISTING (other paths fail
// with ERROR_NOT_SUPPORTED). GENERIC_READ and/or GENERIC_WRITE; FILE_FLAG_OVERLAPPED makes
// the handle overlapped; the SECURITY_* quality-of-service flags are accepted. Lands on a free
// instance; ERROR_PIPE_BUSY when every instance is taken, ERROR_FILE_NOT_FOUND when there is none.
// Never waits long for a server: an instance that takes no connection within half a second
// (its backlog is full) counts as taken.
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// Reads at most one message. A message longer than the buffer gives its first part and
// ERROR_MORE_DATA, the rest on the following reads. A peer that has gone gives ERROR_BROKEN_PIPE.
// With an OVERLAPPED on an overlapped handle: TRUE (or FALSE with ERROR_MORE_DATA) when a
// message was there, else FALSE with ERROR_IO_PENDING; the caller's buffer receives only bytes
// of the message, and only while the read is pending (CancelIo ends that).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);

// Writes one message of up to 2^31 - 1 bytes; the writes of a handle go out in the order they
// were made. Without an OVERLAPPED, or on a handle opened without FILE_FLAG_OVERLAPPED, it
// blocks until the message is handed to the pipe. With an OVERLAPPED on an overlapped handle:
// TRUE when the pipe took the message at once, else FALSE with ERROR_IO_PENDING, and the
// buffer must stay as it is until the write completes or CancelIo ends it (a write cancelled
// part-way ends the handle's sending side, so the peer never reads a message cut short). A
// peer that has gone gives ERROR_BROKEN_PIPE; no SIGPIPE is raised.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);

// The outcome of an overlapped operation. With wait TRUE it waits on the OVERLAPPED's event;
// an operation still pending afterwards (the event was set by someone else), or with wait FALSE,
// gives ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait);

// Cancels every pending operation on the handle (of any thread, unlike Win32, which cancels
// the calling thread's only): each completes with ERROR_OPERATION_ABORTED, its event is set,
// and its buffer is not touched any more. Bytes a cancelled read had taken stay in the pipe.
BOOL CancelIo(HANDLE file);

// Unnamed manual- or auto-reset events (a name fails with ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
