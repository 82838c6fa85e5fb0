// A 50-log container written as the upload body, against nlohmann dumping the same tree built by
// hand; and archiving one log into the store's form and back.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "Beacon/Internals/Model/BCLogContainer.h"
#include "Beacon/Internals/Model/BCModelClasses.h"
#include "Beacon/testing/records_samples.h"

namespace {

// Fifty copies of the sample log, each with the same sid and two properties, its index as text and
// a fixed path, in one container named "batch".
BCLogContainer fiftyLogs() {
  std::vector<std::shared_ptr<BCLog>> logs;
  for (int i = 0; i < 50; ++i) {
    auto log = records_test::sampleLogWithProperties();
    log->setSid("6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F");
    log->setProperties(BCLogWithProperties::Properties{{"index", std::to_string(i)}, {"path", "/home/a/b"}});
    logs.push_back(log);
  }
  return BCLogContainer("batch", std::move(logs));
}

void BM_ContainerToJsonText(benchmark::State& state) {
  auto container = fiftyLogs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Only the last body's length is kept, for the body_bytes counter.
    auto text = container.serializeLog();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ContainerToJsonText)->Unit(benchmark::kMicrosecond);

// The same document built by hand as an nlohmann tree, then dumped.
nlohmann::json handBuiltTree() {
  auto device = records_test::fullDevice();
  nlohmann::json logs = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    // Each entry spells out by hand the type, timestamp, sid, properties and device fields of one
    // log, so the dump can be set beside the container's own output for the same fifty logs.
    logs.push_back({{"type", "event"},
                    {"timestamp", "2019-08-01T09:15:30.123Z"},
                    {"sid", "6F9B2C4E-1D2A-4B8C-9E3F-0A1B2C3D4E5F"},
                    {"properties", {{"index", std::to_string(i)}, {"path", "/home/a/b"}}},
                    {"device",
                     {{"wrapperSdkVersion", "1.2.3"},
                      {"wrapperSdkName", "wrapper/sdk"},
                      {"wrapperRuntimeVersion", "9.0"},
                      {"liveUpdateReleaseLabel", "v7"},
                      {"liveUpdateDeploymentKey", "Staging"},
                      {"liveUpdatePackageHash", "abc123"},
                      {"sdkName", "beacon.macos"},
                      {"sdkVersion", "2.5.1"},
                      {"model", "ThinkPad X1"},
                      {"oemName", "LENOVO"},
                      {"osName", "Linux"},
                      {"osVersion", "6.1.0"},
                      {"osBuild", "6.1.0-18-amd64; Debian GNU/Linux 12 (bookworm)"},
                      {"osApiLevel", 33},
                      {"locale", "en_US"},
                      {"timeZoneOffset", -300},
                      {"screenSize", "1800x2880"},
                      {"appVersion", "0.1.0"},
                      {"carrierName", "Carrier"},
                      {"carrierCountry", "US"},
                      {"appBuild", "1"},
                      {"appNamespace", "com.kestrix.app"}}}});
  }
  // The array sits under one "logs" key, giving a single object at the top.
  return {{"logs", logs}};
}

// Builds the tree anew on every iteration and then dumps it, so the time includes all the json
// object allocation.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    auto text = handBuiltTree().dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMicrosecond);

// The tree is built once before the loop, so only the dump is timed; the gap to the build-and-dump
// benchmark is the cost of building the tree.
void BM_NlohmannDumpOnly(benchmark::State& state) {
  auto tree = handBuiltTree();
  for (auto _ : state) {
    auto text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDumpOnly)->Unit(benchmark::kMicrosecond);

void BM_ArchiveEncodeDecodeOneLog(benchmark::State& state) {
  BCModelClasses::registerAll();
  // Argument 0 picks the sample log with properties, 1 the full common-schema log; the label set
  // at the end names the choice.
  std::shared_ptr<BCAbstractLog> log = state.range(0) == 0
                                           ? std::shared_ptr<BCAbstractLog>(records_test::sampleLogWithProperties())
                                           : std::shared_ptr<BCAbstractLog>(records_test::fullCommonSchemaLog());
  std::size_t size = 0;
  for (auto _ : state) {
    // Each iteration archives the log and unarchives those bytes back as a BCAbstractLog, so one
    // round trip is timed; size keeps the last archive's length for the counter.
    auto bytes = platform::KeyedArchiver::archive(*log);
    size = bytes->size();
    auto back = platform::KeyedUnarchiver::unarchive<BCAbstractLog>(*bytes);
    benchmark::DoNotOptimize(back);
  }
  state.counters["archive_bytes"] = static_cast<double>(size);
  state.SetLabel(state.range(0) == 0 ? "log with properties and full device" : "common-schema log, all extensions");
}
BENCHMARK(BM_ArchiveEncodeDecodeOneLog)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
