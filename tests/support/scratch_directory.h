// A fresh directory under the system's temporary directory for one test, removed with all it
// holds when the test ends. Framework-free, so benchmarks use it too.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win32.h"

namespace pelto::test {

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const char* tag) {
    static std::atomic<unsigned> sequence{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("pelto-") + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(++sequence) + "-" + std::to_string(stamp % 1000000));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory, or a name inside it, as the wide text the Win32 calls take.
  std::wstring wide() const { return path_.wstring(); }
  std::wstring wide(const std::wstring& name) const { return (path_ / name).wstring(); }

 private:
  std::filesystem::path path_;
};

}  // namespace pelto::test
