/*
 * Stands in for module loading where it has no counterpart: both lookups return an empty, unowned
 * module and, like Export, set ERROR_MOD_NOT_FOUND.
 */
#include "platform/system_module.h"

#include "platform/win32.h"

namespace pelto::platform {

SystemModule SystemModule::Load(const wchar_t*) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return SystemModule(nullptr, false);
}

SystemModule SystemModule::Find(const wchar_t*) {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return SystemModule(nullptr, false);
}

SystemModule::SystemModule(SystemModule&& other) noexcept
    : module_(other.module_), owned_(other.owned_) {
  other.module_ = nullptr;
}

// Load and Find give out only null handles, leaving nothing to free.
SystemModule::~SystemModule() = default;

ModuleFunction SystemModule::Export(const char*) const {
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

}  // namespace pelto::platform
