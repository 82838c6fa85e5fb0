// The real executor's serial queues and global pool.
#include "platform/exec/serial_queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/exec/sync_handshake.h"

namespace platform::detail {

namespace {

void nameThread(const std::string& name) {
  std::string shortName = name.substr(0, 15);  // the kernel keeps 15 characters
  ::pthread_setname_np(::pthread_self(), shortName.c_str());
}

}  // namespace

// The worker thread owns a reference to the core, so pending tasks outlive the queue object.
struct SerialCore {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Queue::Task> tasks;
  bool closing = false;
};

namespace {

void serveSerial(std::shared_ptr<SerialCore> core) {
  nameThread(core->name);
  QueueFrame frame(core.get());
  std::unique_lock lock(core->mutex);
  for (;;) {
    core->wake.wait(lock, [&] { return core->closing || !core->tasks.empty(); });
    if (core->tasks.empty()) return;  // closing, and every task has run
    Queue::Task task = std::move(core->tasks.front());
    core->tasks.pop_front();
    lock.unlock();
    runTaskReportingExceptions(core->name, task);
    task = nullptr;  // release what the task holds before taking the lock again
    lock.lock();
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string name) : core_(std::make_shared<SerialCore>()) {
  core_->name = std::move(name);
  worker_ = std::thread(serveSerial, core_);
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closing = true;
  }
  core_->wake.notify_one();
  // Joining waits for the tasks still pending. A thread that serves a queue or a run loop (this
  // queue's own worker, another queue's, the timer thread, the main loop) may be what those tasks
  // are waiting for: a sync onto it, a timer it must add. From there the worker is let go to finish
  // them on its own; only a thread outside every queue waits.
  if (worker_.get_id() == std::this_thread::get_id() || QueueFrame::innermost() != nullptr)
    worker_.detach();
  else
    worker_.join();
}

const std::string& SerialQueue::name() const { return core_->name; }

void SerialQueue::async(Task task) {
  if (!task) throw std::invalid_argument("Queue::async: empty task on \"" + core_->name + "\"");
  // The task may drop the last reference to this queue (and the worker the core) once it runs:
  // The worker cannot take the task before the unlock, and nothing after the unlock touches the
  // queue.
  SerialCore& core = *core_;
  std::lock_guard lock(core.mutex);
  core.tasks.push_back(std::move(task));
  core.wake.notify_one();
}

void SerialQueue::sync(Task task) { syncThroughHandshake(*this, core_.get(), task); }

bool SerialQueue::isCurrent() const { return QueueFrame::contains(core_.get()); }

struct GlobalPool::Core {
  std::string name = "global";
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Queue::Task> tasks;
};

GlobalPool::GlobalPool(unsigned threads) : core_(std::make_shared<Core>()) {
  for (unsigned i = 0; i < threads; ++i) {
    // The pool lives as long as the process; its threads are never joined.
    std::thread([core = core_] {
      nameThread("global");
      QueueFrame frame(core.get());
      std::unique_lock lock(core->mutex);
      for (;;) {
        core->wake.wait(lock, [&] { return !core->tasks.empty(); });
        Queue::Task task = std::move(core->tasks.front());
        core->tasks.pop_front();
        lock.unlock();
        runTaskReportingExceptions(core->name, task);
        task = nullptr;
        lock.lock();
      }
    }).detach();
  }
}

const std::string& GlobalPool::name() const { return core_->name; }

void GlobalPool::async(Task task) {
  if (!task) throw std::invalid_argument("Queue::async: empty task on the global queue");
  {
    std::lock_guard lock(core_->mutex);
    core_->tasks.push_back(std::move(task));
  }
  core_->wake.notify_one();
}

void GlobalPool::sync(Task task) {
  // A concurrent queue holds nothing back: the task runs at once on the calling thread.
  QueueFrame frame(core_.get());
  task();
}

bool GlobalPool::isCurrent() const { return QueueFrame::contains(core_.get()); }

unsigned GlobalPool::defaultThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

}  // namespace platform::detail
