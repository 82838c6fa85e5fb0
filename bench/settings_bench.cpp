// Settings reads against a bare hash-map lookup of the same keys, in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"

namespace {

// Sixty keys, split evenly between the persistent and the registered domain by index parity.
constexpr int kKeys = 60;

std::string keyName(int i) { return "SettingKeyNumber" + std::to_string(i); }

struct Fixture {
  kx_test::TempFolder temp{"kx-settings-bench"};
  std::filesystem::path dir = temp.path();
  std::unique_ptr<platform::Settings> store;
  std::unordered_map<std::string, std::int64_t> plain;

  Fixture() {
    store = std::make_unique<platform::Settings>(dir / "settings");
    platform::ValueDictionary registered;
    for (int i = 0; i < kKeys; ++i) {
      // Odd indices go into the persistent domain and even ones only into the registered defaults,
      // so key 31 is persistent and key 30 registered; the plain map holds all sixty with the same
      // values.
      if (i % 2)
        store->setInteger(i, keyName(i));
      else
        registered[keyName(i)] = i;
      plain[keyName(i)] = i;
    }
    store->registerDefaults(registered);
  }
};

// A function-local static is built once, on first use, and shared by every benchmark here,
// including the four threads of the contended run; C++ makes that first construction thread-safe.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SettingsIntegerForKey(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = keyName(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(f.store->integerForKey(key));
}
// 31 is odd and so persistent; 30 is even and so only registered.
BENCHMARK(BM_SettingsIntegerForKey)->Arg(31)->Arg(30);  // persistent / registered domain

void BM_SettingsBoolForKey(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = keyName(31);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->boolForKey(key));
}
BENCHMARK(BM_SettingsBoolForKey);

void BM_SettingsObjectForKey(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = keyName(31);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->objectForKey(key));
}
BENCHMARK(BM_SettingsObjectForKey);

void BM_SettingsIntegerForKeyContended(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = keyName(31);
  for (auto _ : state) benchmark::DoNotOptimize(f.store->integerForKey(key));
}
// Four threads read the same key of the one shared store at once.
BENCHMARK(BM_SettingsIntegerForKeyContended)->Threads(4);

// One saved change: lock the folder, read the file again, merge, write it atomically and sync it.
void BM_SettingsSaveOneChange(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t i = 0;
  for (auto _ : state) {
    // The pre-increment gives each iteration a value different from the previous iteration's, so
    // every synchronize has a change to merge and write.
    f.store->setInteger(++i, keyName(1));
    if (!f.store->synchronize()) state.SkipWithError("the settings could not be saved");
  }
}
// Wall-clock time, so the waits for the write and the sync count, not just CPU time.
BENCHMARK(BM_SettingsSaveOneChange)->UseRealTime();

// Baseline: the same key found in a bare hash map, with no settings layer.
void BM_UnorderedMapLookup(benchmark::State& state) {
  auto& f = fixture();
  const std::string key = keyName(31);
  for (auto _ : state) {
    auto it = f.plain.find(key);
    benchmark::DoNotOptimize(it == f.plain.end() ? 0 : it->second);
  }
}
BENCHMARK(BM_UnorderedMapLookup);

}  // namespace
