#pragma once
// Network reachability: a reference that answers whether the network can be reached, as the
// flag word of the system reachability interface, and reports changes on the main queue.
//
// The real source on Linux watches a NETLINK_ROUTE socket (links, addresses, routes) and calls the
// network reachable while a default route leads out through an interface that is up. Tests
// decide the flags through FakeReachabilitySource (platform/net/testing/fake_reachability.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app/unique_fd.h"
#include "platform/exec/run_loop.h"

struct sockaddr;

namespace platform {

// The reachability flag bits (values of the system interface).
namespace reachability_flags {
inline constexpr std::uint32_t kTransientConnection = 1u << 0;
inline constexpr std::uint32_t kReachable = 1u << 1;
inline constexpr std::uint32_t kConnectionRequired = 1u << 2;
inline constexpr std::uint32_t kConnectionOnTraffic = 1u << 3;
inline constexpr std::uint32_t kInterventionRequired = 1u << 4;
inline constexpr std::uint32_t kConnectionOnDemand = 1u << 5;
inline constexpr std::uint32_t kIsLocalAddress = 1u << 16;
inline constexpr std::uint32_t kIsDirect = 1u << 17;
}  // namespace reachability_flags

class ReachabilitySource {
 public:
  using Callback = std::function<void(std::uint32_t flags)>;
  virtual ~ReachabilitySource() = default;

  // The current flags; nullopt when they cannot be read.
  virtual std::optional<std::uint32_t> flags() = 0;
  // Starts watching; `callback` runs on the main queue after each change of the flags. Answers
  // false when watching cannot start. Scheduling again replaces the callback.
  virtual bool schedule(Callback callback) = 0;
  // Stops watching; no callback starts afterwards. Idempotent.
  virtual void unschedule() = 0;

  // The reference for a host name or for an address; the all-zero address asks for the default
  // route. Tests may replace what these make (installFactory).
  static std::unique_ptr<ReachabilitySource> forHostName(const std::string& hostName);
  static std::unique_ptr<ReachabilitySource> forAddress(const sockaddr* address);

  // Replaces the sources made by forHostName/forAddress until the returned guard is dropped.
  using Factory = std::function<std::unique_ptr<ReachabilitySource>()>;
  class FactoryScope {
   public:
    explicit FactoryScope(Factory factory);
    ~FactoryScope();
    FactoryScope(const FactoryScope&) = delete;
    FactoryScope& operator=(const FactoryScope&) = delete;

   private:
    Factory previous_;
  };
};

// The Linux source over NETLINK_ROUTE.
class NetlinkReachabilitySource final : public ReachabilitySource {
 public:
  NetlinkReachabilitySource() = default;
  ~NetlinkReachabilitySource() override;
  std::optional<std::uint32_t> flags() override;
  bool schedule(Callback callback) override;
  void unschedule() override;

  // The flags the kernel's routing tables give right now (one dump of links and routes).
  static std::optional<std::uint32_t> readFlags();

 private:
  void onReadable();

  std::mutex mutex_;
  UniqueFd fd_;
  FdSource source_;
  std::shared_ptr<Callback> callback_;
  std::optional<std::uint32_t> last_;
};

}  // namespace platform
