// Modules for the POSIX build, on dlopen, dlsym and the dynamic loader's link map, written
// from the documented behaviour of the Win32 functions of the same names.
//
// A file name "X.dll" (the extension without regard to case) stands for "libX.so" in the
// same directory; other names are used as they are. A name without a '/' is looked for in
// the directory of the running executable first, then by the dynamic loader's own search.
#pragma once

#include "platform/posix/win32_base.h"

struct HINSTANCE__;
typedef HINSTANCE__* HMODULE;
typedef HMODULE HINSTANCE;
typedef intptr_t (*FARPROC)();

// Loads a library, or takes one more reference on a loaded one. A file that is not there
// gives ERROR_MOD_NOT_FOUND; one that cannot be loaded ERROR_BAD_EXE_FORMAT.
HMODULE LoadLibraryW(LPCWSTR file_name);
// A loaded library of that name without taking a reference (null: the executable). A library
// that is not loaded gives ERROR_MOD_NOT_FOUND; so does "ntdll.dll", which exists only on
// Windows.
HMODULE GetModuleHandleW(LPCWSTR module_name);
// ERROR_PROC_NOT_FOUND when the library exports no such symbol.
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL FreeLibrary(HMODULE module);
// The full path of a loaded library (null: the executable), NUL-terminated. A path longer than
// the buffer is cut to size - 1 characters and gives the size with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size);
