// Security of the channel's pipes. Their names are fixed and well known, so only processes of
// the same user on this machine may use them. On Windows the own pipe gets a descriptor that
// admits the current user and SYSTEM alone and refuses remote clients, the peer's pipe is
// opened so that its server may identify, not impersonate, this process, and each end checks
// the user of the process at the other end. Elsewhere the platform layer already keeps pipes
// to the user (private directory, peer credentials) and accepts the Windows flags for them.
#pragma once

#include "platform/win32.h"

namespace pelto::platform {

// Attributes for CreateNamedPipeA of a pipe this process creates and reads. Lives until the
// call returns; the pipe keeps its own copy of the descriptor.
class OwnPipeSecurity {
 public:
  OwnPipeSecurity();
  ~OwnPipeSecurity();

  OwnPipeSecurity(const OwnPipeSecurity&) = delete;
  OwnPipeSecurity& operator=(const OwnPipeSecurity&) = delete;

  // Null where the platform layer restricts the pipe by itself.
  LPSECURITY_ATTRIBUTES attributes();
  // 0, or the Win32 error code that kept the descriptor from being built; the pipe must not
  // be created without it then.
  DWORD error() const { return error_; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
  void* descriptor_ = nullptr;
  DWORD error_ = 0;
};

// Which end of a pipe the peer holds, as seen from the handle given to CheckPeerIsCurrentUser.
enum class PeerEnd {
  kClient,  // the handle is this process's own server end, and the peer opened it
  kServer,  // the handle is this process's client end of the pipe the peer created
};

// 0 when the process at the other end of a connected pipe runs as the current user, else a
// Win32 code: ERROR_ACCESS_DENIED for another user's process, ERROR_BROKEN_PIPE when that
// process has ended, or why its user could not be learnt. The names are fixed and carry no
// first-instance flag, so another account on the machine may have created the peer's pipe
// first; a caller treats any code but 0 as a failed connect. On Windows the peer process is
// the one whose id the pipe records for that end; it must still run (else the end may have
// been handed to a process nobody checked), and its token's user is compared with this
// process's. The pipe records only the id: had that process ended and its id gone to a new
// process of this user, the new one is what is checked. On POSIX the layer checked the peer's
// credentials when it connected, and this gives 0.
DWORD CheckPeerIsCurrentUser(HANDLE pipe, PeerEnd end);

}  // namespace pelto::platform
