// Processes, anonymous pipes, named mutexes, the process snapshot, modules, the command line
// and fault injection, written against the Win32 names only: the same cases run against the
// POSIX layer and, under Wine, against real Win32, which is the reference.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_startup.h"
#include "platform/current_module.h"
#include "platform/fault_injection.h"
#include "conformance/handle.h"
#include "platform/win32.h"
#include "support/process_support.h"
#include "windows/wine_differences.h"

namespace {

using process_test::CommandLine;
using process_test::Hex;
using process_test::ScratchDir;
using process_test::TestChildPath;

constexpr DWORD kWaitLimitMs = 20000;

using conformance::Handle;

// ---- CommandLineToArgvW -------------------------------------------------------------------

std::vector<std::wstring> Split(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> args;
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(argv[i]);
  EXPECT_EQ(LocalFree(argv), nullptr);
  return args;
}

TEST(CommandLineToArgvW, SplitsByThePlatformRules) {
  const struct {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } kCases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"prog a\t\tb  ", {L"prog", L"a", L"b"}},
      // 2n backslashes before a quote give n and the quote opens or closes a quoted part.
      {L"prog a\\\\\"b c\"", {L"prog", L"a\\b c"}},
      {L"prog a\\\\\\\\\"b\"", {L"prog", L"a\\\\b"}},
      // 2n + 1 give n and a literal quote.
      {L"prog a\\\"b", {L"prog", L"a\"b"}},
      {L"prog a\\\\\\\"b c", {L"prog", L"a\\\"b", L"c"}},
      // Backslashes before anything else stay as they are.
      {L"prog a\\\\b\\ c\\", {L"prog", L"a\\\\b\\", L"c\\"}},
      {L"prog \"C:\\dir\\\" x", {L"prog", L"C:\\dir\" x"}},
      // A doubled quote inside a quoted part is one literal quote and ends the part.
      {L"prog \"a\"\"b\" c", {L"prog", L"a\"b c"}},
      {L"prog \"a\"\"b c", {L"prog", L"a\"b", L"c"}},
      {L"prog \"\" x", {L"prog", L"", L"x"}},
      // An unterminated quote runs to the end of the line.
      {L"prog \"a b", {L"prog", L"a b"}},
      {L"prog a\"b c", {L"prog", L"ab c"}},
      // Leading blanks give an empty program name.
      {L"  prog a", {L"", L"prog", L"a"}},
      // The program name takes backslashes as they stand and ends at its closing quote.
      {L"\"C:\\my dir\\prog.exe\" a", {L"C:\\my dir\\prog.exe", L"a"}},
      {L"\"C:\\dir\\\" a", {L"C:\\dir\\", L"a"}},
      {L"\"prog\"x y", {L"prog", L"x", L"y"}},
      // An unquoted program name holding a quote ends at the next blank.
      {L"pro\"g a b", {L"pro\"g", L"a", L"b"}},
      {L"\"pro g", {L"pro g"}},
      // The child's command line as the host builds it.
      {L"\"C:\\x\\Quillion.exe\" \"-guid=g\" \"-log_dir=C:\\logs\" \"-current_video_adapter=0\"",
       {L"C:\\x\\Quillion.exe", L"-guid=g", L"-log_dir=C:\\logs", L"-current_video_adapter=0"}},
      // ... and with its escapes: a trailing backslash doubled, an escaped quote right before
      // the closing one.
      {L"\"C:\\x\\\" \"-guid=a\\\\\\\"\" \"-log_dir=C:\\logs\\\\\" \"-log_zip=\\\"\\\"\"",
       {L"C:\\x\\", L"-guid=a\\\"", L"-log_dir=C:\\logs\\", L"-log_zip=\"\""}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Split(c.line), c.args) << process_test::Narrow(c.line);
  }
}

TEST(CommandLineToArgvW, EmptyLineGivesTheRunningExecutable) {
  std::vector<std::wstring> args = Split(L"");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], process_test::OwnExecutablePath());
}

TEST(CommandLineToArgvW, OwnCommandLineSplitsBackToTheArguments) {
  std::vector<std::wstring> args = Split(GetCommandLineW());
  ASSERT_GE(args.size(), 1u);
  EXPECT_EQ(process_test::BaseName(args[0]), process_test::BaseName(process_test::OwnExecutablePath()));
}

// ---- Anonymous pipes ----------------------------------------------------------------------

TEST(AnonymousPipe, ReadsWhatWasWrittenThenBreaksOnceTheWriterIsGone) {
  Handle read_end;
  Handle write_end;
  ASSERT_TRUE(CreatePipe(read_end.out(), write_end.out(), nullptr, 0));
  const char data[] = {'a', 'b', '\0', 'c'};
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end.get(), data, sizeof data, &written, nullptr));
  EXPECT_EQ(written, sizeof data);
  write_end.Reset();
  char buffer[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), std::string(data, sizeof data));
  EXPECT_FALSE(ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(AnonymousPipe, WriteWithoutReaderFailsWithoutASignal) {
  Handle read_end;
  Handle write_end;
  ASSERT_TRUE(CreatePipe(read_end.out(), write_end.out(), nullptr, 0));
  read_end.Reset();
  DWORD written = 0;
  EXPECT_FALSE(WriteFile(write_end.get(), "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
}

// A process may point its standard error elsewhere, or at nothing, as one without a console
// has it; GetStdHandle then gives what was set, null included.
TEST(SetStdHandle, GetStdHandleGivesWhatWasSetUntilItIsSetBack) {
  const HANDLE original = GetStdHandle(STD_ERROR_HANDLE);
  Handle read_end;
  Handle write_end;
  ASSERT_TRUE(CreatePipe(read_end.out(), write_end.out(), nullptr, 0));
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, write_end.get()));
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), write_end.get());
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(GetStdHandle(STD_ERROR_HANDLE), "e", 1, &written, nullptr));
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, none));
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), none);
  }
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, original));
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), original);
  write_end.Reset();
  char buffer[4] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "e");
}

TEST(AnonymousPipe, ReadBlocksUntilDataComes) {
  Handle read_end;
  Handle write_end;
  ASSERT_TRUE(CreatePipe(read_end.out(), write_end.out(), nullptr, 0));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DWORD written = 0;
    WriteFile(write_end.get(), "late", 4, &written, nullptr);
  });
  char buffer[8] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "late");
  writer.join();
}

// ---- Processes ----------------------------------------------------------------------------

// A test child started with its standard error piped back, as the host starts its child.
struct Child {
  Handle process;
  Handle thread;
  Handle read_end;
  DWORD id = 0;
  DWORD error = 0;

  bool Start(const std::vector<std::wstring>& args, bool pipe = true,
             const std::wstring& program = TestChildPath()) {
    Handle write_end;
    if (pipe) {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) return false;
      if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) return false;
    }
    pelto::platform::ChildStartup startup(write_end.get());
    std::wstring line = CommandLine(program, args);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, startup.inherit_handles(),
                        startup.creation_flags(), nullptr, nullptr, startup.startup_info(),
                        &info)) {
      error = GetLastError();
      return false;
    }
    process.Reset(info.hProcess);
    thread.Reset(info.hThread);
    id = info.dwProcessId;
    return true;
  }

  // Everything the child wrote, once every writer has gone.
  std::string ReadAll() {
    std::string all;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr)) all.append(buffer, read);
    error = GetLastError();
    return all;
  }

  DWORD ExitCode() {
    EXPECT_EQ(WaitForSingleObject(process.get(), kWaitLimitMs), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
    return code;
  }

  ~Child() {
    if (process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), kWaitLimitMs);
    }
  }
};

TEST(ProcessStart, ChildStandardErrorReadsBackAndTheExitCodeComes) {
  Child child;
  ASSERT_TRUE(child.Start({L"stderr", Hex(std::string("abc\0def", 7)), L"exit", L"7"}))
      << child.error;
  EXPECT_NE(child.id, 0u);
  EXPECT_EQ(child.ReadAll(), std::string("abc\0def", 7));
  EXPECT_EQ(child.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(child.ExitCode(), 7u);
  EXPECT_EQ(WaitForSingleObject(child.thread.get(), kWaitLimitMs), WAIT_OBJECT_0);
}

TEST(ProcessStart, MissingExecutableFailsWithFileNotFound) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  Child child;
  EXPECT_FALSE(child.Start({}, true, dir.File(L"Missing.exe")));
  EXPECT_EQ(child.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ProcessStart, ExitCodeIsStillActiveWhileRunningAndTerminateSetsIt) {
  Child child;
  ASSERT_TRUE(child.Start({L"wait", L"60000"}));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child.process.get(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(child.process.get(), 50), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(child.process.get(), 42));
  EXPECT_EQ(child.ExitCode(), 42u);
}

TEST(ProcessStart, TerminatingAProcessThatHasEndedFails) {
  PELTO_SKIP_UNDER_WINE("8.0's TerminateProcess succeeds on a process that has ended");
  Child child;
  ASSERT_TRUE(child.Start({L"exit", L"6"}));
  EXPECT_EQ(child.ExitCode(), 6u);
  EXPECT_FALSE(TerminateProcess(child.process.get(), 43));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(child.ExitCode(), 6u);
}

TEST(ProcessStart, CrashGivesTheCrashStatus) {
  Child child;
  ASSERT_TRUE(child.Start({L"crash"}));
  const DWORD code = child.ExitCode();
  EXPECT_EQ(code, static_cast<DWORD>(STATUS_ACCESS_VIOLATION));
  EXPECT_LT(static_cast<int>(code), 0);
}

TEST(ProcessStart, ChildHoldsOnlyTheHandleItIsGiven) {
  // A second inheritable pipe of the host must not reach the child: its reader sees the
  // break as soon as the host closes its own write end, while the child still runs.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle other_read;
  Handle other_write;
  ASSERT_TRUE(CreatePipe(other_read.out(), other_write.out(), &inheritable, 0));
  Child child;
  ASSERT_TRUE(child.Start({L"wait", L"60000"}));
  other_write.Reset();
  char buffer[4];
  DWORD read = 0;
  EXPECT_FALSE(ReadFile(other_read.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(WaitForSingleObject(child.process.get(), 0), WAIT_TIMEOUT);
}

TEST(ProcessStart, WithoutStandardHandlesTheChildStillRuns) {
  Child child;
  ASSERT_TRUE(child.Start({L"exit", L"3"}, false));
  EXPECT_EQ(child.ExitCode(), 3u);
}

TEST(WaitForMultipleObjects, ProcessAndEventWaitTogether) {
  Child child;
  ASSERT_TRUE(child.Start({L"wait", L"60000"}));
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE handles[2] = {child.process.get(), event.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 50), WAIT_TIMEOUT);
  SetEvent(event.get());
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, kWaitLimitMs), WAIT_OBJECT_0 + 1);
  ResetEvent(event.get());
  ASSERT_TRUE(TerminateProcess(child.process.get(), 5));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, kWaitLimitMs), WAIT_OBJECT_0);
}

TEST(OpenProcess, TerminatesARunningProcessById) {
  Child child;
  ASSERT_TRUE(child.Start({L"wait", L"60000"}));
  Handle opened(OpenProcess(PROCESS_TERMINATE, FALSE, child.id));
  ASSERT_TRUE(opened.valid()) << GetLastError();
  ASSERT_TRUE(TerminateProcess(opened.get(), 0));
  EXPECT_EQ(WaitForSingleObject(child.process.get(), kWaitLimitMs), WAIT_OBJECT_0);
}

TEST(OpenProcess, ProcessThatHasGoneCannotBeOpened) {
  Child child;
  ASSERT_TRUE(child.Start({L"exit", L"0"}));
  const DWORD id = child.id;
  EXPECT_EQ(child.ExitCode(), 0u);
  child.process.Reset();
  child.thread.Reset();
  // The id may have been taken by a new process since; then it opens that one, so only
  // the failure's code is checked.
  Handle opened(OpenProcess(PROCESS_TERMINATE, FALSE, id));
  if (!opened.valid()) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(GetCurrentProcessId, IsTheIdTheSnapshotListsForThisProcess) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  ASSERT_TRUE(snapshot.valid());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      found = true;
      EXPECT_EQ(std::wstring(entry.szExeFile),
                process_test::BaseName(process_test::OwnExecutablePath()));
    }
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(found);
}

// ---- Process snapshot ---------------------------------------------------------------------

TEST(CreateToolhelp32Snapshot, ListsAChildByTheBaseNameOfItsFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring name = L"PeltoSnapshotProbe-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const std::wstring copy = dir.Copy(TestChildPath(), name);
  ASSERT_FALSE(copy.empty());
  Child child;
  ASSERT_TRUE(child.Start({L"wait", L"60000"}, true, copy));
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  ASSERT_TRUE(snapshot.valid());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int matches = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (std::wstring(entry.szExeFile) == name) {
      ++matches;
      EXPECT_EQ(entry.th32ProcessID, child.id);
      EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
    }
  }
  EXPECT_EQ(matches, 1);
  // The walk starts over from the first entry.
  EXPECT_TRUE(Process32FirstW(snapshot.get(), &entry));
}

// ---- Named mutexes ------------------------------------------------------------------------

std::wstring UniqueMutexName(const wchar_t* tag) {
  return L"pelto-conformance-mutex-" + std::to_wstring(GetCurrentProcessId()) + L"-" + tag;
}

TEST(CreateMutexW, SecondHandleSeesTheNameUntilTheLastOneCloses) {
  const std::wstring name = UniqueMutexName(L"local");
  Handle first(CreateMutexW(nullptr, FALSE, name.c_str()));
  ASSERT_TRUE(first.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Handle second(CreateMutexW(nullptr, FALSE, name.c_str()));
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // The first handle goes; the second still holds the name.
  first.Reset();
  Handle third(CreateMutexW(nullptr, FALSE, name.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  second.Reset();
  third.Reset();
  Handle fresh(CreateMutexW(nullptr, FALSE, name.c_str()));
  ASSERT_TRUE(fresh.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(CreateMutexW, NameHeldByAnotherProcessIsFreeOnceItIsKilled) {
  const std::wstring name = UniqueMutexName(L"child");
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  Child child;
  ASSERT_TRUE(child.Start({L"mutex", name, L"stderr", Hex("held"), L"wait", L"60000"}));
  // The child has created the mutex once its text arrives.
  char buffer[8] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(child.read_end.get(), buffer, 4, &read, nullptr));
  ASSERT_EQ(std::string(buffer, read), "held");
  {
    Handle probe(CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(probe.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  ASSERT_TRUE(TerminateProcess(child.process.get(), 9));
  ASSERT_EQ(WaitForSingleObject(child.process.get(), kWaitLimitMs), WAIT_OBJECT_0);
  // The system closes a killed process's handles as it ends; the name follows at once.
  DWORD status = ERROR_ALREADY_EXISTS;
  for (int i = 0; i < 200 && status == ERROR_ALREADY_EXISTS; ++i) {
    Handle probe(CreateMutexW(nullptr, FALSE, name.c_str()));
    status = GetLastError();
    if (status == ERROR_ALREADY_EXISTS) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
}

// ---- Modules ------------------------------------------------------------------------------

#ifdef PELTO_LIBRARY_DIR
std::wstring LibraryPath() {
  return process_test::NativePath(PELTO_LIBRARY_DIR) + process_test::Separator() +
         L"PeltoMultiProcess.dll";
}

TEST(LibraryLoad, LoadsByTheWindowsFileNameAndFindsItAgain) {
  HMODULE library = LoadLibraryW(LibraryPath().c_str());
  ASSERT_NE(library, nullptr) << GetLastError();
  EXPECT_EQ(GetModuleHandleW(LibraryPath().c_str()), library);
  wchar_t path[4096] = {};
  const DWORD length = GetModuleFileNameW(library, path, 4096);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(process_test::Narrow(path).find("PeltoMultiProcess") != std::string::npos, true)
      << process_test::Narrow(path);
  EXPECT_EQ(GetProcAddress(library, "NoSuchEntryAnywhere"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(library));
}
#endif

TEST(LibraryLoad, MissingFileFailsWithModuleNotFound) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(LoadLibraryW(dir.File(L"PeltoMultiProcess.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

#ifdef PELTO_BESIDE_PROBE_FILE
// The probe library lies beside this executable and on no search path of the loader.
TEST(LibraryLoad, BareNameIsFoundBesideTheExecutable) {
  HMODULE library = LoadLibraryW(L"PeltoBesideProbe.dll");
  ASSERT_NE(library, nullptr) << GetLastError();
  FARPROC address = GetProcAddress(library, "PeltoBesideProbe");
  ASSERT_NE(address, nullptr) << GetLastError();
  auto probe = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(address));
  EXPECT_EQ(probe(), 4711);
  EXPECT_EQ(GetModuleHandleW(L"PeltoBesideProbe.dll"), library);
  const std::wstring own = process_test::OwnExecutablePath();
  const std::wstring folder = own.substr(0, own.rfind(process_test::Separator()) + 1);
  wchar_t path[4096] = {};
  ASSERT_GT(GetModuleFileNameW(library, path, 4096), 0u);
  EXPECT_EQ(std::wstring(path), folder + process_test::NativePath(PELTO_BESIDE_PROBE_FILE));
  EXPECT_TRUE(FreeLibrary(library));

  // A bare name that lies nowhere the look-up goes.
  EXPECT_EQ(LoadLibraryW(L"PeltoNoSuchLibraryAnywhere.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}
#endif

TEST(GetModuleFileNameW, NamesTheExecutableAndCutsToTheBuffer) {
  const std::wstring own = process_test::OwnExecutablePath();
  ASSERT_FALSE(own.empty());
  wchar_t path[4096] = {};
  EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), path, 4096), own.size());
  EXPECT_EQ(std::wstring(path), own);
  // The running code's own module is the executable here.
  EXPECT_EQ(pelto::platform::CurrentModule(), GetModuleHandleW(nullptr));
  // A path longer than the buffer is cut; whether the last place then holds a terminator
  // differs (Windows XP and Wine 8.0 fill it with the path), so callers must not count on it.
  wchar_t small[4] = {};
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small, 3), own.substr(0, 3));
  // The edge a caller tells a cut by: a path that leaves no room for its terminator is cut
  // too and gives the buffer's size; one place more and it arrives whole, with its length.
  std::vector<wchar_t> exact(own.size(), L'\0');
  EXPECT_EQ(GetModuleFileNameW(nullptr, exact.data(), static_cast<DWORD>(exact.size())),
            own.size());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<wchar_t> fits(own.size() + 1, L'x');
  EXPECT_EQ(GetModuleFileNameW(nullptr, fits.data(), static_cast<DWORD>(fits.size())), own.size());
  EXPECT_EQ(std::wstring(fits.data()), own);
}

// ---- Fault injection ----------------------------------------------------------------------

#ifdef PELTO_FAULT_INJECTION
TEST(FaultInjection, InjectedFunctionsFailOnceWithTheCode) {
  Handle read_end;
  Handle write_end;
  pelto::platform::InjectFault("CreatePipe", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(CreatePipe(read_end.out(), write_end.out(), nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_TRUE(CreatePipe(read_end.out(), write_end.out(), nullptr, 0));

  pelto::platform::InjectFault("CreateProcessW", ERROR_ACCESS_DENIED);
  Child child;
  EXPECT_FALSE(child.Start({L"exit", L"0"}));
  EXPECT_EQ(child.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(child.Start({L"exit", L"0"}));
  EXPECT_EQ(child.ExitCode(), 0u);

  pelto::platform::InjectFault("LoadLibraryW", ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(L"any.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}
#endif

}  // namespace
