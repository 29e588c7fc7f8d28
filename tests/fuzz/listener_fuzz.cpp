// Hands arbitrary requests to the two listeners a peer reaches: the host's ProcessManager and
// the child's ProcessService. Input: one byte picks the side, then kind (1 byte), id (8),
// category (1), type (4, little endian; the low values, where the handlers are, come up most
// often through the fuzzer's own mutations), then the payload. The host's callbacks touch every
// byte they are given, so a view that points past the request shows under the address
// sanitizer. A reply must carry the request's id, or be the default reply.

#include "ipc/ipc_message.h"
#include "manager/process_manager.h"
#include "service/process_service.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile unsigned char g_sink;

void Touch(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) g_sink = g_sink ^ static_cast<unsigned char>(data[i]);
}

struct HostCallbacks : IPeltoDanmuSharedResourceUpdate,
                       IPeltoDanmuClickMessageCallback,
                       IPeltoLogListener,
                       IPeltoDanmuConfigChangeCallback,
                       IPeltoGeneralEventCallback,
                       IPeltoDanmuGeneralReportCallback,
                       IPeltoDanmuGeneralMsgCallback {
  void OnSharedResourceNotify() override {}
  void OnSharedResourceUpdate(uint64_t, int32_t, int32_t) override {}
  void OnClickMessage(PeltoStringView message) override { Touch(message.data, message.size); }
  void OnLog(PeltoLogLevel, const wchar_t*) override {}
  void OnConfigChange(PeltoStringView config) override { Touch(config.data, config.size); }
  void OnGeneralEvent(int) override {}
  void OnGeneralReport(PeltoStringView report) override { Touch(report.data, report.size); }
  void OnGeneralMsg(const char* name, PeltoStringView message) override {
    if (name == nullptr) std::abort();
    Touch(name, std::strlen(name));
    Touch(message.data, message.size);
  }
};

ProcessManager& Manager() {
  static HostCallbacks callbacks;
  static ProcessManager* manager = [] {
    auto* made = new ProcessManager();
    made->SetDanmuSharedResourceUpdate(&callbacks);
    made->SetDanmuClickMessageCallback(&callbacks);
    made->SetLogListener(&callbacks);
    made->SetDanmuConfigChangeCallback(&callbacks);
    made->SetGeneralEventCallback(&callbacks);
    made->SetDanmuGeneralReportCallback(&callbacks);
    made->SetDanmuGeneralMsgCallback(&callbacks);
    return made;
  }();
  return *manager;
}

ProcessService& Service() {
  static ProcessService* service = new ProcessService();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kFixed = 1 + 1 + 8 + 1 + 4;
  if (size < kFixed) return 0;
  IpcMessage request;
  request.kind = data[1];
  std::memcpy(&request.id, data + 2, 8);
  request.category = data[10];
  request.type = static_cast<uint32_t>(data[11]) | (static_cast<uint32_t>(data[12]) << 8) |
                 (static_cast<uint32_t>(data[13]) << 16) | (static_cast<uint32_t>(data[14]) << 24);
  request.payload.assign(reinterpret_cast<const char*>(data) + kFixed, size - kFixed);
  request.length = static_cast<uint32_t>(request.payload.size());

  const IpcMessage reply =
      (data[0] & 1) ? Service().OnMessageReceived(&request) : Manager().OnMessageReceived(&request);
  if (reply.id != request.id && reply.id != IpcMessage().id) std::abort();
  if (reply.length > reply.payload.size()) std::abort();
  return 0;
}
