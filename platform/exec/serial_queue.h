#pragma once
// Internal: the real executor's queues. A serial queue has a thread of its own; the global pool a
// few threads sharing one list of tasks.

#include <memory>
#include <thread>

#include "platform/exec/queue.h"

namespace platform::detail {

struct SerialCore;

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue() override;
  const std::string& name() const override;
  bool isSerial() const override { return true; }
  void async(Task task) override;
  void sync(Task task) override;
  bool isCurrent() const override;

 private:
  std::shared_ptr<SerialCore> core_;
  std::thread worker_;
};

class GlobalPool final : public Queue {
 public:
  explicit GlobalPool(unsigned threads = defaultThreadCount());
  const std::string& name() const override;
  bool isSerial() const override { return false; }
  void async(Task task) override;
  // Runs the task on the calling thread at once (a concurrent queue has nothing to wait for).
  void sync(Task task) override;
  bool isCurrent() const override;
  static unsigned defaultThreadCount();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace platform::detail
