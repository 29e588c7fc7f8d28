// Splits arbitrary command lines as the child does: CommandLineToArgvW, then ParseCommandLine's
// options. Each pair of input bytes is one character, so quotes, backslashes, blanks and
// characters outside ASCII (lone surrogates too) all come up.

#include "platform/win32.h"
#include "service/child_entry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring line;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (c != 0) line.push_back(c);
  }
  int count = -1;
  LPWSTR* arguments = CommandLineToArgvW(line.c_str(), &count);
  if (arguments != nullptr) {
    if (count < 0) std::abort();
    size_t characters = 0;
    for (int i = 0; i < count; ++i) {
      if (arguments[i] == nullptr) std::abort();
      characters += std::wstring(arguments[i]).size();
    }
    // An empty line gives the program's own path, which none of the input holds.
    if (!line.empty() && characters > line.size()) std::abort();
    LocalFree(arguments);
  }
  const auto options = ParseCommandLine(line.c_str());
  for (const auto& option : options) {
    if (!line.empty() && option.first.size() + option.second.size() > line.size()) std::abort();
  }
  return 0;
}
