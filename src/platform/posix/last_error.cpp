/*
 * Keeps the Win32 last-error code and translates errno values into such codes. Callers pass errno
 * in as an argument, so they can save it before other calls overwrite it.
 */
#include "platform/posix/win32_base.h"

#include <cerrno>

namespace {
// One value per thread, as in Win32: a failure on one thread never changes what another reads.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

namespace pelto::platform {

DWORD Win32ErrorFromErrno(int err) {
  struct Row {
    int err;
    DWORD code;
  };
  static const Row kTable[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {EPIPE, ERROR_BROKEN_PIPE},
      {ECONNRESET, ERROR_BROKEN_PIPE},
      {ECONNREFUSED, ERROR_FILE_NOT_FOUND},
      {ECONNABORTED, ERROR_BROKEN_PIPE},
      {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
      {ENOTSOCK, ERROR_INVALID_HANDLE},
      {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
      {ENOSPC, ERROR_DISK_FULL},
      {EROFS, ERROR_WRITE_PROTECT},
      {EISDIR, ERROR_ACCESS_DENIED},
      {ELOOP, ERROR_ACCESS_DENIED},
      {EADDRINUSE, ERROR_ALREADY_EXISTS},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
      {ENOTSUP, ERROR_NOT_SUPPORTED},
      {ECANCELED, ERROR_OPERATION_ABORTED},
      {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
  };
  // The first matching row wins. Several errno values share a code, for example EMFILE and ENFILE,
  // so the original errno cannot be recovered from the result.
  for (const Row& row : kTable) {
    if (row.err == err) return row.code;
  }
  // Not ERROR_INVALID_PARAMETER: that would send whoever reads the code looking for a fault
  // in the arguments.
  return ERROR_GEN_FAILURE;
}

// Returns the code as well, for callers that need to both record and use it.
DWORD SetLastErrorFromErrno(int err) {
  DWORD code = Win32ErrorFromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace pelto::platform
