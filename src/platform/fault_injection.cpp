#include "platform/fault_injection.h"

#ifdef PELTO_FAULT_INJECTION

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace pelto::platform {
namespace {

struct Faults {
  std::mutex mutex;
  std::map<std::string, uint32_t> pending;
  // The variable's value when its faults were last armed.
  std::string armed;
};

// "Name=code,Name=code"; an entry without a number is ignored. A value is armed once, when a
// check first sees it, so a test may set it again for the next start. faults.mutex held.
void AddFromEnvironment(Faults& faults) {
#ifdef _WIN32
  // The process's own variables: the C runtime's copy does not see a change a test makes
  // with SetEnvironmentVariableA, which is what a started child inherits.
  char value[512];
  DWORD length = GetEnvironmentVariableA(kFaultsVariable, value, sizeof(value));
  const char* text = length == 0 || length >= sizeof(value) ? nullptr : value;
#else
  const char* text = std::getenv(kFaultsVariable);
#endif
  if (text == nullptr) {
    faults.armed.clear();  // the same value set again later arms again
    return;
  }
  if (faults.armed == text) return;
  faults.armed = text;
  std::string rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals + 1 == entry.size()) continue;
    char* end = nullptr;
    unsigned long code = std::strtoul(entry.c_str() + equals + 1, &end, 10);
    if (*end != '\0') continue;
    faults.pending[entry.substr(0, equals)] = static_cast<uint32_t>(code);
  }
}

Faults& TheFaults() {
  // Never destroyed: detached threads may still start processes at exit.
  static Faults* faults = new Faults;
  return *faults;
}

}  // namespace

void InjectFault(const char* function, uint32_t code) {
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  faults.pending[function] = code;
}

bool TakeInjectedFault(const char* function, uint32_t* code) {
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  AddFromEnvironment(faults);
  auto it = faults.pending.find(function);
  if (it == faults.pending.end()) return false;
  *code = it->second;
  faults.pending.erase(it);
  return true;
}

}  // namespace pelto::platform

#endif
