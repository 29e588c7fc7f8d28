#include "platform/posix/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/posix/win32_processes.h"
#include "platform/posix/win32_text.h"

namespace pelto::platform {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Quotes an argument so that the rules after the program name give it back unchanged.
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one of its own.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  // Before the closing quote they are doubled too.
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

std::wstring JoinedCommandLine() {
  std::string bytes;
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) bytes.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
  }
  std::vector<std::wstring> args;
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(WideFromUtf8(bytes.substr(start, end - start)));
    start = end + 1;
  }
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      // The program name takes no escapes: only quotes around it, when it holds a blank.
      if (args[0].empty() || args[0].find_first_of(L" \t") != std::wstring::npos) {
        line += L'"' + args[0] + L'"';
      } else {
        line += args[0];
      }
    } else {
      line += L' ';
      AppendQuoted(args[i], &line);
    }
  }
  return line;
}

}  // namespace

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n,
                      nullptr, nullptr);
  return bytes;
}

std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> args;
  const wchar_t* p = line;
  // The program name: up to the next quote when it starts with one, else up to a blank;
  // backslashes and quotes inside it are ordinary characters.
  std::wstring program;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') program += *p++;
    if (*p == L'"') ++p;
  } else {
    while (*p && !IsBlank(*p)) program += *p++;
  }
  args.push_back(program);

  while (IsBlank(*p)) ++p;
  while (*p) {
    std::wstring arg;
    bool quoted = false;
    while (*p && (quoted || !IsBlank(*p))) {
      if (*p == L'\\') {
        size_t backslashes = 0;
        while (*p == L'\\') {
          ++backslashes;
          ++p;
        }
        if (*p == L'"') {
          arg.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            arg += L'"';
            ++p;
          }
        } else {
          arg.append(backslashes, L'\\');
        }
      } else if (*p == L'"') {
        ++p;
        // A doubled quote inside a quoted part is one literal quote, and it ends the part.
        if (quoted && *p == L'"') {
          arg += L'"';
          ++p;
          quoted = false;
        } else {
          quoted = !quoted;
        }
      } else {
        arg += *p++;
      }
    }
    args.push_back(arg);
    while (IsBlank(*p)) ++p;
  }
  return args;
}

}  // namespace pelto::platform

LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count) {
  if (!count || !command_line) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  if (*command_line == L'\0') {
    args.push_back(pelto::platform::WideFromUtf8(pelto::platform::ExecutablePath()));
  } else {
    args = pelto::platform::SplitCommandLine(command_line);
  }
  // One block, as on Windows: the pointer array, then the NUL-terminated texts.
  size_t size = (args.size() + 1) * sizeof(LPWSTR);
  for (const std::wstring& arg : args) size += (arg.size() + 1) * sizeof(wchar_t);
  auto* block = static_cast<LPWSTR*>(std::malloc(size));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* text = reinterpret_cast<wchar_t*>(block + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    block[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(wchar_t));
    text += args[i].size() + 1;
  }
  block[args.size()] = nullptr;
  *count = static_cast<int>(args.size());
  SetLastError(ERROR_SUCCESS);
  return block;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

LPWSTR GetCommandLineW() {
  // Made once and kept for the process's life, as the system's own line is.
  static std::wstring* line = new std::wstring(pelto::platform::JoinedCommandLine());
  return &(*line)[0];
}
