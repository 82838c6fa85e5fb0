// Keyed archive of a 20-field record, against nlohmann's own CBOR of the same data.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "platform/data/archive.h"

namespace {

// Every field is written under a string key. Several keys differ from the member names (parentName
// is "parentProcessName", archVariant is "architectureVariantId"), so encode, decode and asJson
// must use the same keys.
struct BenchLog : platform::Archivable {
  std::string type = "appleError", sid = "5A4E3C1B-0F6D-4B2A-9C8E-7D6F5E4D3C2B", userId = "user@example.test",
              processName = "kestrix", parentName = "launchd", architecture = "x86_64", osBuild = "6.1.0-18",
              exceptionType = "SIGSEGV", exceptionCode = "SEGV_MAPERR",
              errorId = "0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";
  std::int64_t processId = 4242, parentId = 1, errorThreadId = 7, archVariant = 3;
  // This value is above the int64 range, so it exercises the unsigned path (decodeUInt64) rather
  // than the signed one.
  std::uint64_t exceptionAddress = 0xFFFFFFFFFFFF0010ULL;
  platform::Date timestamp = platform::dateFromUnixNanoseconds(1'765'000'000'123'456'789LL),
                 appLaunch = platform::dateFromUnixNanoseconds(1'764'999'000'000'000'000LL);
  double uptime = 1234.5678;
  bool fatal = true;
  // There are 64 bytes of 0xAB. asJson wraps them with json::binary, so CBOR carries them as a
  // byte string like the archive does.
  platform::Bytes reason = platform::Bytes(64, 0xAB);

  std::string className() const override { return "BenchLog"; }
  void encode(platform::KeyedArchiver& out) const override {
    out.encode("type", type);
    out.encode("sid", sid);
    out.encode("userId", userId);
    out.encode("processName", processName);
    out.encode("parentProcessName", parentName);
    out.encode("architecture", architecture);
    out.encode("osBuild", osBuild);
    out.encode("exceptionType", exceptionType);
    out.encode("exceptionCode", exceptionCode);
    out.encode("errorId", errorId);
    out.encode("processId", processId);
    out.encode("parentProcessId", parentId);
    out.encode("errorThreadId", errorThreadId);
    out.encode("architectureVariantId", archVariant);
    out.encode("exceptionAddress", exceptionAddress);
    out.encode("timestamp", timestamp);
    out.encode("appLaunchTimestamp", appLaunch);
    out.encode("uptime", uptime);
    out.encode("fatal", fatal);
    out.encode("reason", reason);
  }
  // Each field falls back to an empty or zero value when its key is absent or fails to decode. A
  // partial archive therefore gives a default-filled record instead of an error here.
  void decode(platform::KeyedUnarchiver& in) override {
    type = in.decodeString("type").value_or("");
    sid = in.decodeString("sid").value_or("");
    userId = in.decodeString("userId").value_or("");
    processName = in.decodeString("processName").value_or("");
    parentName = in.decodeString("parentProcessName").value_or("");
    architecture = in.decodeString("architecture").value_or("");
    osBuild = in.decodeString("osBuild").value_or("");
    exceptionType = in.decodeString("exceptionType").value_or("");
    exceptionCode = in.decodeString("exceptionCode").value_or("");
    errorId = in.decodeString("errorId").value_or("");
    processId = in.decodeInt64("processId").value_or(0);
    parentId = in.decodeInt64("parentProcessId").value_or(0);
    errorThreadId = in.decodeInt64("errorThreadId").value_or(0);
    archVariant = in.decodeInt64("architectureVariantId").value_or(0);
    exceptionAddress = in.decodeUInt64("exceptionAddress").value_or(0);
    timestamp = in.decodeDate("timestamp").value_or(platform::Date{});
    appLaunch = in.decodeDate("appLaunchTimestamp").value_or(platform::Date{});
    uptime = in.decodeDouble("uptime").value_or(0);
    fatal = in.decodeBool("fatal").value_or(false);
    reason = in.decodeBytes("reason").value_or(platform::Bytes{});
  }
};

// The object has the same twenty keys as encode. Dates become integer nanoseconds through
// unixNanoseconds, so both benchmarks carry equal information.
nlohmann::json asJson(const BenchLog& l) {
  return {{"type", l.type},
          {"sid", l.sid},
          {"userId", l.userId},
          {"processName", l.processName},
          {"parentProcessName", l.parentName},
          {"architecture", l.architecture},
          {"osBuild", l.osBuild},
          {"exceptionType", l.exceptionType},
          {"exceptionCode", l.exceptionCode},
          {"errorId", l.errorId},
          {"processId", l.processId},
          {"parentProcessId", l.parentId},
          {"errorThreadId", l.errorThreadId},
          {"architectureVariantId", l.archVariant},
          {"exceptionAddress", l.exceptionAddress},
          {"timestamp", platform::unixNanoseconds(l.timestamp)},
          {"appLaunchTimestamp", platform::unixNanoseconds(l.appLaunch)},
          {"uptime", l.uptime},
          {"fatal", l.fatal},
          {"reason", nlohmann::json::binary(l.reason)}};
}

// The function-local statics register BenchLog exactly once, on the first call, through the comma
// expression. Every later call returns the same filled registry.
platform::ArchiveRegistry& registry() {
  static platform::ArchiveRegistry r;
  static bool once = (r.registerClass<BenchLog>("BenchLog"), true);
  (void)once;
  return r;
}

void BM_KeyedArchiveEncodeDecode(benchmark::State& state) {
  const BenchLog log;
  auto& reg = registry();
  for (auto _ : state) {
    auto bytes = platform::KeyedArchiver::archive(log);
    // The registry lets the unarchiver map the stored class name "BenchLog" back to this type.
    auto back = platform::KeyedUnarchiver::unarchive<BenchLog>(*bytes, &reg);
    benchmark::DoNotOptimize(back.ok());
  }
  // The archive is made once more outside the timed loop, only to report its size as a counter.
  state.counters["bytes"] = static_cast<double>(platform::KeyedArchiver::archive(log)->size());
}
BENCHMARK(BM_KeyedArchiveEncodeDecode);

void BM_KeyedArchiveEncode(benchmark::State& state) {
  const BenchLog log;
  for (auto _ : state) benchmark::DoNotOptimize(platform::KeyedArchiver::archive(log));
}
BENCHMARK(BM_KeyedArchiveEncode);

void BM_KeyedArchiveDecode(benchmark::State& state) {
  // The archive is built once before the loop, so only decoding is timed.
  const auto bytes = *platform::KeyedArchiver::archive(BenchLog{});
  auto& reg = registry();
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform::KeyedUnarchiver::unarchive<BenchLog>(bytes, &reg));
  }
}
BENCHMARK(BM_KeyedArchiveDecode);

// The same fields built as a JSON object and through to_cbor/from_cbor: the floor for any
// archive on nlohmann's CBOR.
void BM_NlohmannCborEncodeDecode(benchmark::State& state) {
  const BenchLog log;
  for (auto _ : state) {
    // The JSON object is rebuilt on each iteration, so building it counts toward the encode cost,
    // as field encoding does for the keyed archive.
    auto bytes = nlohmann::json::to_cbor(asJson(log));
    auto back = nlohmann::json::from_cbor(bytes);
    benchmark::DoNotOptimize(back);
  }
  // Size of the CBOR encoding, reported beside the keyed archive's bytes counter for comparison.
  state.counters["bytes"] = static_cast<double>(nlohmann::json::to_cbor(asJson(log)).size());
}
BENCHMARK(BM_NlohmannCborEncodeDecode);

}  // namespace
