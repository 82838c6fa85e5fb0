#include "platform/desktop/slice_workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform::detail {

namespace {

// Below this much work a thread's wake-up costs more than it saves; each slice is about this big,
// so a thread that stalls holds back little of the work.
constexpr size_t kPixelsPerSlice = 1 << 13;
// More threads than this only fight over memory bandwidth for areas of a screen's size.
constexpr unsigned kMostThreads = 4;

// One call's slices. It lives on the caller's stack: the caller returns only once no helper is
// inside it any more.
struct Job {
  const std::function<void(int, int)>* body;
  int count, slices;
  std::atomic<int> next{0};

  int bound(int i) const { return static_cast<int>(static_cast<long long>(count) * i / slices); }
  // Takes slices until none is left.
  void work() {
    for (int i; (i = next.fetch_add(1, std::memory_order_relaxed)) < slices;) (*body)(bound(i), bound(i + 1));
  }
};

class Helpers {
 public:
  Helpers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned helpers = std::max(1u, std::min(cores, kMostThreads) - 1);
    try {
      for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // No more threads to be had: those started help, and with none the callers work alone.
    }
  }
  // At exit: the helpers finish what they are in and end.
  ~Helpers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs the job with the helpers, or alone when another caller has them.
  void run(Job& job) {
    if (threads_.empty() || busy_.exchange(true, std::memory_order_acquire)) return job.work();
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.work();
    // Every slice is taken; a helper may still be in one, or about to look at the job.
    {
      std::unique_lock lock(mutex_);
      job_ = nullptr;
      left_.wait(lock, [&] { return inside_ == 0; });
    }
    busy_.store(false, std::memory_order_release);
  }

 private:
  void serve() {
    unsigned long long seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || (job_ && generation_ != seen); });
      if (stopping_) return;
      seen = generation_;
      Job* job = job_;
      ++inside_;
      lock.unlock();
      job->work();
      lock.lock();
      if (--inside_ == 0) left_.notify_one();
    }
  }

  std::atomic<bool> busy_{false};  // while one caller has the helpers working for it
  std::mutex mutex_;
  std::condition_variable wake_, left_;
  Job* job_ = nullptr;
  unsigned long long generation_ = 0;
  int inside_ = 0;  // helpers working on job_
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Made on first use, so a process that never filters has no extra threads.
Helpers& helpers() {
  static Helpers instance;
  return instance;
}

}  // namespace

void inSlices(int count, size_t perItem, const std::function<void(int, int)>& body) {
  if (count <= 0) return;
  const size_t work = static_cast<size_t>(count) * perItem;
  const int slices =
      static_cast<int>(std::min<size_t>(std::max<size_t>(work / kPixelsPerSlice, 1), static_cast<size_t>(count)));
  if (slices == 1 || work < 2 * kPixelsPerSlice) return body(0, count);
  Job job{&body, count, slices};
  helpers().run(job);
}

}  // namespace platform::detail
