/*
 * Holds at most one pending code per function name in a map under a mutex; InjectFault arms it,
 * and the first matching TakeInjectedFault removes it.
 */
#include "platform/fault_injection.h"

#ifdef PELTO_FAULT_INJECTION

#include <map>
#include <mutex>
#include <string>

namespace pelto::platform {
namespace {

struct Faults {
  std::mutex mutex;
  std::map<std::string, uint32_t> pending;
};

Faults& TheFaults() {
  // Never destroyed: detached threads may still start processes at exit.
  static Faults* faults = new Faults;
  return *faults;
}

}  // namespace

void InjectFault(const char* function, uint32_t code) {
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  // Arming a name again before it is taken replaces the code: 5, then 8, gives one failure with 8.
  faults.pending[function] = code;
}

bool TakeInjectedFault(const char* function, uint32_t* code) {
  Faults& faults = TheFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  auto it = faults.pending.find(function);
  if (it == faults.pending.end()) return false;
  *code = it->second;
  faults.pending.erase(it);
  return true;
}

}  // namespace pelto::platform

#endif
