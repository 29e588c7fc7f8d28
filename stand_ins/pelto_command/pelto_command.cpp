#include "pelto_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    size_t blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  return words;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& word, std::string& text) {
  text.clear();
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '%') {
      text += word[i];
      continue;
    }
    if (i + 2 >= word.size()) return false;
    int high = HexDigit(word[i + 1]);
    int low = HexDigit(word[i + 2]);
    if (high < 0 || low < 0) return false;
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool ParseSigned(const std::string& word, long long low, long long high, long long& value) {
  if (word.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(word.c_str(), &end, 10);
  return *end == '\0' && value >= low && value <= high;
}

bool ParseUnsigned(const std::string& word, uint64_t& value) {
  if (word.empty() || word[0] == '-') return false;
  char* end = nullptr;
  value = std::strtoull(word.c_str(), &end, 10);
  return *end == '\0';
}

// Wide text from UTF-8, for the log sink; a byte that does not fit is taken as it is.
std::wstring Widen(const std::string& text) {
  std::wstring wide;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    bool whole = extra > 0 && i + extra < text.size();
    for (int k = 1; whole && k <= extra; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!whole) {
      wide += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    uint32_t code = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
      code -= 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (code >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code);
    }
    i += extra + 1;
  }
  return wide;
}

class StandInManager : public IPeltoCommandSdkMgr {
 public:
  ~StandInManager() {
    // The calls still running finish before the library goes.
    std::vector<Worker> workers;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
  }

  void Reserved0() override {}
  void Reserved1() override {}
  void HandleCommand2(PeltoStringView command) override { Handle("HandleCommand2", command); }
  void HandleCommand3(PeltoStringView command) override { Handle("HandleCommand3", command); }
  void SetDanmuSharedResourceUpdate(IPeltoDanmuSharedResourceUpdate* sink) override {
    Registered(4, sink);
    shared_resource_ = sink;
  }
  void Reserved5() override {}
  void SetDanmuClickMessageCallback(IPeltoDanmuClickMessageCallback* sink) override {
    Registered(6, sink);
    click_ = sink;
  }
  void Reserved7() override {}
  void Reserved8() override {}
  void SetDanmuGlobalCallback(IPeltoDanmuGlobalCallback* sink) override {
    Registered(9, sink);
    global_ = sink;
  }
  void Reserved10() override {}
  void SetLogListener(IPeltoLogListener* sink) override {
    Registered(11, sink);
    log_ = sink;
  }
  void Reserved12() override {}
  void SetDanmuConfigChangeCallback(IPeltoDanmuConfigChangeCallback* sink) override {
    Registered(13, sink);
    config_ = sink;
  }
  void Reserved14() override {}
  void SetGeneralEventCallback(IPeltoGeneralEventCallback* sink) override {
    Registered(15, sink);
    event_ = sink;
  }
  void Reserved16() override {}
  void SetDanmuGeneralReportCallback(IPeltoDanmuGeneralReportCallback* sink) override {
    Registered(17, sink);
    report_ = sink;
  }
  void Reserved18() override {}
  void SetDanmuGeneralMsgCallback(IPeltoDanmuGeneralMsgCallback* sink) override {
    Registered(19, sink);
    msg_ = sink;
  }

 size_t Registrations(int* slots, const void** sinks, size_t max) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    for (size_t i = 0; i < registrations_.size() && i < max; ++i) {
      slots[i] = registrations_[i].first;
      sinks[i] = registrations_[i].second;
    }
    return registrations_.size();
  }

 private:
  void Registered(int slot, const void* sink) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    registrations_.emplace_back(slot, sink);
  }

  // One call of a sink with its arguments read from the command.
  struct Call {
    std::string sink;
    uint64_t u64 = 0;
    int32_t i32[2] = {0, 0};
    std::string text[2];
    int level = 2;
  };

  void Log(int level, const std::string& text) {
    IPeltoLogListener* log = log_.load();
    if (log != nullptr) log->OnLog(static_cast<PeltoLogLevel>(level), Widen(text).c_str());
  }

  void Handle(const char* slot, PeltoStringView view) {
    std::string command = view.data != nullptr ? std::string(view.data, view.size) : std::string();
    Log(2, std::string(slot) + ": " + std::to_string(command.size()) + " bytes");
    std::vector<std::string> words = Split(command);
    if (words[0] == "echo") {
      std::string report = std::string(slot) + ":" + command;
      Start(1, [this, report] {
        IPeltoDanmuGeneralReportCallback* sink = report_.load();
        if (sink != nullptr) sink->OnGeneralReport(PeltoStringView{report.data(), report.size()});
      });
      return;
    }
    Call call;
    long long times = 1;
    long long threads = 1;
    long long delay_ms = 0;
    bool timed = false;
    bool inline_calls = false;
    bool numbered = false;
    if (!ParseHead(words[0], call.sink, times, threads, delay_ms, timed, inline_calls, numbered) ||
        !ParseArguments(words, call) || (numbered && call.sink != "update")) {
      Log(3, "bad command");
      return;
    }
    auto body = [this, call, times, delay_ms, timed, numbered](long long thread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::vector<long long> samples;
      Call made = call;
      for (long long i = 0; i < times; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (numbered) made.u64 = (static_cast<uint64_t>(thread) << 32) | static_cast<uint64_t>(i);
        Make(made);
        if (timed) {
          samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
        }
      }
      if (timed && !samples.empty()) ReportTimes(samples);
    };
    if (inline_calls) {
      body(0);
    } else {
      for (long long thread = 0; thread < threads; ++thread) Start(1, [body, thread] { body(thread); });
    }
  }

  void ReportTimes(std::vector<long long>& samples) {
    std::sort(samples.begin(), samples.end());
    size_t p99 = std::min(samples.size() - 1, samples.size() * 99 / 100);
    std::string report = "times:" + std::to_string(samples[samples.size() / 2]) + "," +
                         std::to_string(samples[p99]);
    IPeltoDanmuGeneralReportCallback* sink = report_.load();
    if (sink != nullptr) sink->OnGeneralReport(PeltoStringView{report.data(), report.size()});
  }

  static bool ParseHead(const std::string& head, std::string& sink, long long& times,
                        long long& threads, long long& delay_ms, bool& timed,
                        bool& inline_calls, bool& numbered) {
    std::string rest = head;
    if (!rest.empty() && rest.back() == '^') {
      numbered = true;
      rest.pop_back();
    }
    if (!rest.empty() && rest.back() == '!') {
      inline_calls = true;
      rest.pop_back();
    }
    if (!rest.empty() && rest.back() == '#') {
      timed = true;
      rest.pop_back();
    }
    size_t plus = rest.find('+');
    if (plus != std::string::npos) {
      if (!ParseSigned(rest.substr(plus + 1), 0, 60000, delay_ms)) return false;
      rest.resize(plus);
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      if (!ParseSigned(rest.substr(slash + 1), 1, 64, threads)) return false;
      rest.resize(slash);
    }
    size_t star = rest.find('*');
    if (star != std::string::npos) {
      if (!ParseSigned(rest.substr(star + 1), 0, 100000000, times)) return false;
      rest.resize(star);
    }
    sink = rest;
    return !sink.empty();
  }

  static bool ParseArguments(const std::vector<std::string>& words, Call& call) {
    size_t count = words.size() - 1;
    auto text = [&](size_t word, std::string& out) { return Unescape(words[word], out); };
    auto int32 = [&](size_t word, int32_t& out) {
      long long value = 0;
      if (!ParseSigned(words[word], INT32_MIN, INT32_MAX, value)) return false;
      out = static_cast<int32_t>(value);
      return true;
    };
    const std::string& sink = call.sink;
    if (sink == "notify") return count == 0;
    if (sink == "update") {
      return count == 3 && ParseUnsigned(words[1], call.u64) && int32(2, call.i32[0]) &&
             int32(3, call.i32[1]);
    }
    if (sink == "global" || sink == "event") return count == 1 && int32(1, call.i32[0]);
    if (sink == "click" || sink == "config" || sink == "report") {
      return count == 1 && text(1, call.text[0]);
    }
    if (sink == "msg") return count == 2 && text(1, call.text[0]) && text(2, call.text[1]);
    if (sink == "log") {
      long long level = 0;
      if (count != 2 || !ParseSigned(words[1], INT32_MIN, INT32_MAX, level)) return false;
      call.level = static_cast<int>(level);
      return text(2, call.text[0]);
    }
    return false;
  }

  void Make(const Call& call) {
    const std::string& sink = call.sink;
    PeltoStringView view{call.text[0].data(), call.text[0].size()};
    if (sink == "notify" || sink == "update") {
      IPeltoDanmuSharedResourceUpdate* target = shared_resource_.load();
      if (target == nullptr) return;
      if (sink == "notify") {
        target->OnSharedResourceNotify();
      } else {
        target->OnSharedResourceUpdate(call.u64, call.i32[0], call.i32[1]);
      }
    } else if (sink == "click") {
      if (IPeltoDanmuClickMessageCallback* target = click_.load()) target->OnClickMessage(view);
    } else if (sink == "global") {
      if (IPeltoDanmuGlobalCallback* target = global_.load()) target->OnGlobalEvent(call.i32[0]);
    } else if (sink == "config") {
      if (IPeltoDanmuConfigChangeCallback* target = config_.load()) target->OnConfigChange(view);
    } else if (sink == "event") {
      if (IPeltoGeneralEventCallback* target = event_.load()) target->OnGeneralEvent(call.i32[0]);
    } else if (sink == "report") {
      if (IPeltoDanmuGeneralReportCallback* target = report_.load()) target->OnGeneralReport(view);
    } else if (sink == "msg") {
      if (IPeltoDanmuGeneralMsgCallback* target = msg_.load()) {
        target->OnGeneralMsg(call.text[0].c_str(),
                             PeltoStringView{call.text[1].data(), call.text[1].size()});
      }
    } else if (sink == "log") {
      IPeltoLogListener* log = log_.load();
      if (log != nullptr) log->OnLog(static_cast<PeltoLogLevel>(call.level), Widen(call.text[0]).c_str());
    }
  }

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  template <class Body>
  void Start(int threads, Body body) {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // Threads whose calls are over are joined here, so a long run does not pile them up.
    for (size_t i = 0; i < workers_.size();) {
      if (workers_[i].done->load()) {
        workers_[i].thread.join();
        workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    for (int i = 0; i < threads; ++i) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back(Worker{std::thread([body, done] {
                                  body();
                                  done->store(true);
                                }),
                                done});
    }
  }

  std::atomic<IPeltoDanmuSharedResourceUpdate*> shared_resource_{nullptr};
  std::atomic<IPeltoDanmuClickMessageCallback*> click_{nullptr};
  std::atomic<IPeltoDanmuGlobalCallback*> global_{nullptr};
  std::atomic<IPeltoLogListener*> log_{nullptr};
  std::atomic<IPeltoDanmuConfigChangeCallback*> config_{nullptr};
  std::atomic<IPeltoGeneralEventCallback*> event_{nullptr};
  std::atomic<IPeltoDanmuGeneralReportCallback*> report_{nullptr};
  std::atomic<IPeltoDanmuGeneralMsgCallback*> msg_{nullptr};
  std::mutex threads_mutex_;
  std::vector<Worker> workers_;
  std::vector<std::pair<int, const void*>> registrations_;
};

}  // namespace

namespace {
StandInManager& TheManager() {
  static StandInManager manager;
  return manager;
}
}  // namespace

PELTO_COMMAND_API IPeltoCommandSdkMgr* GetPeltoCommandSdkMgr() {
  if (std::getenv("PELTO_STAND_IN_NULL_MANAGER") != nullptr) return nullptr;
  return &TheManager();
}

PELTO_COMMAND_API size_t PeltoStandInRegistrations(int* slots, const void** sinks, size_t max) {
  return TheManager().Registrations(slots, sinks, max);
}
