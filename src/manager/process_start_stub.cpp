// Stand-in for the child start until the process services exist: every start fails.
#include "manager/process_manager.h"

std::wstring ProcessManager::BuildCommandLine(bool primary, const ProcessRunParams& params) {
  const wchar_t* path = primary ? params.exe_path : params.backup_exe_path;
  return std::wstring(L"\"") + (path != nullptr ? path : L"") + L"\"";
}

int ProcessManager::CreateNormalProcess(const std::wstring& /*command_line*/) {
  return static_cast<int>(ProcessErrorCode::CreateProcessFailed);
}

int ProcessManager::CreateFakeProcess() {
  return static_cast<int>(ProcessErrorCode::LoadLibraryFailed);
}

std::string ConvertWideToUtf8(const std::wstring& text) { return std::string(text.begin(), text.end()); }
