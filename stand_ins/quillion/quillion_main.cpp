// The stand-in child executable "Quillion.exe": it hands its command line to the library's
// child entry and exits with the entry's status, as the real child does.
#include <string>

#include "pelto/process_service.h"

#ifdef _WIN32
#include <windows.h>

int main() { return MutilProcessMain(GetCommandLineW()); }
#else
#include <clocale>
#include <cwchar>

namespace {

// The arguments joined back into one command line that CommandLineToArgvW splits into the
// same arguments: quoted where a blank, a tab or a quote asks for it, with the backslashes
// before a quote doubled. The program name is split by rules of its own, without escapes: it
// is only quoted, and only when it holds a blank.
std::wstring JoinArguments(int argc, char** argv) {
  std::wstring line;
  for (int i = 0; i < argc; ++i) {
    std::mbstate_t state{};
    const char* source = argv[i];
    size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
    std::wstring argument;
    if (length != static_cast<size_t>(-1)) {
      argument.resize(length);
      source = argv[i];
      std::mbsrtowcs(&argument[0], &source, length, &state);
    }
    if (i == 0) {
      const bool blank = argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos;
      line += blank ? L'"' + argument + L'"' : argument;
      continue;
    }
    line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
      line += argument;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments arrive in the environment's encoding; UTF-8 is what the library's paths use.
  std::setlocale(LC_ALL, "C.UTF-8");
  return MutilProcessMain(JoinArguments(argc, argv).c_str());
}
#endif
