// Test-only failures of named platform functions, so that the failure paths of the code
// above the layer run in tests. Built only with PELTO_FAULT_INJECTION, which release builds
// leave out; without it nothing can be injected and no call pays for a check.
#pragma once

#include <cstdint>

namespace pelto::platform {

#ifdef PELTO_FAULT_INJECTION
// Makes the next call of `function` ("CreatePipe", "CreateProcessW", "LoadLibraryW",
// "WSAStartup", "WSASocketW", "CheckPeerIsCurrentUser") in this process fail with `code` as its
// last error (WSAStartup: its result), on whichever thread it comes.
void InjectFault(const char* function, uint32_t code);
// The variable that carries faults into a started child: "Function=code", several separated
// by ','. Each value the variable takes arms its faults once, at the next check. The child's
// own platform calls are what a test of a real child process cannot reach otherwise.
constexpr char kFaultsVariable[] = "PELTO_INJECT_FAULTS";
// Takes the fault injected for `function`, if any: true once, with its code.
bool TakeInjectedFault(const char* function, uint32_t* code);
#else
inline bool TakeInjectedFault(const char*, uint32_t*) { return false; }
#endif

}  // namespace pelto::platform
