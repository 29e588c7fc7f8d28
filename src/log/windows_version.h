// The Windows version test of the child log file, and the path tidying its fallback needs.
// None of these keeps state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

// Turns a directory path into its normal form in place: the other separator becomes the
// platform's own (on Windows '/' becomes '\', on POSIX '\' becomes '/'), every run of
// separators becomes one (a leading pair too), and one separator ends the result, so an
// empty path becomes a lone separator.
void NormalizeDirectoryPath(std::wstring& path);

// Writes the running system's major and minor version and build number as far as they can
// be read: ntdll's RtlGetNtVersionNumbers (the build cut to its low 16 bits), else the major
// and minor version of the kernel file's version resource. What cannot be read keeps the
// value the caller put there.
void GetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build);

// The version kind of the running system, 0 to 12 (ClassifyWindowsVersion); 0 when ntdll or
// its RtlGetVersion is missing, as on POSIX. Computed anew on every call.
int32_t GetWindowsVersionKind();

// The classification behind GetWindowsVersionKind: 8 is NT 6.1 on a workstation (product
// type 1), the one kind the log file treats apart; 0 means no row matched.
int32_t ClassifyWindowsVersion(uint32_t platform_id, uint32_t major, uint32_t minor,
                               uint32_t build, uint8_t product_type);
