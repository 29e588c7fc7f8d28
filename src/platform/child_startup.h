// Start-up information for a child whose standard error is one pipe end of the host, handed
// to that child alone. On Windows an inheritable handle goes to every child started with
// bInheritHandles TRUE, so a child started meanwhile by anyone in the host would keep the
// pipe open; the handle list of the extended start-up information limits inheritance to the
// one end. The POSIX layer hands a child its standard descriptors and nothing else anyway.
#pragma once

#include "platform/win32.h"

namespace pelto::platform {

class ChildStartup {
 public:
  // std_error: an inheritable handle for the child's standard error, or null for the
  // platform's default standard handles.
  explicit ChildStartup(HANDLE std_error);
  ~ChildStartup();

  ChildStartup(const ChildStartup&) = delete;
  ChildStartup& operator=(const ChildStartup&) = delete;

  // For CreateProcessW. Where the handle list cannot be built, the child inherits nothing
  // and gets the default standard handles, which is the start without a pipe.
  LPSTARTUPINFOW startup_info();
  BOOL inherit_handles() const { return inherit_handles_; }
  DWORD creation_flags() const { return creation_flags_; }

 private:
  struct Storage;
  Storage* storage_;
  BOOL inherit_handles_ = FALSE;
  DWORD creation_flags_ = 0;
};

}  // namespace pelto::platform
