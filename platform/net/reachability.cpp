/*
 * Makes reachability sources through a factory that tests can swap with FactoryScope under a
 * mutex; otherwise it makes the netlink source. readFlags opens a route socket, dumps links and
 * routes, and reports reachable when a main-table unicast default route names no interface or
 * leaves through one that is up. schedule binds a nonblocking socket to link, address and route
 * groups, records the current flags and registers the socket with the shared executor. onReadable
 * drains the socket, reads the flags again and calls the callback only when they changed.
 * unschedule, also run by the destructor, drops the source, socket and callback.
 */
#include "platform/net/reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "platform/app/unique_fd.h"
#include "platform/exec/executor.h"

namespace platform {
namespace {

std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}
ReachabilitySource::Factory& factory() {
  static ReachabilitySource::Factory f;
  return f;
}

// The installed factory is called while factoryMutex is held, so a factory must not create or drop
// a FactoryScope itself.
std::unique_ptr<ReachabilitySource> makeSource() {
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    if (factory()) return factory()();
  }
  return std::make_unique<NetlinkReachabilitySource>();
}

// Sends one dump request and collects every message of the answer.
bool dump(int fd, std::uint16_t type, std::vector<std::vector<char>>& messages) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    // One recv may hold several messages and a dump may span several recvs. NLMSG_DONE ends it and
    // NLMSG_ERROR fails it. Each message is copied out because the buffer is reused.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      messages.emplace_back(reinterpret_cast<char*>(h), reinterpret_cast<char*>(h) + h->nlmsg_len);
    }
  }
}

}  // namespace

ReachabilitySource::FactoryScope::FactoryScope(Factory f) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  // The replaced factory is kept and put back by the destructor, so nested scopes unwind in
  // reverse order.
  previous_ = std::move(factory());
  factory() = std::move(f);
}

ReachabilitySource::FactoryScope::~FactoryScope() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  factory() = std::move(previous_);
}

std::unique_ptr<ReachabilitySource> ReachabilitySource::forHostName(const std::string& hostName) {
  // Any host beyond this machine is reached over the default route, so the host name itself does
  // not change the answer; an empty name is refused as the system interface does.
  if (hostName.empty()) return nullptr;
  return makeSource();
}

std::unique_ptr<ReachabilitySource> ReachabilitySource::forAddress(const sockaddr* address) {
  if (!address) return nullptr;
  return makeSource();
}

std::optional<std::uint32_t> NetlinkReachabilitySource::readFlags() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::nullopt;
  std::vector<std::vector<char>> links, routes;
  // Both dumps share one socket, one after the other. When the link dump fails, the route dump is
  // skipped.
  bool ok = dump(fd.get(), RTM_GETLINK, links) && dump(fd.get(), RTM_GETROUTE, routes);
  fd.reset();
  if (!ok) return std::nullopt;

  std::set<int> upInterfaces;
  for (const auto& m : links) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (info->ifi_flags & IFF_UP) upInterfaces.insert(info->ifi_index);
  }
  for (const auto& m : routes) {
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Only default routes count: destination length 0, main table, unicast.
    if (route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN || route->rtm_type != RTN_UNICAST) continue;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    int outInterface = 0;
    for (auto* a = RTM_RTA(route); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == RTA_OIF) std::memcpy(&outInterface, RTA_DATA(a), sizeof outInterface);
    // A default route without RTA_OIF leaves outInterface at 0 and counts as reachable. A route
    // out of interface 2 counts only when interface 2 was seen up. With no such route the answer
    // is 0, not nullopt.
    if (outInterface == 0 || upInterfaces.count(outInterface)) return reachability_flags::kReachable;
  }
  return 0u;
}

NetlinkReachabilitySource::~NetlinkReachabilitySource() { unschedule(); }

std::optional<std::uint32_t> NetlinkReachabilitySource::flags() { return readFlags(); }

bool NetlinkReachabilitySource::schedule(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::make_shared<Callback>(std::move(callback));
  // A second schedule only replaces the callback and keeps the socket and last_.
  if (fd_) return true;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  fd_ = std::move(fd);
  // last_ is read before the source is added, so the first event is compared against the state at
  // scheduling time.
  last_ = readFlags();
  // The main run loop watches the socket, so changes are announced on the main queue.
  source_ = Executor::shared().addFdSource(fd_.get(), POLLIN, [this](short) { onReadable(); });
  return true;
}

void NetlinkReachabilitySource::unschedule() {
  std::lock_guard<std::mutex> lock(mutex_);
  source_.remove();
  source_ = FdSource();
  fd_.reset();
  callback_.reset();
}

void NetlinkReachabilitySource::onReadable() {
  // The callback is copied under the lock and run after it is released. It can then call schedule
  // or unschedule without deadlock, and the shared_ptr keeps it alive if it is replaced meanwhile.
  std::shared_ptr<Callback> callback;
  std::optional<std::uint32_t> now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fd_) return;
    // Drain the burst of messages: the content does not matter, only the state afterwards.
    char buffer[8192];
    bool sawMessages = false;
    while (::recv(fd_.get(), buffer, sizeof buffer, 0) > 0) sawMessages = true;
    // An overrun (ENOBUFS) also means something changed.
    if (!sawMessages && errno != ENOBUFS) return;
    now = readFlags();
    // Unreadable or unchanged flags produce no callback.
    if (!now || now == last_) return;
    last_ = now;
    callback = callback_;
  }
  if (callback && *callback) (*callback)(*now);
}

}  // namespace platform
