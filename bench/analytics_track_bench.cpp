// The analytics service's speed on the real executor and a real log store (the endpoint is the
// placeholder, so channels only store):
// - the caller's cost of trackEvent with 0 and 20 typed properties (p50/p99): validation and the
//   hand-over to the channel, never the disk;
// - events per second from trackEvent until stored, against raw SQLite autocommit inserts with
//   the store's file settings, in the same run.
#include <benchmark/benchmark.h>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "bench/store_bench_support.h"
#include "platform/settings/settings.h"

namespace {

// The telemetry started with the analytics service in a private folder and settings file.
struct Telemetry {
  BenchDirectory dir;
  std::shared_ptr<CompletedLogCounter> counter = std::make_shared<CompletedLogCounter>();
  Telemetry() {
    platform::Settings::setStandard(std::make_shared<platform::Settings>(dir.root / "settings"));
    // Room for every event: a full store evicts on each save, which is another measure.
    BCBeacon::sharedInstance()->setMaxStorageSize(512ll << 20, nullptr);
    BCBeacon::start(std::string("bench-secret"), {BCAnalytics::serviceClass()});
    BCBeacon::sharedInstance()->channelGroup()->addDelegate(counter);
  }
  ~Telemetry() {
    // Let the channels finish their work before their folder goes.
    BCBeacon::sharedInstance()->channelGroup()->logsDispatchQueue()->sync([] {});
    BCBeacon::resetSharedInstance();
    BCAnalytics::resetSharedInstance();
    BCSessionContext::resetSharedInstance();
    platform::Settings::setStandard(nullptr);
  }
};

std::shared_ptr<BCEventProperties> typedProperties(int count) {
  if (count == 0) return nullptr;
  auto props = std::make_shared<BCEventProperties>();
  for (int i = 0; i < count; ++i) {
    const std::string key = "property." + std::to_string(i);
    switch (i % 5) {
      case 0: props->setString("value " + std::to_string(i), key); break;
      case 1: props->setInt64(i, key); break;
      case 2: props->setDouble(i + 0.5, key); break;
      case 3: props->setBool(i % 2 == 0, key); break;
      default: props->setDate(platform::Date(std::chrono::seconds(1700000000 + i)), key); break;
    }
  }
  return props;
}

}  // namespace

static void BM_TrackEventCallerLatency(benchmark::State& state) {
  constexpr int kEvents = 5000;
  Telemetry telemetry;
  const auto props = typedProperties(static_cast<int>(state.range(0)));
  std::vector<double> micros;
  micros.reserve(kEvents);
  for (auto _ : state) {
    const int before = telemetry.counter->count();
    for (int i = 0; i < kEvents; ++i) {
      const auto start = std::chrono::steady_clock::now();
      BCAnalytics::trackEvent("Benchmarked", props);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    telemetry.counter->waitFor(before + kEvents);
  }
  reportCallerLatency(state, micros);
}
BENCHMARK(BM_TrackEventCallerLatency)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Events tracked back to back until every one is stored.
static void BM_TrackEventToStore(benchmark::State& state) {
  constexpr int kEvents = 10000;
  Telemetry telemetry;
  const auto props = typedProperties(5);
  for (auto _ : state) {
    const int before = telemetry.counter->count();
    for (int i = 0; i < kEvents; ++i) BCAnalytics::trackEvent("Stored", props);
    telemetry.counter->waitFor(before + kEvents);
  }
  state.SetItemsProcessed(kEvents);
  state.counters["events_per_s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackEventToStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One autocommit insert per log on one open connection, with the store's file settings.
static void BM_RawSQLiteAutocommitInserts(benchmark::State& state) { runRawSQLiteAutocommitInserts(state); }
BENCHMARK(BM_RawSQLiteAutocommitInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
