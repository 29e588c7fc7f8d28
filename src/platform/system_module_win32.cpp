/*
 * Wraps a Windows module handle together with whether this object must free it.
 */
#include "platform/system_module.h"

#include "platform/win32.h"

namespace pelto::platform {

SystemModule SystemModule::Load(const wchar_t* name) {
  return SystemModule(LoadLibraryW(name), true);
}

SystemModule SystemModule::Find(const wchar_t* name) {
  // GetModuleHandleW takes no reference, so the destructor must not release one.
  return SystemModule(GetModuleHandleW(name), false);
}

SystemModule::SystemModule(SystemModule&& other) noexcept
    : module_(other.module_), owned_(other.owned_) {
  // Leaves the moved-from destructor nothing to free.
  other.module_ = nullptr;
}

SystemModule::~SystemModule() {
  if (module_ != nullptr && owned_) FreeLibrary(static_cast<HMODULE>(module_));
}

ModuleFunction SystemModule::Export(const char* name) const {
  if (module_ == nullptr) return nullptr;
  return reinterpret_cast<ModuleFunction>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

}  // namespace pelto::platform
