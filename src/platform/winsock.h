// Winsock as the child entry uses it: start, one probe socket, clean-up. Included only where
// those calls are made: on POSIX its names would meet the system's socket headers, which
// Boost.Asio brings into other files. On Windows, with fault injection built in, the start and the socket
// call pass the test's check first; Boost.Asio's own start in its static initialiser must
// not (it would take the fault meant for the entry), so the wrapping stays out of win32.h.
// The POSIX layer checks inside its own functions.
#pragma once

#include "platform/win32.h"

#ifndef _WIN32
#include "platform/posix/win32_winsock.h"
#endif

#if defined(_WIN32) && defined(PELTO_FAULT_INJECTION)
#include "platform/fault_injection.h"

inline int PeltoFaultCheckedWSAStartup(WORD version, LPWSADATA data) {
  uint32_t code = 0;
  if (pelto::platform::TakeInjectedFault("WSAStartup", &code)) return static_cast<int>(code);
  return ::WSAStartup(version, data);
}

inline SOCKET PeltoFaultCheckedWSASocketW(int family, int type, int protocol,
                                          LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags) {
  uint32_t code = 0;
  if (pelto::platform::TakeInjectedFault("WSASocketW", &code)) {
    ::WSASetLastError(static_cast<int>(code));
    return INVALID_SOCKET;
  }
  return ::WSASocketW(family, type, protocol, info, group, flags);
}

#define WSAStartup PeltoFaultCheckedWSAStartup
#define WSASocketW PeltoFaultCheckedWSASocketW
#endif
