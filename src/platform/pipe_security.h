// Security of the channel's pipes. Their names are fixed and well known, so only processes of
// the same user on this machine may use them. On Windows the own pipe gets a descriptor that
// admits the current user and SYSTEM alone and refuses remote clients, and the peer's pipe is
// opened so that its server may identify, not impersonate, this process. Elsewhere the
// platform layer already keeps pipes to the user (private directory, peer credentials) and
// accepts the Windows flags for them.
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

}  // namespace pelto::platform
