// A host's view of the library: the public headers alone, and the shared library to link.
#include "pelto/process_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace {

class HostListener : public IProcessManagerListener {
 public:
  void OnConnectStatus(bool) override {}
  void Reserved() override {}
  void OnGlobalEvent(int) override {}
};

class HostLog : public IPeltoLogListener {
 public:
  void OnLog(PeltoLogLevel, const wchar_t* text) override { lines += std::wstring(text) + L"\n"; }
  std::wstring lines;
};

TEST(HostLink, TheLibrarysManagerAndInterfacesServeAHost) {
  IProcessManager& manager = IProcessManager::GetInstance();
  EXPECT_EQ(&manager, &IProcessManager::GetInstance());

  // The listener's special members come from the library.
  HostListener listener;
  HostListener copy(listener);
  copy = listener;
  static_assert(std::has_virtual_destructor<IProcessManagerListener>::value, "slot 0");
  static_assert(std::has_virtual_destructor<IProcessManager>::value, "slot 0");

  HostLog log;
  manager.SetLogListener(&log);
  manager.SetDanmuSharedResourceUpdate(nullptr);
  manager.SetDanmuClickMessageCallback(nullptr);
  manager.SetDanmuConfigChangeCallback(nullptr);
  manager.SetGeneralEventCallback(nullptr);
  manager.SetDanmuGeneralReportCallback(nullptr);
  manager.SetDanmuGeneralMsgCallback(nullptr);
  // No child: dropped at once, and nothing to log.
  const std::string text("abc\0def", 7);
  manager.SendCommand2(PeltoStringView{text.data(), text.size()});
  manager.SendCommand3(PeltoStringView{text.data(), text.size()});
  manager.SetLogListener(nullptr);
  EXPECT_EQ(log.lines, L"");
}

}  // namespace
