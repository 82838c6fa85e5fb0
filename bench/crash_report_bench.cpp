// Crash reports: the time from a fault to the written report in a real crashing child (20
// threads, about a hundred images), a live report in this process, report bytes per frame, and
// the encoder's sizing pass against the protobuf library's packed size of the same message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_report.h"
#include "PMCrashReporter/Source/pmcrash_report.pb-c.h"
#include "PMCrashReporter/Source/pmcrash_reporter.h"
#include "platform/crash/pmcrash_thread_suspend.h"
#include "platform/testing/temp_folder.h"

extern char** environ;

namespace {

// The crasher is built beside the crash engine's tests.
std::string crasher_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../PMCrashReporter/pmcrash_crasher";
}

// Where one crash's time went, from the child's phase marks (nanoseconds): until every other
// thread was stopped; the longest any thread took from its stop request being sent to its answer
// (a thread that is runnable answers only once the scheduler gives it a processor); and how long
// the writing thread itself waited for a processor between the fault and the written report.
struct CrashPhases {
  long long stopped_ns = 0;
  long long slowest_answer_ns = 0;
  long long writer_runqueue_ns = 0;
};

// One crash of the child: fault-to-written nanoseconds, threads and images, or false. `phases`
// (when given) receives where the time went.
bool crash_once(const std::string& crasher, const std::string& folder, bool symbols, long long* ns, int* threads,
                int* images, const char* load = "bench", CrashPhases* phases = nullptr) {
  const std::string timing = folder + "/timing";
  std::vector<std::string> env = {"XDG_CACHE_HOME=" + folder, "PMCRASH_TIMING=" + timing};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {crasher, "segv", "bsd", load};
  if (!symbols) args.push_back("nosym");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawn(&pid, crasher.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(timing);
  if (!(in >> *ns >> *threads >> *images)) return false;
  // Then one phase a line: "<name> <detail> <microseconds after the fault> <processor microseconds>".
  std::string name;
  long long detail = 0, us = 0, cpu_us = 0;
  std::map<long long, long long> sent_us;
  while (phases != nullptr && in >> name >> detail >> us >> cpu_us) {
    if (name == "stopped") phases->stopped_ns = us * 1000;
    if (name == "stop-sent") sent_us[detail] = us;
    if (name == "stop-answer" && sent_us.count(detail) != 0)
      phases->slowest_answer_ns = std::max(phases->slowest_answer_ns, (us - sent_us[detail]) * 1000);
    if (name == "writer-runqueue-wait") phases->writer_runqueue_ns = detail * 1000;
  }
  return true;
}

void BM_FaultToReportWritten(benchmark::State& state) {
  const std::string crasher = crasher_path();
  kx_test::TempFolder folder("pmcrash-bench");
  int threads = 0, images = 0;
  for (auto _ : state) {
    long long ns = 0;
    if (!crash_once(crasher, folder.path().string(), state.range(0) != 0, &ns, &threads, &images)) {
      state.SkipWithError(("crasher did not report (built? " + crasher + ")").c_str());
      return;
    }
    state.SetIterationTime((double)ns / 1e9);
  }
  state.counters["threads"] = threads;
  state.counters["images"] = images;
}
BENCHMARK(BM_FaultToReportWritten)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("symbols")
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// The same with 20 threads busy in malloc, stdio and dlopen/dlclose beside 3 parked ones (the
// loader's list is read while one of them may be half-way through a dlopen): the median and the
// 99th percentile of 20 crashes.
void BM_FaultToReportWrittenWithBusyThreads(benchmark::State& state) {
  const std::string crasher = crasher_path();
  kx_test::TempFolder folder("pmcrash-bench");
  int threads = 0, images = 0;
  std::vector<double> ms, stop_ms, after_stop_ms, slowest_answer_ms, writer_runqueue_ms;
  for (auto _ : state) {
    long long ns = 0;
    CrashPhases phases;
    if (!crash_once(crasher, folder.path().string(), true, &ns, &threads, &images, "busy", &phases)) {
      state.SkipWithError(("crasher did not report (built? " + crasher + ")").c_str());
      return;
    }
    ms.push_back((double)ns / 1e6);
    stop_ms.push_back((double)phases.stopped_ns / 1e6);
    after_stop_ms.push_back((double)(ns - phases.stopped_ns) / 1e6);
    slowest_answer_ms.push_back((double)phases.slowest_answer_ns / 1e6);
    writer_runqueue_ms.push_back((double)phases.writer_runqueue_ns / 1e6);
    state.SetIterationTime((double)ns / 1e9);
  }
  auto percentile = [](std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)(values.size() - 1) + 0.5))];
  };
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
  // Where the time goes: until every other thread has answered its stop request, and after.
  state.counters["stop_p50_ms"] = percentile(stop_ms, 0.50);
  state.counters["stop_p99_ms"] = percentile(stop_ms, 0.99);
  state.counters["write_p50_ms"] = percentile(after_stop_ms, 0.50);
  state.counters["write_p99_ms"] = percentile(after_stop_ms, 0.99);
  // What the scheduler adds: the slowest thread's wait from request to answer, and the writer's
  // own time spent runnable without a processor.
  state.counters["slowest_answer_p50_ms"] = percentile(slowest_answer_ms, 0.50);
  state.counters["slowest_answer_p99_ms"] = percentile(slowest_answer_ms, 0.99);
  state.counters["writer_runqueue_p50_ms"] = percentile(writer_runqueue_ms, 0.50);
  state.counters["writer_runqueue_p99_ms"] = percentile(writer_runqueue_ms, 0.99);
  state.counters["images"] = images;
}
BENCHMARK(BM_FaultToReportWrittenWithBusyThreads)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

struct ParkedThreads {
  std::vector<BCpmcrash_parked_thread_t> threads;
  explicit ParkedThreads(size_t n) : threads(n) {
    for (auto& t : threads) BCpmcrash_parked_thread_start(&t);
  }
  ~ParkedThreads() {
    for (auto& t : threads) BCpmcrash_parked_thread_stop(&t);
  }
};

std::shared_ptr<BCPMCrashReporter> reporter(uint64_t strategy) {
  return std::make_shared<BCPMCrashReporter>(
      "io.kestrix.bench", "1", std::nullopt,
      std::make_shared<BCPMCrashReporterConfig>(PMCrashReporterSignalHandlerTypeBSD, strategy, false));
}

// Bytes of the thread sections and the frames in them.
void thread_bytes(const std::vector<uint8_t>& report, double* bytes, double* frames) {
  Pmcrash__CrashReport* message = pmcrash__crash_report__unpack(nullptr, report.size() - 8, report.data() + 8);
  *bytes = *frames = 0;
  if (message == nullptr) return;
  for (size_t i = 0; i < message->n_threads; i++) {
    *bytes += (double)protobuf_c_message_get_packed_size(&message->threads[i]->base);
    *frames += (double)message->threads[i]->n_frames;
  }
  pmcrash__crash_report__free_unpacked(message, nullptr);
}

void BM_LiveReport(benchmark::State& state) {
  ParkedThreads parked(19);
  auto r = reporter((uint64_t)state.range(0));
  std::optional<std::vector<uint8_t>> last;
  for (auto _ : state) {
    last = r->generateLiveReport();
    benchmark::DoNotOptimize(last);
  }
  if (!last) {
    state.SkipWithError("no live report");
    return;
  }
  double bytes = 0, frames = 0;
  thread_bytes(*last, &bytes, &frames);
  state.counters["report_bytes"] = (double)last->size();
  state.counters["thread_bytes_per_frame"] = frames > 0 ? bytes / frames : 0;
  // The writer sizes every embedded message itself; a report whose body is exactly the library's
  // packed size of what it decodes to was sized right throughout.
  Pmcrash__CrashReport* message = pmcrash__crash_report__unpack(nullptr, last->size() - 8, last->data() + 8);
  state.counters["sizing_equals_packed"] =
      message != nullptr && pmcrash__crash_report__get_packed_size(message) == last->size() - 8 ? 1 : 0;
  if (message != nullptr) pmcrash__crash_report__free_unpacked(message, nullptr);
}
BENCHMARK(BM_LiveReport)->Arg(1)->Arg(0)->ArgName("symbols")->Unit(benchmark::kMillisecond);

}  // namespace
