// The command-line rules shared by CommandLineToArgvW and CreateProcessW, and the quoting
// that GetCommandLineW needs to join arguments back. Internal to src/platform/posix/.
#pragma once

#include <string>
#include <vector>

namespace pelto::platform {

// The arguments of a non-empty command line by the rules of CommandLineToArgvW.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line);

// The running executable's full path, empty when it cannot be read.
std::string ExecutablePath();

// UTF-8 and wide text, for paths and arguments; ill-formed input becomes U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace pelto::platform
