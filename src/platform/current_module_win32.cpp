/*
 * Looks the module up by this function's address without adding a reference, so callers must not
 * free it.
 */
#include "platform/current_module.h"

namespace pelto::platform {

HMODULE CurrentModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&CurrentModule), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace pelto::platform
