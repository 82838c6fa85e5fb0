// Costs of the foundation utilities on hot paths: a filtered log message, date text, UTF-16
// cuts, digests and masking of logged bodies.
#include <benchmark/benchmark.h>

#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/app/system_log.h"
#include "platform/crypto/aes.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/uuid.h"
#include "platform/text/utf16.h"

namespace {

void BM_LogFilteredMessage(benchmark::State& state) {
  // The logger is reset before and after, so the level set here does not carry into other
  // benchmarks.
  BCLogger::resetForTesting();
  BCLogger::setCurrentLogLevel(BCLogLevelWarning);
  for (auto _ : state) {
    BCLogVerbose(kBCLogTag, std::string("never built ") + std::to_string(42));
  }
  BCLogger::resetForTesting();
}
// Runs once on one thread and once on four threads calling together.
BENCHMARK(BM_LogFilteredMessage)->Threads(1)->Threads(4);

void BM_LogPassingMessageToNullSink(benchmark::State& state) {
  BCLogger::resetForTesting();
  BCLogger::setCurrentLogLevel(BCLogLevelVerbose);
  // The sink only keeps the line alive, so the figure is the logger's work up to the sink and not
  // any real output.
  platform::setSystemLogSink(
      [](platform::SystemLogPriority, std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  for (auto _ : state) BCLogDebug(kBCLogTag, "a message of ordinary length for the log");
  // The sink is cleared before the logger is reset.
  platform::setSystemLogSink(nullptr);
  BCLogger::resetForTesting();
}
BENCHMARK(BM_LogPassingMessageToNullSink);

void BM_DateToIso8601(benchmark::State& state) {
  // The time is taken once, so every iteration formats the same instant.
  BCDate now = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(BCUtility::dateToISO8601(now));
}
BENCHMARK(BM_DateToIso8601);

void BM_DateFromIso8601(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(BCUtility::dateFromISO8601("2019-05-07T13:24:05.123Z"));
}
BENCHMARK(BM_DateFromIso8601);

void BM_Utf16Prefix125(benchmark::State& state) {
  std::string text;
  // Each round is 8 bytes: two ASCII letters, a 2-byte character (1 unit) and a 4-byte character
  // (2 units). The 100 rounds give 500 units, and the 125-unit cut ends exactly after round 25.
  for (int i = 0; i < 100; ++i) text += "ab\xC3\xA9\xF0\x9F\x98\x80";  // 5 units per round
  for (auto _ : state) benchmark::DoNotOptimize(platform::utf16Prefix(text, 125));
}
BENCHMARK(BM_Utf16Prefix125);

void BM_Sha256Hex(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(platform::sha256Hex(data));
  // Each iteration hashes range(0) bytes, either 64 or 65536.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Hex)->Arg(64)->Arg(1 << 16);

void BM_AesEncrypt1K(benchmark::State& state) {
  // A 32-byte key and a 16-byte IV, with fixed contents, encrypt a 1024-byte plaintext.
  std::vector<std::uint8_t> key(32, 1), iv(16, 2), plain(1024, 3);
  for (auto _ : state) benchmark::DoNotOptimize(platform::Aes256Cbc::encrypt(key, iv, plain));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_AesEncrypt1K);

void BM_UuidV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::uuidV4String().value());
}
BENCHMARK(BM_UuidV4);

void BM_MaskTokenInBody(benchmark::State& state) {
  // range(0) spaces of padding sit ahead of the two fields, so the pattern scans that much text
  // before it matches; the two sizes are 1 KiB and 256 KiB.
  std::string body = "{\"logs\":[" + std::string(static_cast<size_t>(state.range(0)), ' ') +
                     "],\"token\":\"secret\",\"redirect_uri\":\"https://x\"}";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        BCUtility::obfuscateString(body, "\"(token|redirect_uri)\"\\s*:\\s*\"[^\"]*\"", "\"$1\":\"***\""));
  }
  // Throughput counts the whole body, padding and JSON around it included.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MaskTokenInBody)->Arg(1 << 10)->Arg(1 << 18);

}  // namespace
