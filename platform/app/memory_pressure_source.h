#pragma once
// A memory-pressure watch over the kernel's pressure stall information (/proc/pressure/memory):
// a trigger fires when tasks stalled on memory for more than a threshold within a window, and
// the handler runs on the main run loop. Where the kernel has no pressure information, or does
// not let this process set a trigger, there is no source (create answers null) and no warning
// ever arrives.

#include <functional>
#include <memory>
#include <string>

#include "platform/app/unique_fd.h"
#include "platform/exec/run_loop.h"

namespace platform {

class MemoryPressureSource {
 public:
  // Warnings: "some" stall of 150 ms within 1 s; windows are whole seconds, so unprivileged
  // processes may set them on kernels that allow it.
  static std::unique_ptr<MemoryPressureSource> create(std::function<void()> handler,
                                                      const std::string& pressureFile = "/proc/pressure/memory");
  ~MemoryPressureSource();
  MemoryPressureSource(const MemoryPressureSource&) = delete;
  MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

  // Stops the watch; idempotent.
  void cancel();

 private:
  MemoryPressureSource(UniqueFd fd, FdSource source) : fd_(std::move(fd)), source_(std::move(source)) {}
  UniqueFd fd_;
  FdSource source_;
};

}  // namespace platform
