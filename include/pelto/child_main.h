// The command line a child executable hands to MutilProcessMain, so that one main serves
// every platform:
//
//   int main(int argc, char** argv) {
//     return MutilProcessMain(pelto::ChildCommandLine(argc, argv).c_str());
//   }
//
// Header-only: it calls nothing of the library. On Windows it includes windows.h, so a file
// that needs winsock2.h includes that first, as with windows.h itself.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>

#include <cstring>
#include <cwchar>
#include <vector>
#endif

namespace pelto {

#ifdef _WIN32

// The line exactly as the host wrote it; argv has been through the code page and may have
// lost characters.
inline std::wstring ChildCommandLine(int /*argc*/, char** /*argv*/) { return GetCommandLineW(); }

#else

namespace child_main_detail {

// An argument in the calling thread's encoding; a byte that is not part of a well-formed
// sequence becomes U+FFFD.
inline std::wstring WideArgument(const char* argument) {
  std::wstring wide;
  std::mbstate_t state{};
  const char* end = argument + std::strlen(argument);
  for (const char* p = argument; p < end;) {
    wchar_t c = 0;
    size_t n = std::mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      c = 0xFFFD;
      n = 1;
      state = std::mbstate_t{};
    }
    wide += c;
    p += n;
  }
  return wide;
}

// Appends an argument after the program name so that CommandLineToArgvW gives it back: quoted
// where a blank, a tab or a quote (or nothing at all) asks for it, with the backslashes before
// a quote doubled and the quote escaped.
inline void AppendArgument(const std::wstring& argument, std::wstring* line) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += argument;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line->append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

// The arguments joined into the one line that CommandLineToArgvW splits into the same
// arguments. The program name takes quotes only, no escapes, as the splitting reads it.
inline std::wstring JoinCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (i > 0) {
      line += L' ';
      AppendArgument(argument, &line);
    } else if (argument.empty() || argument.find_first_of(L" \t") != std::wstring::npos) {
      line += L'"' + argument + L'"';
    } else {
      line += argument;
    }
  }
  return line;
}

}  // namespace child_main_detail

// argv joined into one line by CommandLineToArgvW's rules. The arguments are read as UTF-8,
// the encoding the library's paths use, whatever the environment's locale is: that locale is
// taken for this thread only, during the call.
inline std::wstring ChildCommandLine(int argc, char** argv) {
  const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : utf8;
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(child_main_detail::WideArgument(argv[i]));
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  if (utf8 != static_cast<locale_t>(0)) freelocale(utf8);
  return child_main_detail::JoinCommandLine(arguments);
}

#endif

}  // namespace pelto
