// The one include for Windows services. On Windows it brings in the system headers; elsewhere
// it declares the project's own implementation of the subset the library calls (posix/).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
// Left out by WIN32_LEAN_AND_MEAN or not part of windows.h: CommandLineToArgvW, the process
// snapshot.
#include <shellapi.h>
#include <tlhelp32.h>
#include "platform/fault_injection_win32.h"
#else
#include "platform/posix/win32_base.h"
#include "platform/posix/win32_text.h"
#include "platform/posix/win32_pipes.h"
#include "platform/posix/win32_files.h"
#include "platform/posix/win32_processes.h"
#include "platform/posix/win32_modules.h"
#endif
