// gzip of a 30 KB log container through BCCompression, against zlib called directly with the
// same parameters (level default, window 31, memory level 8) and a buffer from deflateBound.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "Beacon/Internals/Network/BCCompression.h"
#include "Beacon/Internals/Model/BCLogContainer.h"
#include "bench/store_bench_support.h"

// Adds logs with distinct payloads, re-serializing the whole container each time, until it reaches
// 30 KiB or holds 1000 logs. The log that crosses the threshold is kept, so the result is at least
// 30 KiB unless the cap is hit first.
static std::string containerJson() {
  std::vector<BCLogPtr> logs;
  for (int i = 0; logs.size() < 1000; ++i) {
    auto log = benchLog(0);
    log->payload = "event-" + std::to_string(i) + "-screen-main-" + std::to_string(i * 7);
    logs.push_back(log);
    BCLogContainer c("batch", logs);
    if (c.serializeLog()->size() >= 30 * 1024) break;
  }
  return *BCLogContainer("batch", logs).serializeLog();
}

static void BM_BCCompression30KB(benchmark::State& state) {
  std::string json = containerJson();
  for (auto _ : state) benchmark::DoNotOptimize(BCCompression::compressData(json));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
  // Recorded because the input size follows from the payloads rather than being fixed.
  state.counters["input_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_BCCompression30KB)->Unit(benchmark::kMicrosecond);

static void BM_ZlibDirect30KB(benchmark::State& state) {
  std::string json = containerJson();
  for (auto _ : state) {
    z_stream zs{};
    // Window bits 31 are 15 plus 16: a 32 KiB window with a gzip wrapper instead of zlib's.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The worst-case bound lets a single deflate call with Z_FINISH complete without growing the
    // buffer.
    std::string out(deflateBound(&zs, json.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(json.data());
    zs.avail_in = static_cast<uInt>(json.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Trims the buffer to the bytes actually written.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_ZlibDirect30KB)->Unit(benchmark::kMicrosecond);
