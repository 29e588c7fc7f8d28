// The own pipe's descriptor: the current user and SYSTEM, nothing else. The peer check: the
// user of the process at the other end against this process's.
#include "platform/pipe_security.h"

#include "platform/fault_injection.h"

#include <sddl.h>

#include <string>

namespace pelto::platform {

namespace {

// The code of the call that just failed; never 0, so that a failure cannot read as a pass.
DWORD LastFailure() {
  const DWORD error = GetLastError();
  return error != 0 ? error : ERROR_ACCESS_DENIED;
}

// The TOKEN_USER of a process's token, in `buffer`.
DWORD ReadTokenUser(HANDLE process, std::string& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return LastFailure();
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.assign(size, '\0');
  DWORD error = 0;
  if (size == 0 || !GetTokenInformation(token, TokenUser, &buffer[0], size, &size)) {
    error = LastFailure();
  }
  CloseHandle(token);
  return error;
}

PSID UserSid(std::string& token_user) {
  return reinterpret_cast<TOKEN_USER*>(&token_user[0])->User.Sid;
}

// The string form of the SID of the user this process runs as.
DWORD CurrentUserSid(std::wstring& sid) {
  std::string user;
  if (DWORD error = ReadTokenUser(GetCurrentProcess(), user)) return error;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(UserSid(user), &text)) return LastFailure();
  sid = text;
  LocalFree(text);
  return 0;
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

DWORD CheckPeerIsCurrentUser(HANDLE pipe, PeerEnd end) {
  uint32_t injected = 0;
  if (TakeInjectedFault("CheckPeerIsCurrentUser", &injected)) return injected;
  ULONG pid = 0;
  const BOOL known = end == PeerEnd::kClient ? GetNamedPipeClientProcessId(pipe, &pid)
                                             : GetNamedPipeServerProcessId(pipe, &pid);
  if (!known) return LastFailure();
  // The least rights that tell whether the process runs and as whom; a process that does not
  // grant them is refused.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return LastFailure();
  std::string peer;
  DWORD error = 0;
  switch (WaitForSingleObject(process, 0)) {
    case WAIT_TIMEOUT:
      error = ReadTokenUser(process, peer);
      break;
    case WAIT_OBJECT_0:
      // The process that made that end has ended, and whoever holds the end now is unknown.
      error = ERROR_BROKEN_PIPE;
      break;
    default:
      error = LastFailure();
  }
  CloseHandle(process);
  if (error != 0) return error;
  std::string own;
  if ((error = ReadTokenUser(GetCurrentProcess(), own)) != 0) return error;
  return EqualSid(UserSid(peer), UserSid(own)) ? 0 : ERROR_ACCESS_DENIED;
}

}  // namespace pelto::platform
