// The POSIX layer keeps pipes to the user by itself (private directory, peer credentials), so
// the own pipe needs no descriptor and a connected peer is known to be the user's.
#include "platform/pipe_security.h"

#include "platform/fault_injection.h"

namespace pelto::platform {

OwnPipeSecurity::OwnPipeSecurity() = default;
OwnPipeSecurity::~OwnPipeSecurity() = default;

LPSECURITY_ATTRIBUTES OwnPipeSecurity::attributes() { return nullptr; }

DWORD CheckPeerIsCurrentUser(HANDLE, PeerEnd) {
  uint32_t injected = 0;
  if (TakeInjectedFault("CheckPeerIsCurrentUser", &injected)) return injected;
  return 0;
}

}  // namespace pelto::platform
