// The Win32 functions that tests can make fail (fault_injection.h), wrapped on Windows so
// that the library's calls of the system functions pass the check first. Included by win32.h
// after the system headers; the POSIX layer checks inside its own functions instead.
#pragma once

#ifdef PELTO_FAULT_INJECTION

#include "platform/fault_injection.h"

namespace pelto::platform {

inline bool FailInjected(const char* function) {
  uint32_t code = 0;
  if (!TakeInjectedFault(function, &code)) return false;
  SetLastError(code);
  return true;
}

inline BOOL FaultCheckedCreatePipe(PHANDLE read_pipe, PHANDLE write_pipe,
                                   LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  if (FailInjected("CreatePipe")) return FALSE;
  return ::CreatePipe(read_pipe, write_pipe, attributes, size);
}

inline BOOL FaultCheckedCreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                                       LPSECURITY_ATTRIBUTES process_attributes,
                                       LPSECURITY_ATTRIBUTES thread_attributes,
                                       BOOL inherit_handles, DWORD creation_flags,
                                       LPVOID environment, LPCWSTR current_directory,
                                       LPSTARTUPINFOW startup_info,
                                       LPPROCESS_INFORMATION process_information) {
  if (FailInjected("CreateProcessW")) return FALSE;
  return ::CreateProcessW(application_name, command_line, process_attributes, thread_attributes,
                          inherit_handles, creation_flags, environment, current_directory,
                          startup_info, process_information);
}

inline HMODULE FaultCheckedLoadLibraryW(LPCWSTR file_name) {
  if (FailInjected("LoadLibraryW")) return nullptr;
  return ::LoadLibraryW(file_name);
}

}  // namespace pelto::platform

#define CreatePipe ::pelto::platform::FaultCheckedCreatePipe
#define CreateProcessW ::pelto::platform::FaultCheckedCreateProcessW
#define LoadLibraryW ::pelto::platform::FaultCheckedLoadLibraryW

#endif
