// The host side's process manager: it builds the child's command line, starts the child as a
// process of its own (ending one left from before) or runs the child side on a thread of the
// host, and reads back what the child writes to its standard error.
#pragma once

#include <string>

#include "pelto/pelto_types.h"

class ProcessManager {
 public:
  // The child command line for exe_path (primary) or backup_exe_path: the quoted path, then
  // each option in its fixed order as a blank and a quoted "-option=value". Values go in
  // unescaped; a null string field counts as empty.
  std::wstring BuildCommandLine(bool primary, const ProcessRunParams& params);

  // Ends the first process named "Quillion.exe" when the named mutex of a running child
  // exists, then starts the command line's executable with its standard error piped to a
  // detached reader thread, which logs the child's exit code and its last output when it
  // ends. 0, or CreateProcessFailed. The host does not wait for the child.
  int CreateNormalProcess(const std::wstring& command_line);

  // Runs the child entry of "PeltoMultiProcess.dll" from this library's directory with the
  // command line "test" on a detached thread. 0, LoadLibraryFailed, GetProcAddressFailed, or
  // ServiceRunFailed when the thread cannot be started.
  int CreateFakeProcess();
};

// The UTF-8 form of the text up to its first NUL, without a terminator; empty when the text
// is empty or cannot be converted.
std::string ConvertWideToUtf8(const std::wstring& text);
