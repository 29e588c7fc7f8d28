// The system's socket headers come before the layer's, whose Winsock numbers then give way.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/fault_injection.h"
#include "platform/posix/win32_winsock.h"

namespace {

// Starts not yet balanced by a clean-up, process-wide as on Windows.
std::atomic<int> g_starts{0};

// The descriptors WSASocketW made. closesocket takes no other: the layer's pipes are sockets
// too, and closing one of those under its handle would break the handle's owner.
std::mutex g_sockets_mutex;
std::set<int>& Sockets() {
  static std::set<int>* sockets = new std::set<int>;
  return *sockets;
}

// Winsock's numbers, which the caller passes whatever this system's headers say.
constexpr int kWinsockInet = 2;
constexpr int kWinsockInet6 = 23;
constexpr int kWinsockStream = 1;
constexpr int kWinsockDgram = 2;
constexpr int kWinsockTcp = 6;
constexpr int kWinsockUdp = 17;

int WinsockErrorFromErrno(int err) {
  switch (err) {
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    default:
      return WSAEINVAL;
  }
}

SOCKET FailSocket(int code) {
  WSASetLastError(code);
  return INVALID_SOCKET;
}

void CopyText(char* target, size_t size, const char* text) {
  std::strncpy(target, text, size - 1);
  target[size - 1] = '\0';
}

}  // namespace

int WSAStartup(WORD version_requested, LPWSADATA data) {
  uint32_t injected = 0;
  if (pelto::platform::TakeInjectedFault("WSAStartup", &injected)) {
    return static_cast<int>(injected);
  }
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof(*data));
  const WORD highest = MAKEWORD(2, 2);
  data->wHighVersion = highest;
  if (LOBYTE(version_requested) < 1) {
    data->wVersion = highest;
    return WSAVERNOTSUPPORTED;
  }
  // Versions compare major first: the low byte is the major number.
  bool above = LOBYTE(version_requested) > 2 ||
               (LOBYTE(version_requested) == 2 && HIBYTE(version_requested) > 2);
  data->wVersion = above ? highest : version_requested;
  CopyText(data->szDescription, sizeof(data->szDescription), "BSD sockets");
  CopyText(data->szSystemStatus, sizeof(data->szSystemStatus), "Running");
  g_starts.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int starts = g_starts.load();
  while (starts > 0 && !g_starts.compare_exchange_weak(starts, starts - 1)) {
  }
  if (starts <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return SOCKET_ERROR;
  }
  return 0;
}

SOCKET WSASocketW(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group,
                  DWORD flags) {
  uint32_t injected = 0;
  if (pelto::platform::TakeInjectedFault("WSASocketW", &injected)) {
    return FailSocket(static_cast<int>(injected));
  }
  if (g_starts.load() <= 0) return FailSocket(WSANOTINITIALISED);
  if (info != nullptr || group != 0 ||
      (flags & ~static_cast<DWORD>(WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)) != 0) {
    return FailSocket(WSAEINVAL);
  }
  int native_family;
  switch (family) {
    case kWinsockInet:
      native_family = AF_INET;
      break;
    case kWinsockInet6:
      native_family = AF_INET6;
      break;
    default:
      return FailSocket(WSAEAFNOSUPPORT);
  }
  int native_type;
  switch (type) {
    case kWinsockStream:
      native_type = SOCK_STREAM;
      break;
    case kWinsockDgram:
      native_type = SOCK_DGRAM;
      break;
    default:
      return FailSocket(WSAESOCKTNOSUPPORT);
  }
  int native_protocol;
  switch (protocol) {
    case 0:
      native_protocol = 0;
      break;
    case kWinsockTcp:
      native_protocol = IPPROTO_TCP;
      break;
    case kWinsockUdp:
      native_protocol = IPPROTO_UDP;
      break;
    default:
      return FailSocket(WSAEPROTONOSUPPORT);
  }
  int fd = ::socket(native_family, native_type | SOCK_CLOEXEC, native_protocol);
  if (fd < 0) return FailSocket(WinsockErrorFromErrno(errno));
  std::lock_guard<std::mutex> lock(g_sockets_mutex);
  Sockets().insert(fd);
  return static_cast<SOCKET>(fd);
}

int closesocket(SOCKET socket) {
  {
    std::lock_guard<std::mutex> lock(g_sockets_mutex);
    if (socket > static_cast<SOCKET>(INT32_MAX) ||
        Sockets().erase(static_cast<int>(socket)) == 0) {
      WSASetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
  }
  // A close that reports an error has still released the descriptor on Linux.
  ::close(static_cast<int>(socket));
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int code) { SetLastError(static_cast<DWORD>(code)); }
