// Files, directories, the local time and version resources for the POSIX build, written from
// the documented behaviour of the Win32 functions of the same names. Only what the library
// uses. Paths are wide text converted to UTF-8; '/' is the separator, and a backslash is an
// ordinary character of a name.
#pragma once

#include "platform/posix/win32_base.h"
#include "platform/posix/win32_pipes.h"

#define MAX_PATH 260

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;  // 1 to 12
  WORD wDayOfWeek;  // 0 is Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

// The local wall-clock time, milliseconds included, in the time zone the C library reads
// (TZ, else the system's).
void GetLocalTime(LPSYSTEMTIME time);

// 100-nanosecond intervals since 1601-01-01 UTC, split into halves.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

#define FILE_ATTRIBUTE_READONLY 0x00000001UL
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010UL
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFUL

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;  // the last status change: Linux keeps no creation time here
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

// Creates one directory (mode 0777 less the umask); its parent must exist. The security
// attributes are not read. An existing file or directory gives ERROR_ALREADY_EXISTS, a
// missing parent ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);

// The attributes of a file or directory, symbolic links followed: FILE_ATTRIBUTE_DIRECTORY,
// else FILE_ATTRIBUTE_NORMAL, with FILE_ATTRIBUTE_READONLY added when the owner may not
// write. A trailing '/' is accepted for a directory. Failure: INVALID_FILE_ATTRIBUTES with
// ERROR_FILE_NOT_FOUND when the last name is missing, ERROR_PATH_NOT_FOUND when a directory
// on the way is.
DWORD GetFileAttributesW(LPCWSTR path);

// The same with the size and the times. Only GetFileExInfoStandard; a directory's size is 0.
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);

// Removes a file, also one that is still open (POSIX unlinks the name; Windows refuses a
// file opened without delete sharing). A directory gives ERROR_ACCESS_DENIED.
BOOL DeleteFileW(LPCWSTR path);

// There is no Windows system directory here: fails with ERROR_NOT_SUPPORTED and leaves the
// buffer as it was.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

// The root block of a version resource.
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

// No file here carries a Windows version resource. GetFileVersionInfoSizeW sets *handle to 0
// and returns 0: ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) for a missing file,
// ERROR_RESOURCE_TYPE_NOT_FOUND for any other. GetFileVersionInfoW fails the same way;
// VerQueryValueW finds no block, sets *length to 0 and returns FALSE.
DWORD GetFileVersionInfoSizeW(LPCWSTR file, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR file, DWORD handle, DWORD size, LPVOID data);
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length);
