// Winsock for the POSIX build, over BSD sockets, written from the documented behaviour of the
// Win32 functions of the same names. Only the start-up, socket creation and clean-up the
// child entry performs: no I/O, no name resolution.
#pragma once

#include "platform/posix/win32_base.h"

typedef uintptr_t SOCKET;
typedef unsigned int GROUP;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

#define MAKEWORD(low, high) \
  (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#define LOBYTE(w) (static_cast<BYTE>((w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>(((w) >> 8) & 0xff))

// Winsock's numbers, which Linux shares for these; the system's own definitions win where a
// file of the layer includes them first.
#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
#define AF_INET6 23
#endif
#ifndef SOCK_STREAM
#define SOCK_STREAM 1
#endif
#ifndef SOCK_DGRAM
#define SOCK_DGRAM 2
#endif
#ifndef IPPROTO_TCP
#define IPPROTO_TCP 6
#endif
#ifndef IPPROTO_UDP
#define IPPROTO_UDP 17
#endif
#define WSA_FLAG_OVERLAPPED 0x01
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80

// Winsock's own error codes (WSAGetLastError, and WSAStartup's result).
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAENOTSOCK 10038
#define WSAEPROTOTYPE 10041
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEAFNOSUPPORT 10047
#define WSAENOBUFS 10055
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

// The 64-bit layout: the two counts and the vendor pointer come before the texts.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

struct WSAPROTOCOL_INFOW;
typedef WSAPROTOCOL_INFOW* LPWSAPROTOCOL_INFOW;

// Counts one more start and fills `data`; version 2.2 is the highest there is, a request
// for more gets 2.2 and one below 1.0 fails with WSAVERNOTSUPPORTED. Returns 0 or the error
// (the last error is not set). A null `data` gives WSAEFAULT.
int WSAStartup(WORD version_requested, LPWSADATA data);
// Balances one start; without one it fails (SOCKET_ERROR, WSANOTINITIALISED).
int WSACleanup();
// A socket of the family, type and protocol given (close-on-exec, like every descriptor of
// the layer). Protocol information and groups are not supported (WSAEINVAL); of the flags
// WSA_FLAG_OVERLAPPED and WSA_FLAG_NO_HANDLE_INHERIT are accepted, and both change nothing
// here. Before a start it fails with WSANOTINITIALISED.
SOCKET WSASocketW(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group,
                  DWORD flags);
// Closes a socket of WSASocketW; anything else gives WSAENOTSOCK.
int closesocket(SOCKET socket);
// The calling thread's last Winsock error, which is its last error as on Windows.
int WSAGetLastError();
void WSASetLastError(int code);
