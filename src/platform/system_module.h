// The system's own modules (ntdll.dll) as the Windows version helpers reach them. POSIX has
// no such modules: there every lookup finds nothing and sets ERROR_MOD_NOT_FOUND, so the
// helpers take their "no version" paths.
#pragma once

namespace pelto::platform {

// What GetProcAddress gives, in the one function pointer type that casts to any other without
// a warning.
using ModuleFunction = void (*)();

class SystemModule {
 public:
  // Takes a reference of its own (LoadLibraryW) that the destructor gives back (FreeLibrary).
  static SystemModule Load(const wchar_t* name);
  // Takes the module that is already in the process (GetModuleHandleW); neither loads nor
  // releases it.
  static SystemModule Find(const wchar_t* name);

  SystemModule(SystemModule&& other) noexcept;
  SystemModule& operator=(SystemModule&&) = delete;
  SystemModule(const SystemModule&) = delete;
  SystemModule& operator=(const SystemModule&) = delete;
  ~SystemModule();

  explicit operator bool() const { return module_ != nullptr; }
  // The export of that name (GetProcAddress); null when it, or the module, is missing.
  ModuleFunction Export(const char* name) const;

 private:
  SystemModule(void* module, bool owned) : module_(module), owned_(owned) {}

  void* module_;
  bool owned_;
};

}  // namespace pelto::platform
