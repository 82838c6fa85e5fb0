// The telemetry under a burst, on the real executor and a real log store at its default 10 MiB
// limit (the endpoint is the placeholder, so channels only store):
// - 1,000,000 events tracked back to back, at the default store size and at a 50 MiB store: the
//   peak resident memory (and heap in use) above the process's level before the burst and what is
//   left of it 5 s after the backlog drained, the caller's cost per trackEvent (p50/p99/max), and how long a
//   critical event tracked halfway through takes to be in the store; and where the caller's time went:
//   its CPU time, how often it waited (a lock, a wake-up), was preempted or took a page fault,
//   and how many heap allocations it made per call;
// - the same for 100,000 and 300,000 small events (one string property) at both store sizes, where
//   what waits holds many more objects for the same stored bytes;
// - durable throughput with the store at its limit, through trackEvent and through the store's
//   group save alone, against raw SQLite autocommit inserts in the same run;
// - 12,000 events tracked back to back on an empty store, where they all fit: how many were
//   dropped before the store (none should be);
// - the caller's cost (allocations, p50/p99) with the crash service running beside analytics, as
//   the program runs them: it keeps each log's archive for the crash-time buffer, on the caller's
//   thread.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <thread>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Channel/BCSaveBacklog.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Storage/BCLogDBStorage.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "BeaconAnalytics/Model/BCEventLog.h"
#include "BeaconCrashes/BCCrashes.h"
#include "bench/store_bench_support.h"
#include "platform/settings/settings.h"

// Every heap allocation of this program is counted for the thread that makes it, so the burst can
// tell how many a trackEvent costs its caller. (Kept out of line: inlined, the compiler would see
// each delete's free() beside a new.)
namespace {
thread_local std::uint64_t threadAllocations = 0;
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  ++threadAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++threadAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// The process's resident memory, from the kernel's own account of it.
std::int64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// The calling thread's own account from the kernel: CPU time, waits, preemptions, page faults.
struct ThreadUsage {
  double cpuSeconds = 0;
  long waits = 0, preemptions = 0, pageFaults = 0;
  static ThreadUsage now() {
    rusage r{};
    ::getrusage(RUSAGE_THREAD, &r);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(r.ru_utime) + seconds(r.ru_stime), r.ru_nvcsw, r.ru_nivcsw, r.ru_minflt + r.ru_majflt};
  }
};

// The bytes the program's heap has handed out and not taken back, by the C library's account.
std::int64_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// Samples the resident memory every few milliseconds and the heap in use every 100 ms until
// stopped; keeps the highest of each (what the heap holds apart from what stays resident around
// it). The heap's account walks the allocator's free lists under its lock, so taken every few
// milliseconds it kept the caller's own allocations waiting and made part of the tail it measures.
class PeakResidentSampler {
 public:
  PeakResidentSampler()
      : thread_([this] {
          for (int round = 0; !stop_; ++round) {
            peak_ = std::max(peak_.load(), residentBytes());
            if (round % 50 == 0) peakHeap_ = std::max(peakHeap_.load(), heapInUse());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  std::int64_t stop() {
    stop_ = true;
    thread_.join();
    return std::max(peak_.load(), residentBytes());
  }
  std::int64_t peakHeap() const { return peakHeap_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> peak_{0};
  std::atomic<std::int64_t> peakHeap_{0};
  std::thread thread_;
};

// Notes when the event of one name is finished with by its channel.
class NamedEventWatcher : public BCChannelDelegate {
 public:
  explicit NamedEventWatcher(std::string name) : name_(std::move(name)) {}
  void channelDidCompleteEnqueueingLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&) override {
    auto event = std::dynamic_pointer_cast<BCEventLog>(log);
    if (!event || event->name() != name_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    completed_ = Clock::now();
  }
  std::optional<Clock::time_point> completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::optional<Clock::time_point> completed_;
};

// Keeps the last log its channels prepared.
class LastPreparedLog : public BCChannelDelegate {
 public:
  void channelDidPrepareLog(BCChannelUnitProtocol&, const BCLogPtr& log, const std::string&, std::uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = log;
  }
  BCLogPtr log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  BCLogPtr log_;
};

// Fills the store's file straight through SQLite with copies of one event-sized log, up to the
// page limit.
void fillToLimit(const std::filesystem::path& file, std::int64_t maxPages) {
  auto bytes = BCStorageArchiveLog(*benchLog(700));
  const std::string text = platform::base64Encode(std::span<const std::uint8_t>(*bytes));
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               ("PRAGMA synchronous = OFF; PRAGMA max_page_count = " + std::to_string(maxPages) + "; BEGIN").c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO logs (groupId, log, priority, timestamp) VALUES ('Analytics', ?, 1, 0)", -1,
                     &insert, nullptr);
  for (;;) {
    sqlite3_exec(db, "SAVEPOINT one", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) {
      sqlite3_exec(db, "ROLLBACK TO one; RELEASE one", nullptr, nullptr, nullptr);
      break;
    }
    sqlite3_exec(db, "RELEASE one", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// The store made and filled to its default limit before the telemetry starts on it.
void fillStoreToItsLimit() {
  BCLogDBStorage store;
  fillToLimit(store.dbFileURL(), store.maxSizeInBytes() / store.pageSize());
}

// The telemetry started with the analytics service in a private folder and settings file, on a
// store at its default limit.
struct Telemetry {
  BenchDirectory dir;
  std::shared_ptr<CompletedLogCounter> counter = std::make_shared<CompletedLogCounter>();
  // With `crashes`, the crash service starts too, as the program starts it.
  explicit Telemetry(bool full, std::int64_t storeBytes = BCDBStorage::kDefaultMaxSizeInBytes, bool crashes = false) {
    platform::Settings::setStandard(std::make_shared<platform::Settings>(dir.root / "settings"));
    if (full) fillStoreToItsLimit();
    if (storeBytes != BCDBStorage::kDefaultMaxSizeInBytes)
      BCBeacon::sharedInstance()->setMaxStorageSize(storeBytes, nullptr);
    if (crashes)
      BCBeacon::start(std::string("bench-secret"), {BCAnalytics::serviceClass(), BCCrashes::serviceClass()});
    else
      BCBeacon::start(std::string("bench-secret"), {BCAnalytics::serviceClass()});
    group()->addDelegate(counter);
  }
  ~Telemetry() {
    waitUntilStored();
    BCBeacon::resetSharedInstance();
    BCCrashes::resetSharedInstance();
    BCAnalytics::resetSharedInstance();
    BCSessionContext::resetSharedInstance();
    platform::Settings::setStandard(nullptr);
  }
  static std::shared_ptr<BCChannelGroupDefault> group() { return BCBeacon::sharedInstance()->channelGroup(); }
  // Until nothing waits for the store.
  static void waitUntilStored() {
    auto g = group();
    do g->logsDispatchQueue()->sync([] {});
    while (g->backlog()->count() > 0);
  }
};

std::shared_ptr<BCEventProperties> fiveProperties() {
  auto props = std::make_shared<BCEventProperties>();
  props->setString("blue", "colour")
      .setInt64(-42, "count")
      .setDouble(2.5, "ratio")
      .setBool(true, "flag")
      .setDate(platform::Date(std::chrono::seconds(1700000000)), "when");
  return props;
}

std::shared_ptr<BCEventProperties> oneStringProperty() {
  auto props = std::make_shared<BCEventProperties>();
  props->setString("blue", "colour");
  return props;
}

// `events` events with `props` tracked as fast as one thread can, on a store of `storeMiB`, a
// critical event halfway: the caller's cost per call, its allocations, where its time went, the
// peak memory above the level before the burst and what is left of it once drained. With
// `freshSets`, each event gets a set of its own, made before its call (as an application that
// fills one per event): the memory then is what such events hold.
void runBurst(benchmark::State& state, int events, std::int64_t storeMiB,
              const std::shared_ptr<BCEventProperties>& props,
              std::shared_ptr<BCEventProperties> (*freshSets)() = nullptr) {
  Telemetry telemetry(false, storeMiB << 20);
  auto critical = std::make_shared<NamedEventWatcher>("CriticalMidBurst");
  Telemetry::group()->addDelegate(critical);
  std::vector<float> micros(events + 1, 0.0f);  // touched before the baseline is taken
  for (int i = 0; i < 1000; ++i) BCAnalytics::trackEvent("Warmup", props);
  Telemetry::waitUntilStored();

  for (auto _ : state) {
    const std::int64_t baseline = residentBytes();
    const std::int64_t heapBaseline = heapInUse();
    PeakResidentSampler sampler;
    Clock::time_point criticalTracked;
    const ThreadUsage usageBefore = ThreadUsage::now();
    std::uint64_t allocations = 0;
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
      const auto set = freshSets ? freshSets() : props;
      const std::uint64_t allocationsBefore = threadAllocations;
      const auto before = Clock::now();
      BCAnalytics::trackEvent("Burst", set);
      const auto after = Clock::now();
      allocations += threadAllocations - allocationsBefore;
      micros[i] = std::chrono::duration<float, std::micro>(after - before).count();
      if (i == events / 2) {
        criticalTracked = Clock::now();
        BCAnalytics::trackEvent("CriticalMidBurst", props, 2);
      }
    }
    const double callerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const ThreadUsage usageAfter = ThreadUsage::now();
    Telemetry::waitUntilStored();
    const std::int64_t peak = sampler.stop();
    state.counters["peak_rss_above_base_MiB"] = static_cast<double>(peak - baseline) / (1 << 20);
    state.counters["peak_heap_above_base_MiB"] = static_cast<double>(sampler.peakHeap() - heapBaseline) / (1 << 20);
    // What the burst still holds once the queue has long finished with it.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["rss_5s_after_drain_above_base_MiB"] = static_cast<double>(residentBytes() - baseline) / (1 << 20);
    state.counters["caller_total_s"] = callerSeconds;
    // A tail made of waits shows as waits; one made of work shows as CPU time close to the total.
    state.counters["caller_cpu_s"] = usageAfter.cpuSeconds - usageBefore.cpuSeconds;
    state.counters["caller_waits"] = static_cast<double>(usageAfter.waits - usageBefore.waits);
    state.counters["caller_preempted"] = static_cast<double>(usageAfter.preemptions - usageBefore.preemptions);
    state.counters["caller_page_faults"] = static_cast<double>(usageAfter.pageFaults - usageBefore.pageFaults);
    state.counters["caller_allocs_per_call"] = static_cast<double>(allocations) / events;
    state.counters["caller_cpu_us_per_call"] = (usageAfter.cpuSeconds - usageBefore.cpuSeconds) * 1e6 / (events + 1);
    if (auto done = critical->completed())
      state.counters["critical_durable_ms"] =
          std::chrono::duration<double, std::milli>(*done - criticalTracked).count();
    else
      state.SkipWithError("the critical event was never finished");
  }
  // The critical event is in the store.
  bool stored = false;
  Telemetry::group()->logsDispatchQueue()->sync([&] {
    Telemetry::group()->storage()->loadLogsWithGroupId("Analytics_critical", 1000, {}, std::nullopt, std::nullopt,
                                                       [&](const std::vector<BCLogPtr>& logs, const auto&) {
                                                         for (const auto& log : logs)
                                                           if (auto e = std::dynamic_pointer_cast<BCEventLog>(log);
                                                               e && e->name() == "CriticalMidBurst")
                                                             stored = true;
                                                       });
  });
  if (!stored) state.SkipWithError("the critical event is not in the store");
  micros.pop_back();
  std::vector<double> samples(micros.begin(), micros.end());
  reportCallerLatency(state, samples);
  state.counters["stored_logs"] = static_cast<double>(Telemetry::group()->storage()->countLogs());
}

}  // namespace

// One million events with five properties tracked as fast as one thread can; a critical event
// halfway. The argument is the store's size in MiB.
static void BM_MillionEventBurst(benchmark::State& state) {
  runBurst(state, 1'000'000, state.range(0), fiveProperties());
}
BENCHMARK(BM_MillionEventBurst)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small events (one string property, about 700 bytes stored): many more of them fit in a store of
// the same size, so what waits for it holds more objects per stored byte. The arguments are the
// number of events and the store's size in MiB.
// A third argument of 1 gives each event a set of its own.
static void BM_SmallEventBurst(benchmark::State& state) {
  runBurst(state, static_cast<int>(state.range(0)), state.range(1), oneStringProperty(),
           state.range(2) ? oneStringProperty : nullptr);
}
BENCHMARK(BM_SmallEventBurst)
    ->Args({100'000, 10, 0})
    ->Args({100'000, 50, 0})
    ->Args({300'000, 10, 0})
    ->Args({300'000, 50, 0})
    ->Args({300'000, 50, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What one event waiting for the store costs, beside what it will store: 5,000 events tracked
// while the group's queue is held, so every one of them waits. The heap the waiting logs hold per
// log, the bytes the backlog counts for each, the length of a log's stored form and the lower
// bound the backlog counts for it, and the time to archive a log and to read it back (the price
// of holding logs in their stored form instead), and what counting that lower bound costs.
static void BM_WaitingEventFootprint(benchmark::State& state) {
  constexpr int kEvents = 5000;
  Telemetry telemetry(false);
  // The argument: no properties (0), one string property (1), five properties (5); each event's
  // own set (fresh) or one set shared by all (as the bursts do).
  const bool fresh = state.range(1) != 0;
  auto propertiesOf = [&]() -> std::shared_ptr<BCEventProperties> {
    switch (state.range(0)) {
      case 0: return nullptr;
      case 1: return oneStringProperty();
      default: return fiveProperties();
    }
  };
  const auto props = propertiesOf();
  auto last = std::make_shared<LastPreparedLog>();
  Telemetry::group()->addDelegate(last);
  for (int i = 0; i < 100; ++i) BCAnalytics::trackEvent("Warmup", props);
  Telemetry::waitUntilStored();
  for (auto _ : state) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Telemetry::group()->logsDispatchQueue()->async([released] { released.wait(); });
    const std::size_t heapBefore = ::mallinfo2().uordblks;
    std::vector<std::shared_ptr<BCEventProperties>> sets;
    if (fresh)
      for (int i = 0; i < kEvents; ++i) sets.push_back(propertiesOf());
    for (int i = 0; i < kEvents; ++i) BCAnalytics::trackEvent("Waiting", fresh ? sets[i] : props);
    std::vector<std::shared_ptr<BCEventProperties>>().swap(sets);  // the events' maps are theirs alone now
    const std::size_t heapAfter = ::mallinfo2().uordblks;
    const auto backlog = Telemetry::group()->backlog();
    const double waiting = static_cast<double>(backlog->count());
    state.counters["heap_per_waiting_log_B"] = static_cast<double>(heapAfter - heapBefore) / waiting;
    state.counters["memory_counted_per_waiting_log_B"] = static_cast<double>(backlog->bytes()) / waiting;
    const BCLogPtr log = last->log();
    const auto archive = BCStorageArchiveLog(*log);
    state.counters["stored_length_B"] =
        static_cast<double>(platform::base64Encode(std::span<const std::uint8_t>(*archive)).size());
    state.counters["stored_length_counted_B"] = static_cast<double>(BCSaveBacklog::storedBytesAtLeast(*log));
    constexpr int kRounds = 2000;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(BCSaveBacklog::storedBytesAtLeast(*log));
    state.counters["count_stored_length_us"] =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(BCStorageArchiveLog(*log));
    state.counters["archive_us"] = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(BCStorageUnarchiveLog(*archive));
    state.counters["unarchive_us"] = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
    release.set_value();
    Telemetry::waitUntilStored();
  }
}
BENCHMARK(BM_WaitingEventFootprint)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 12,000 events without properties tracked back to back on an empty store, where all of them fit
// (about 9.6 MB of its 10 MiB): how many did not reach the store (the goal is none), and the
// caller's cost per trackEvent.
static void BM_TwelveThousandEventBurstOnAnEmptyStore(benchmark::State& state) {
  constexpr int kEvents = 12'000;
  Telemetry telemetry(false);
  std::vector<double> micros(kEvents, 0.0);
  Telemetry::waitUntilStored();
  for (auto _ : state) {
    const std::uint64_t before = Telemetry::group()->storage()->countLogs();
    const std::int64_t baseline = residentBytes();
    PeakResidentSampler sampler;
    for (int i = 0; i < kEvents; ++i) {
      const auto start = Clock::now();
      BCAnalytics::trackEvent("Burst");
      micros[i] = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
    Telemetry::waitUntilStored();
    const std::int64_t peak = sampler.stop();
    std::uint64_t after = 0;
    Telemetry::group()->logsDispatchQueue()->sync([&] { after = Telemetry::group()->storage()->countLogs(); });
    state.counters["dropped_logs"] = static_cast<double>(kEvents - static_cast<std::int64_t>(after - before));
    state.counters["peak_rss_above_base_MiB"] = static_cast<double>(peak - baseline) / (1 << 20);
  }
  reportCallerLatency(state, micros);
}
BENCHMARK(BM_TwelveThousandEventBurstOnAnEmptyStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller's cost of 100,000 events with five properties, typed (argument 1: 0) or in the string
// form (1), with analytics alone (argument 0: 0) or the crash service beside it (1): heap
// allocations per call, p50 and p99.
static void BM_CallerCostWithTheCrashService(benchmark::State& state) {
  constexpr int kEvents = 100'000;
  Telemetry telemetry(false, 50ll << 20, state.range(0) != 0);
  const auto typed = fiveProperties();
  const std::map<std::string, std::string> strings = {
      {"colour", "blue"}, {"count", "-42"}, {"ratio", "2.5"}, {"flag", "true"}, {"when", "2023-11-14"}};
  const bool stringForm = state.range(1) != 0;
  std::vector<double> micros(kEvents, 0.0);
  for (int i = 0; i < 1000; ++i) BCAnalytics::trackEvent("Warmup", typed);
  Telemetry::waitUntilStored();
  for (auto _ : state) {
    std::uint64_t allocations = 0;
    for (int i = 0; i < kEvents; ++i) {
      const std::uint64_t allocationsBefore = threadAllocations;
      const auto before = Clock::now();
      if (stringForm)
        BCAnalytics::trackEvent("Burst", strings);
      else
        BCAnalytics::trackEvent("Burst", typed);
      micros[i] = std::chrono::duration<double, std::micro>(Clock::now() - before).count();
      allocations += threadAllocations - allocationsBefore;
    }
    Telemetry::waitUntilStored();
    state.counters["caller_allocs_per_call"] = static_cast<double>(allocations) / kEvents;
  }
  reportCallerLatency(state, micros);
}
BENCHMARK(BM_CallerCostWithTheCrashService)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Events through trackEvent into a store at its limit, in rounds the backlog holds whole (so
// none is dropped): logs stored per second.
static void BM_TrackEventIntoAFullStore(benchmark::State& state) {
  constexpr int kRounds = 10, kPerRound = 4000;
  Telemetry telemetry(true);
  const auto props = fiveProperties();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const int before = telemetry.counter->count();
      for (int i = 0; i < kPerRound; ++i) BCAnalytics::trackEvent("AtTheLimit", props);
      telemetry.counter->waitFor(before + kPerRound);
    }
  }
  state.SetItemsProcessed(kRounds * kPerRound);
  state.counters["logs_per_s"] = benchmark::Counter(kRounds * kPerRound, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackEventIntoAFullStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's group save alone at its limit: saves of 500 event-sized logs, each evicting.
static void BM_StoreGroupSaveAtTheLimit(benchmark::State& state) {
  constexpr int kSaves = 40, kPerSave = 500;
  BenchDirectory dir;
  fillStoreToItsLimit();
  BCLogDBStorage store;
  std::vector<BCStorageSaveRequest> requests;
  for (int i = 0; i < kPerSave; ++i) requests.push_back({benchLog(700), "Analytics", 1});
  for (auto _ : state)
    for (int i = 0; i < kSaves; ++i)
      for (bool saved : store.saveLogs(requests))
        if (!saved) state.SkipWithError("a save failed");
  state.SetItemsProcessed(kSaves * kPerSave);
  state.counters["logs_per_s"] = benchmark::Counter(kSaves * kPerSave, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreGroupSaveAtTheLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One autocommit insert per log on one open connection, with the store's file settings.
static void BM_RawSQLiteAutocommitInserts(benchmark::State& state) { runRawSQLiteAutocommitInserts(state); }
BENCHMARK(BM_RawSQLiteAutocommitInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
