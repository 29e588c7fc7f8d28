// The own pipe's descriptor: the current user and SYSTEM, nothing else.
#include "platform/pipe_security.h"

#include <sddl.h>

#include <string>

namespace pelto::platform {

namespace {

// The string form of the SID of the user this process runs as.
DWORD CurrentUserSid(std::wstring& sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  DWORD error = 0;
  if (size == 0 || !GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) {
    error = GetLastError();
  } else {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    } else {
      error = GetLastError();
    }
  }
  CloseHandle(token);
  return error;
}

}  // namespace

OwnPipeSecurity::OwnPipeSecurity() {
  std::wstring sid;
  error_ = CurrentUserSid(sid);
  if (error_ != 0) return;
  // Protected DACL: full access for SYSTEM and the current user, nothing inherited, so the
  // pipe admits no other account whatever the defaults of the session are.
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    error_ = GetLastError();
    return;
  }
  descriptor_ = descriptor;
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnPipeSecurity::~OwnPipeSecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

LPSECURITY_ATTRIBUTES OwnPipeSecurity::attributes() {
  return descriptor_ != nullptr ? &attributes_ : nullptr;
}

}  // namespace pelto::platform
