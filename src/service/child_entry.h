// The child entry's helpers, beside MutilProcessMain (declared in pelto/process_service.h).
#pragma once

#include <map>
#include <string>

class IProcessService;

// The options of a command line: each element split at its first '=' into key and value
// (an element without one is a key with an empty value); a later element wins.
std::map<std::wstring, std::wstring> ParseCommandLine(const wchar_t* command_line);

// Writes the text and its terminating NUL, which ends a message for the host's reader, to
// standard error in one write. Nothing without a text or without a standard error.
void WriteToStdErr(const std::string& text);

// printf formatting into a string; empty when the format cannot be applied.
std::string FormatString(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// Test seam: the service that MutilProcessMain runs; null restores IProcessService's own.
void SetEntryServiceForTesting(IProcessService* service);
