// The telemetry runtime's speed, on the real executor and a real log store:
// - the caller's cost of enqueueItem (it never waits for the disk; goal p99 under 20 us);
// - enqueue-to-durable throughput of a 10,000-log burst against raw SQLite autocommit inserts
//   with the same synchronous setting, in the same run (goal: at least 10 times the raw rate);
// - when a lone log leaves with the default 3-second interval, by the real clock (within [3, 4] s).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "Beacon/Internals/Channel/BCChannelGroupDefault.h"
#include "bench/store_bench_support.h"

namespace {

// Answers every batch at once with 200, or only counts it.
class BenchIngestion : public BCIngestionProtocol {
 public:
  void sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>&,
                 BCSendAsyncCompletionHandler handler) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++batches;
      firstBatchAt = std::chrono::steady_clock::now();
    }
    changed.notify_all();
    platform::HttpResponse ok;
    ok.statusCode = 200;
    handler(data->batchId().value_or(""), ok, std::string(), std::nullopt);
  }
  void sendAsync(const BCLogContainerPtr& d, BCSendAsyncCompletionHandler h) override {
    sendAsync(d, std::nullopt, std::move(h));
  }
  void sendAsync(const BCLogContainerPtr& d, const std::optional<std::string>&, const std::optional<std::string>& t,
                 BCSendAsyncCompletionHandler h) override {
    sendAsync(d, t, std::move(h));
  }
  void sendAsyncWithETag(const BCLogContainerPtr& d, const std::optional<std::string>&,
                         BCSendAsyncCompletionHandler h) override {
    sendAsync(d, std::nullopt, std::move(h));
  }
  void addDelegate(const std::shared_ptr<BCIngestionDelegate>&) override {}
  void removeDelegate(const std::shared_ptr<BCIngestionDelegate>&) override {}
  void pause() override {}
  void resume() override {}
  std::shared_ptr<BC_Reachability> reachability() override { return nullptr; }
  void setReachability(std::shared_ptr<BC_Reachability>) override {}
  bool isPaused() override { return false; }
  void setPaused(bool) override {}
  bool isReadyToSend() override { return true; }
  void setEnabled(bool, bool) override {}
  void sendCallAsync(const std::shared_ptr<BCIngestionCall>&) override {}
  void callCompletedWithResult(BCIngestionCall&, std::int64_t) override {}
  bool isNetworkReachable() override { return true; }

  std::mutex mutex;
  std::condition_variable changed;
  int batches = 0;
  std::chrono::steady_clock::time_point firstBatchAt;
};

struct Runtime {
  BenchDirectory dir;
  std::shared_ptr<BenchIngestion> ingestion = std::make_shared<BenchIngestion>();
  std::shared_ptr<BCChannelGroupDefault> group = BCChannelGroupDefault::create(ingestion);
  std::shared_ptr<CompletedLogCounter> counter = std::make_shared<CompletedLogCounter>();
  std::shared_ptr<BCChannelUnitProtocol> unit =
      group->addChannelUnitWithConfiguration(BCChannelUnitConfiguration::defaultConfiguration("Bench"));
  Runtime() {
    group->addDelegate(counter);
    group->logsDispatchQueue()->sync([] {});  // the group is the unit's delegate from here on
  }
};

}  // namespace

static void BM_EnqueueItemCallerLatency(benchmark::State& state) {
  constexpr int kLogs = 10000;
  Runtime runtime;
  std::vector<BCLogPtr> logs;
  for (int i = 0; i < kLogs; ++i) logs.push_back(benchLog());
  std::vector<double> micros;
  micros.reserve(kLogs);
  for (auto _ : state) {
    for (int i = 0; i < kLogs; ++i) {
      auto start = std::chrono::steady_clock::now();
      runtime.unit->enqueueItem(logs[i], BCFlagsNormal);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    runtime.counter->waitFor(kLogs);
  }
  reportCallerLatency(state, micros);
}
BENCHMARK(BM_EnqueueItemCallerLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 logs enqueued at once, until every one is stored (the unit is held paused, so only the
// saving is measured).
static void BM_EnqueueToDurableBurst(benchmark::State& state) {
  constexpr int kLogs = 10000;
  Runtime runtime;
  auto holder = std::make_shared<int>(0);
  runtime.unit->pauseWithIdentifyingObject(holder);
  std::vector<BCLogPtr> logs;
  for (int i = 0; i < kLogs; ++i) logs.push_back(benchLog());
  for (auto _ : state) {
    for (const auto& log : logs) runtime.unit->enqueueItem(log, BCFlagsNormal);
    runtime.counter->waitFor(kLogs);
  }
  state.SetItemsProcessed(kLogs);
  state.counters["logs_per_s"] = benchmark::Counter(kLogs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnqueueToDurableBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One autocommit insert per log on one open connection, with the store's file settings.
static void BM_RawSQLiteAutocommitInserts(benchmark::State& state) { runRawSQLiteAutocommitInserts(state); }
BENCHMARK(BM_RawSQLiteAutocommitInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One log with the default interval: the time from its enqueue to the batch leaving.
static void BM_FlushTimingRealClock(benchmark::State& state) {
  Runtime runtime;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    runtime.unit->enqueueItem(benchLog(), BCFlagsNormal);
    std::unique_lock<std::mutex> lock(runtime.ingestion->mutex);
    runtime.ingestion->changed.wait_for(lock, std::chrono::seconds(10), [&] { return runtime.ingestion->batches > 0; });
    seconds = std::chrono::duration<double>(runtime.ingestion->firstBatchAt - start).count();
  }
  state.counters["flush_after_s"] = seconds;
}
BENCHMARK(BM_FlushTimingRealClock)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
