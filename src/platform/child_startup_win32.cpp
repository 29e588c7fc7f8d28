/*
 * Builds a one-entry handle list for the child's standard error. The constructor sets the extended
 * size, the handle, the inherit flag and the creation flag together, only once the list is
 * complete. An earlier return leaves cb at the plain STARTUPINFOW size and both flags zero, so the
 * caller still gets a consistent start without the pipe.
 */
#include "platform/child_startup.h"

#include <vector>

namespace pelto::platform {

struct ChildStartup::Storage {
  STARTUPINFOEXW info{};
  std::vector<char> attribute_buffer;
  bool attributes_initialised = false;
  HANDLE inherited = nullptr;  // the list points here, so it lives as long as the list
};

ChildStartup::ChildStartup(HANDLE std_error) : storage_(new Storage) {
  storage_->info.StartupInfo.cb = sizeof(STARTUPINFOW);
  if (!std_error) return;
  SIZE_T size = 0;
  // This sizing call reports failure by design; only the size it writes matters.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return;
  storage_->attribute_buffer.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_->attribute_buffer.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  // Set before the update, so that the destructor also deletes a list whose update failed.
  storage_->attributes_initialised = true;
  storage_->inherited = std_error;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 &storage_->inherited, sizeof(HANDLE), nullptr, nullptr)) {
    return;
  }
  storage_->info.lpAttributeList = list;
  storage_->info.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  storage_->info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  storage_->info.StartupInfo.hStdError = std_error;
  inherit_handles_ = TRUE;
  creation_flags_ = EXTENDED_STARTUPINFO_PRESENT;
}

ChildStartup::~ChildStartup() {
  if (storage_->attributes_initialised) {
    DeleteProcThreadAttributeList(
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_->attribute_buffer.data()));
  }
  delete storage_;
}

LPSTARTUPINFOW ChildStartup::startup_info() { return &storage_->info.StartupInfo; }

}  // namespace pelto::platform
