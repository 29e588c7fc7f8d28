/*
 * Maps the Win32 module functions onto the dynamic loader. An HMODULE is the dlopen handle itself.
 * File names go from Windows to Linux form first, and a bare name is tried in the executable's
 * directory before the loader's own search. Only LoadLibraryW keeps a reference, which FreeLibrary
 * gives back; the lookups drop theirs at once, so their handles are good only while something else
 * keeps the library loaded.
 */
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/current_module.h"
#include "platform/fault_injection.h"
#include "platform/posix/command_line.h"
#include "platform/posix/win32_modules.h"

namespace pelto::platform {
namespace {

HMODULE ToModule(void* handle) { return static_cast<HMODULE>(handle); }
void* FromModule(HMODULE module) { return static_cast<void*>(module); }

bool EndsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".dll";
}

// "dir/X.dll" -> "dir/libX.so"; other names stay.
std::string MapFileName(const std::string& name) {
  // Only the last component is renamed: "bin/Foo.DLL" becomes "bin/libFoo.so", and "Foo" is
  // returned as it is. A base of just ".dll" also stays, since nothing would be left between "lib"
  // and ".so".
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (!EndsWithDll(base) || base.size() == 4) return name;
  return dir + "lib" + base.substr(0, base.size() - 4) + ".so";
}

bool FileExists(const std::string& path) {
  struct stat st {};
  // A symbolic link to a library passes, because stat follows it; a directory of that name does
  // not.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableDirectory() {
  std::string exe = ExecutablePath();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

// The path a bare name resolves to in the executable's directory, when a file is there.
std::string BesideExecutable(const std::string& mapped) {
  std::string dir = ExecutableDirectory();
  if (dir.empty()) return std::string();
  std::string path = dir + mapped;
  return FileExists(path) ? path : std::string();
}

void* FindLoaded(const std::string& mapped) {
  void* handle = nullptr;
  if (mapped.find('/') != std::string::npos) {
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so a lookup never
    // loads one.
    handle = dlopen(mapped.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  } else {
    const std::string beside = BesideExecutable(mapped);
    if (!beside.empty()) handle = dlopen(beside.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    // The library may have been loaded from somewhere other than the executable's directory, so
    // the bare name is tried too.
    if (!handle) handle = dlopen(mapped.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  }
  // A handle of a loaded library stays valid for as long as it is loaded; the lookup takes
  // no reference of its own.
  if (handle) dlclose(handle);
  return handle;
}

}  // namespace

HMODULE CurrentModule() {
  Dl_info info{};
  link_map* map = nullptr;
  // Looks up this function's own address, which gives the link map of whichever library or
  // executable this code was linked into.
  if (dladdr1(reinterpret_cast<void*>(&CurrentModule), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      !map) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The executable's own link map has an empty name.
  if (!map->l_name || map->l_name[0] == '\0') return GetModuleHandleW(nullptr);
  // Turns the link map's name into a dlopen handle, the kind the other functions here take.
  void* handle = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(handle);
  return ToModule(handle);
}

}  // namespace pelto::platform

HMODULE LoadLibraryW(LPCWSTR file_name) {
  uint32_t injected = 0;
  // An injected fault comes before the argument checks, and its value becomes the last error.
  if (pelto::platform::TakeInjectedFault("LoadLibraryW", &injected)) {
    SetLastError(injected);
    return nullptr;
  }
  if (!file_name || !*file_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string mapped =
      pelto::platform::MapFileName(pelto::platform::Utf8FromWide(file_name));
  std::string path = mapped;
  // A bare name not found beside the executable goes to dlopen without a slash, which starts the
  // loader's search. A name with a slash is not searched for, so its absence must be reported
  // here; after this point a slash in path means the file was seen.
  if (mapped.find('/') == std::string::npos) {
    const std::string beside = pelto::platform::BesideExecutable(mapped);
    if (!beside.empty()) path = beside;
  } else if (!pelto::platform::FileExists(mapped)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // A bare name the loader's search did not find is missing; a file that is there but
    // cannot be loaded is not a library of this platform.
    const bool missing = path.find('/') == std::string::npos;
    SetLastError(missing ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::ToModule(handle);
}

HMODULE GetModuleHandleW(LPCWSTR module_name) {
  if (!module_name) {
    // A null name gives dlopen's handle for the main program.
    void* handle = dlopen(nullptr, RTLD_LAZY);
    if (handle) dlclose(handle);
    return pelto::platform::ToModule(handle);
  }
  void* handle =
      pelto::platform::FindLoaded(pelto::platform::MapFileName(pelto::platform::Utf8FromWide(module_name)));
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return pelto::platform::ToModule(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  if (!module || !proc_name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(pelto::platform::FromModule(module), proc_name);
  // A symbol whose address is null counts as not found.
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  // Drops one reference; the library can be unloaded only when none are left, so each successful
  // LoadLibraryW needs its own FreeLibrary.
  if (!module || dlclose(pelto::platform::FromModule(module)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR file_name, DWORD size) {
  std::string path;
  link_map* map = nullptr;
  void* handle = module ? pelto::platform::FromModule(module) : nullptr;
  if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // A null module leaves map null, and the executable's link map has an empty name; both lead to
  // the executable's path.
  if (!map || !map->l_name || map->l_name[0] == '\0') {
    path = pelto::platform::ExecutablePath();
  } else if (char* full = realpath(map->l_name, nullptr)) {
    path = full;
    // realpath allocated the buffer with malloc, so it is freed here after the copy.
    std::free(full);
  } else {
    path = map->l_name;
  }
  const std::wstring wide = pelto::platform::WideFromUtf8(path);
  if (!file_name || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs a place too: with size 10, nine characters fit, while ten are cut to nine
  // and 10 is returned. A complete path returns its length without the terminator, which is always
  // below size, so a result equal to size means truncation.
  if (wide.size() >= size) {
    wide.copy(file_name, size - 1);
    file_name[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wide.copy(file_name, wide.size());
  file_name[wide.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}
