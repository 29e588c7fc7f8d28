// The stand-in SDK "PeltoCommand.dll" (libPeltoCommand.so on POSIX). It exports
// "GetPeltoCommandSdkMgr" with the slot layout the library expects, keeps the sinks it is
// given, and turns the host's command strings into calls on them, so that the end-to-end
// tests and the demo can drive every sink through real processes.
//
// A command (through HandleCommand2 or HandleCommand3) is words separated by one blank:
//
//   <sink>[*<times>][/<threads>][+<ms>][#][!][^] [<argument> ...]
//
//   sink      notify, update <u64> <i32> <i32>, click <text>, global <int>, config <text>,
//             event <int>, report <text>, msg <first> <text>, log <level> <text>
//   *times    calls per thread (default 1)
//   /threads  threads of the SDK's own that make the calls at once (default 1); each thread
//             ends when its calls are done
//   +ms       wait this long before the first call
//   #         time each call; when a thread's calls are done it calls the report sink with
//             "times:<median ns>,<p99 ns>" of its calls (for the benchmarks)
//   !         make the calls on the caller's thread, inside HandleCommand2/3, before it
//             returns (threads are then ignored)
//   ^         number the calls (update only): the first argument becomes the thread's number
//             (0, 1, ...) in the upper 32 bits and the call's (0, 1, ...) in the lower, so a
//             test can check that each thread's calls arrive whole and in order
//   text      bytes with "%XX" (two hex digits) standing for any byte, so "%00" is a NUL,
//             "%20" a blank and "%25" a percent sign; "msg"'s first text ends at its first NUL
//             as the sink's contract has it
//
//   echo ...  calls the report sink once, from a thread of its own, with "HandleCommand2:" or
//             "HandleCommand3:" followed by the whole command as it arrived (NUL bytes
//             included), so a test sees what reached the SDK
//
// Every command is logged through the log sink ("HandleCommand2: <n> bytes"); one that cannot
// be read is logged as "bad command" and ignored. A sink that was never registered is skipped.
// With the variable PELTO_STAND_IN_NULL_MANAGER set, the export returns null.
//
// For tests, "PeltoStandInRegistrations" tells which registration slots were called, in
// order, and with which sink.
#pragma once

#include <cstddef>

#include "pelto/pelto_command_sdk.h"

#ifdef _WIN32
#define PELTO_COMMAND_API extern "C" __declspec(dllexport)
#else
#define PELTO_COMMAND_API extern "C" __attribute__((visibility("default")))
#endif

PELTO_COMMAND_API IPeltoCommandSdkMgr* GetPeltoCommandSdkMgr();

// Copies up to `max` of the registrations made so far (slot number and sink pointer, oldest
// first) and returns how many there were.
PELTO_COMMAND_API size_t PeltoStandInRegistrations(int* slots, const void** sinks, size_t max);
typedef size_t (*PeltoStandInRegistrationsFn)(int* slots, const void** sinks, size_t max);
