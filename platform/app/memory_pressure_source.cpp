#include "platform/app/memory_pressure_source.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "platform/exec/executor.h"

namespace platform {

std::unique_ptr<MemoryPressureSource> MemoryPressureSource::create(std::function<void()> handler,
                                                                   const std::string& pressureFile) {
  const int fd = ::open(pressureFile.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  static const char kTrigger[] = "some 150000 1000000";
  if (::write(fd, kTrigger, sizeof kTrigger) < 0) {
    ::close(fd);
    return nullptr;
  }
  FdSource source = Executor::shared().addFdSource(fd, POLLPRI, [handler = std::move(handler)](short revents) {
    if (revents & POLLPRI) handler();
  });
  return std::unique_ptr<MemoryPressureSource>(new MemoryPressureSource(fd, std::move(source)));
}

void MemoryPressureSource::cancel() {
  source_.remove();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

MemoryPressureSource::~MemoryPressureSource() { cancel(); }

}  // namespace platform
