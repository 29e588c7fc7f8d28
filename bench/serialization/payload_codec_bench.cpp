// Encoding and decoding the payload of each message type that carries fields, against a plain
// append of the same bytes into a std::string measured in the same run. Prints each figure and
// the ratio of codec to baseline at the end.

#include "ipc/ipc_message_builder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kProcess = static_cast<uint32_t>(IpcMessageCategory::Process);

const std::string kCommand = R"({"cmd":"danmu.toggle","args":{"visible":true,"layer":3}})";
const std::string kClick = R"({"id":123456789,"x":640,"y":360,"button":"left"})";
const std::string kName = "general.msg";

// One row of the benchmark table. The writers stay separate so that FieldBytes can run each one
// alone; read must take the fields in the same order and with the same types as the writers put
// them.
struct PayloadType {
  const char* name;
  IpcMessageType type;
  std::vector<std::function<void(IpcMessageBuilder&)>> fields;  // one writer per field
  std::function<void(IpcMessageBuilder&)> read;                 // all fields
};

void WriteAll(const PayloadType& t, IpcMessageBuilder& b) {
  for (const auto& field : t.fields) field(b);
}

// Built on the first call and kept until the program ends, so the element addresses that main
// hands to the benchmarks stay valid while they run.
const std::vector<PayloadType>& Types() {
  static const std::vector<PayloadType> types = {
      {"SdkCommand2", IpcMessageType::SdkCommand2,
       {[](IpcMessageBuilder& b) { b.WriteString(kCommand); }},
       [](IpcMessageBuilder& b) {
         // The decoded values go to DoNotOptimize here and in the other readers, so that the
         // compiler cannot drop the decoding as unused work.
         std::string s;
         b.ReadString(s);
         benchmark::DoNotOptimize(s);
       }},
      {"SharedResourceUpdate", IpcMessageType::SharedResourceUpdate,
       {[](IpcMessageBuilder& b) { b.WriteUInt64(0x00007FF6A1B2C3D4); },
        [](IpcMessageBuilder& b) { b.WriteInt32(1920); },
        [](IpcMessageBuilder& b) { b.WriteInt32(1080); }},
       [](IpcMessageBuilder& b) {
         uint64_t handle;
         int32_t width, height;
         b.ReadUInt64(handle).ReadInt32(width).ReadInt32(height);
         benchmark::DoNotOptimize(handle);
         benchmark::DoNotOptimize(width);
         benchmark::DoNotOptimize(height);
       }},
      {"ClickMessage", IpcMessageType::ClickMessage,
       {[](IpcMessageBuilder& b) { b.WriteString(kClick); }},
       [](IpcMessageBuilder& b) {
         std::string s;
         b.ReadString(s);
         benchmark::DoNotOptimize(s);
       }},
      {"GlobalEvent", IpcMessageType::GlobalEvent, {[](IpcMessageBuilder& b) { b.WriteInt32(5); }},
       [](IpcMessageBuilder& b) {
         int32_t value;
         b.ReadInt32(value);
         benchmark::DoNotOptimize(value);
       }},
      {"GeneralMsg", IpcMessageType::GeneralMsg,
       {[](IpcMessageBuilder& b) { b.WriteString(kName); },
        [](IpcMessageBuilder& b) { b.WriteString(kClick); }},
       [](IpcMessageBuilder& b) {
         std::string first, second;
         b.ReadString(first).ReadString(second);
         benchmark::DoNotOptimize(first);
         benchmark::DoNotOptimize(second);
       }},
  };
  return types;
}

// The bytes of each field of a type, as the codec writes them.
std::vector<std::string> FieldBytes(const PayloadType& t) {
  std::vector<std::string> fields;
  for (const auto& field : t.fields) {
    // A fresh builder for each field, so its payload holds that field's bytes alone:
    // SharedResourceUpdate gives three strings, GeneralMsg two.
    IpcMessageBuilder one(kProcess, static_cast<uint32_t>(t.type));
    field(one);
    fields.push_back(one.message_.payload);
  }
  return fields;
}

// The builder is made inside the loop, so its construction and the growth of its payload are timed
// along with the writes.
void Encode(benchmark::State& state, const PayloadType* t) {
  for (auto _ : state) {
    IpcMessageBuilder builder(kProcess, static_cast<uint32_t>(t->type));
    WriteAll(*t, builder);
    benchmark::DoNotOptimize(builder.message_.payload.data());
  }
}

// The payload is encoded once, before timing starts. Each iteration then makes a new builder over
// it, because reading has to begin again at the first field; that construction is part of the
// figure.
void Decode(benchmark::State& state, const PayloadType* t) {
  IpcMessageBuilder request(kProcess, static_cast<uint32_t>(t->type));
  WriteAll(*t, request);
  const std::string payload = request.message_.payload;
  for (auto _ : state) {
    IpcMessageBuilder reply(kProcess, static_cast<uint32_t>(t->type), payload);
    t->read(reply);
  }
}

// The field bytes are prepared outside the loop, leaving only the appends to be timed. The string
// starts empty in each iteration and takes one append per field, so it pays for its own growth as
// the encoder does.
void Baseline(benchmark::State& state, const PayloadType* t) {
  const std::vector<std::string> fields = FieldBytes(*t);
  for (auto _ : state) {
    std::string out;
    for (const std::string& field : fields) out.append(field);
    benchmark::DoNotOptimize(out.data());
  }
}

// Keeps the console output and remembers each figure for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores only plain iteration runs that had no error; aggregates such as a mean or median are
  // left out. If a benchmark is repeated, each repetition overwrites the one before, so the last
  // one supplies the ratio.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Call after the run, when times_ is filled. A type needs all three figures: if a filter leaves
  // out its baseline, Find gives 0 and the row is skipped, which also avoids dividing by zero.
  // With a baseline of 20 ns and an encode of 50 ns, encode/b prints 2.5.
  void PrintRatios() const {
    std::printf("\n%-22s %12s %12s %12s %10s %10s\n", "type", "baseline ns", "encode ns",
                "decode ns", "encode/b", "decode/b");
    for (const PayloadType& t : Types()) {
      const std::string name = t.name;
      const double base = Find("Baseline/" + name);
      const double enc = Find("Encode/" + name);
      const double dec = Find("Decode/" + name);
      if (base <= 0 || enc <= 0 || dec <= 0) continue;
      std::printf("%-22s %12.1f %12.1f %12.1f %10.1f %10.1f\n", t.name, base, enc, dec,
                  enc / base, dec / base);
    }
  }

 private:
  // Returns 0.0 for a name with no stored figure, which PrintRatios takes as not measured.
  double Find(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const PayloadType& t : Types()) {
    const std::string name = t.name;
    // PrintRatios looks the figures up by these same prefixes and type names, so a change to
    // either must be made in both places. The pointer to t outlives this loop because it points
    // into the static table.
    benchmark::RegisterBenchmark(("Baseline/" + name).c_str(), Baseline, &t);
    benchmark::RegisterBenchmark(("Encode/" + name).c_str(), Encode, &t);
    benchmark::RegisterBenchmark(("Decode/" + name).c_str(), Decode, &t);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
