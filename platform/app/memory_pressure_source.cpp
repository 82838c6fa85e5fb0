/*
 * Opens the kernel's memory pressure file, writes a trigger to it, and registers the descriptor
 * with the shared executor for POLLPRI. The object owns both the descriptor and the source. The
 * trigger lasts only while the descriptor stays open.
 */
#include "platform/app/memory_pressure_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "platform/app/unique_fd.h"
#include "platform/exec/executor.h"

namespace platform {

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::create(std::function<void()> handler,
                                                                   const std::string& pressureFile) {
  UniqueFd fd(::open(pressureFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return nullptr;
  static const char kTrigger[] = "some 150000 1000000";
  // Without permission or pressure support this write fails, and UniqueFd closes the file.
  if (::write(fd.get(), kTrigger, sizeof kTrigger) < 0) return nullptr;
  FdSource source = Executor::shared().addFdSource(fd.get(), POLLPRI, [handler = std::move(handler)](short revents) {
    // Other revents, such as errors, do not run the handler.
    if (revents & POLLPRI) handler();
  });
  return std::unique_ptr<MemoryPressureSource>(new MemoryPressureSource(std::move(fd), std::move(source)));
}

void MemoryPressureSource::cancel() {
  source_.remove();
  fd_.reset();
}

MemoryPressureSource::~MemoryPressureSource() { cancel(); }

}  // namespace platform
