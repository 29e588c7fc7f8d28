/*
 * Keeps the handle in a heap-allocated STARTUPINFOW that the object owns, so the pointer from
 * startup_info() is good only while the object lives.
 */
#include "platform/child_startup.h"

namespace pelto::platform {

struct ChildStartup::Storage {
  STARTUPINFOW info{};
};

ChildStartup::ChildStartup(HANDLE std_error) : storage_(new Storage) {
  storage_->info.cb = sizeof(STARTUPINFOW);
  if (std_error) {
    storage_->info.dwFlags = STARTF_USESTDHANDLES;
    storage_->info.hStdError = std_error;
    inherit_handles_ = TRUE;
  }
}

ChildStartup::~ChildStartup() { delete storage_; }

LPSTARTUPINFOW ChildStartup::startup_info() { return &storage_->info; }

}  // namespace pelto::platform
