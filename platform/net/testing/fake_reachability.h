#pragma once
// A reachability source whose flags a test sets; install it with ReachabilitySource::FactoryScope.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/reachability.h"

namespace platform {

// A source whose flags the test sets; changes reach the callback through the main queue.
class FakeReachabilitySource final : public ReachabilitySource {
 public:
  // Shared state, so a test keeps a handle after handing the source over.
  struct Control {
    std::mutex mutex;
    std::uint32_t flags = reachability_flags::kReachable;
    bool readable = true;
    bool scheduleFails = false;
    int scheduleCount = 0;
    std::shared_ptr<Callback> callback;
    // Sets the flags; when they change while scheduled, the callback is posted to the main queue.
    void setFlags(std::uint32_t flags);
  };

  explicit FakeReachabilitySource(std::shared_ptr<Control> control = std::make_shared<Control>())
      : control_(std::move(control)) {}
  ~FakeReachabilitySource() override { unschedule(); }
  std::optional<std::uint32_t> flags() override;
  bool schedule(Callback callback) override;
  void unschedule() override;
  const std::shared_ptr<Control>& control() const { return control_; }

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace platform
