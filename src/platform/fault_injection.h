// Test-only failures of named platform functions, so that the failure paths of the code
// above the layer run in tests. Built only with PELTO_FAULT_INJECTION, which release builds
// leave out; without it nothing can be injected and no call pays for a check.
#pragma once

#include <cstdint>

namespace pelto::platform {

#ifdef PELTO_FAULT_INJECTION
// Makes the next call of `function` ("CreatePipe", "CreateProcessW", "LoadLibraryW",
// "CheckPeerIsCurrentUser") in this process fail with `code` as its last error, on whichever thread it comes.
void InjectFault(const char* function, uint32_t code);
// Takes the fault injected for `function`, if any: true once, with its code.
bool TakeInjectedFault(const char* function, uint32_t* code);
#else
inline bool TakeInjectedFault(const char*, uint32_t*) { return false; }
#endif

}  // namespace pelto::platform
