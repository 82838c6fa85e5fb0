// The crash-time save of the log buffer, timed inside a forked child as a crash runs it: 60 slots
// of typical buffered logs (a handled-error log's archive) with an encrypted token each, written
// with open, write and close only. Goal: under 20 ms for 60 slots.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"
#include "BeaconCrashes/Model/BCHandledErrorLog.h"

namespace {

double nowSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_CrashTimeBufferSave(benchmark::State& state) {
  const int filled = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/kx-crashes-bench-XXXXXX";
  const std::string directory = ::mkdtemp(pattern);
  BCCrashesLogBuffer::setUp(directory);
  BCHandledErrorLog log;
  log.errorId = "1044C93A-2D9C-473C-943B-86EEF4100B0E";
  log.exception = std::make_shared<BCException>();
  log.exception->type = "NSInvalidArgumentException";
  log.exception->message = std::string(200, 'm');
  log.setSid("6F1A2C3B-7E4D-4B90-A6C2-19D3E8F07B54");
  auto archive = *platform::KeyedArchiver::archive(log);
  const std::string token(88, 't');
  for (int i = 0; i < filled; ++i) BCCrashesLogBuffer::fill(i, archive, token, "internal" + std::to_string(i), i);

  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const double start = nowSeconds();
      bc_save_log_buffer();
      const double elapsed = nowSeconds() - start;
      (void)!::write(pipeFds[1], &elapsed, sizeof elapsed);
      ::_exit(0);
    }
    double elapsed = 0;
    (void)!::read(pipeFds[0], &elapsed, sizeof elapsed);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    state.SetIterationTime(elapsed);
  }
  state.counters["archive_bytes"] = static_cast<double>(archive.size());
  BCCrashesLogBuffer::setUp(directory);
  std::filesystem::remove_all(directory);
}

BENCHMARK(BM_CrashTimeBufferSave)->Arg(60)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
