// Serial-queue latency and throughput against the simplest alternative: one thread with a
// condition-variable task list. Both measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/exec/executor.h"

namespace {

// The baseline: a bare worker thread draining a locked deque.
class BareThreadQueue {
 public:
  BareThreadQueue() : worker_([this] { serve(); }) {}
  ~BareThreadQueue() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  void async(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread worker_;
};

// Post one task and spin until it has started: the time from async() to the task running.
template <typename Queue>
void postToRun(benchmark::State& state, Queue& queue) {
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    queue.async([&ran] { ran.store(true, std::memory_order_release); });
    while (!ran.load(std::memory_order_acquire)) {}
  }
}

// Post a burst of tasks and wait for the last: per-task cost when the queue is busy.
template <typename Queue>
void burst(benchmark::State& state, Queue& queue) {
  const int64_t count = state.range(0);
  std::atomic<int64_t> done{0};
  for (auto _ : state) {
    done.store(0, std::memory_order_relaxed);
    for (int64_t i = 0; i < count; ++i) queue.async([&done] { done.fetch_add(1, std::memory_order_release); });
    while (done.load(std::memory_order_acquire) != count) {}
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_SerialQueuePostToRun(benchmark::State& state) {
  auto queue = platform::Executor::shared().makeSerialQueue("bench.serial");
  postToRun(state, *queue);
}
BENCHMARK(BM_SerialQueuePostToRun)->UseRealTime();

void BM_BareThreadQueuePostToRun(benchmark::State& state) {
  BareThreadQueue queue;
  postToRun(state, queue);
}
BENCHMARK(BM_BareThreadQueuePostToRun)->UseRealTime();

void BM_SerialQueueBurst(benchmark::State& state) {
  auto queue = platform::Executor::shared().makeSerialQueue("bench.burst");
  burst(state, *queue);
}
BENCHMARK(BM_SerialQueueBurst)->Arg(1000)->UseRealTime();

void BM_BareThreadQueueBurst(benchmark::State& state) {
  BareThreadQueue queue;
  burst(state, queue);
}
BENCHMARK(BM_BareThreadQueueBurst)->Arg(1000)->UseRealTime();

void BM_SerialQueueSyncFromOtherThread(benchmark::State& state) {
  auto queue = platform::Executor::shared().makeSerialQueue("bench.sync");
  for (auto _ : state) queue->sync([] {});
}
BENCHMARK(BM_SerialQueueSyncFromOtherThread)->UseRealTime();

}  // namespace

// Scheduling a far timer and cancelling it at once: the cancel takes the timer out of the timer
// loop and releases its queue, so a program that re-arms timers often does not pile them up.
void BM_TimerScheduleAndCancel(benchmark::State& state) {
  auto& executor = platform::Executor::real();
  auto queue = executor.makeSerialQueue("bench.timers");
  for (auto _ : state) {
    auto timer = executor.scheduleTimer(
        queue, platform::TimerSpec::once(executor.clock().now() + std::chrono::hours(24)), [] {});
    timer.cancel();
  }
}
BENCHMARK(BM_TimerScheduleAndCancel);
