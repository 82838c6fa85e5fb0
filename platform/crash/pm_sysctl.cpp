/*
 * Answers sysctlbyname queries for machine facts from uname, sysconf and the build's architecture,
 * after giving an optional provider set by tests the first chance. Values are written with the
 * size-probe convention: a null buffer asks only for the size, a short one fails with ENOMEM and
 * the needed size. Writes are refused.
 */
#include "platform/crash/pm_sysctl.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Atomic so a provider set from one thread is seen by queries on another.
std::atomic<pm_sysctl_provider_fn> g_provider{nullptr};

// For example, "x86_64" as a string needs 7 bytes with its NUL: a null oldp sets *oldlenp to 7,
// and a 4-byte buffer answers ENOMEM with *oldlenp set to 7.
int answer_bytes(const void* value, size_t size, void* oldp, size_t* oldlenp) {
  if (oldlenp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (oldp == nullptr) {
    *oldlenp = size;
    return 0;
  }
  if (*oldlenp < size) {
    *oldlenp = size;
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(oldp, value, size);
  *oldlenp = size;
  return 0;
}

int answer_string(const char* text, void* oldp, size_t* oldlenp) {
  return answer_bytes(text, std::strlen(text) + 1, oldp, oldlenp);
}

int32_t machine_cpu_type() {
#if defined(__x86_64__)
  return 0x1000007;
#elif defined(__i386__)
  return 7;
#elif defined(__aarch64__)
  return 0x100000c;
#else
  return -1;
#endif
}

}  // namespace

void pm_sysctl_set_provider(pm_sysctl_provider_fn provider) { g_provider.store(provider); }

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
  (void)newlen;
  // A new value is refused with EPERM, a null name with EINVAL.
  if (name == nullptr || newp != nullptr) {
    errno = newp ? EPERM : EINVAL;
    return -1;
  }
  if (pm_sysctl_provider_fn provider = g_provider.load()) {
    int r = provider(name, oldp, oldlenp);
    // Any result other than -2 is final, failures included.
    if (r != -2) return r;
  }
  struct utsname uts;
  if (uname(&uts) != 0) return -1;
  auto is = [&](const char* n) { return std::strcmp(name, n) == 0; };
  if (is("hw.machine")) return answer_string(uts.machine, oldp, oldlenp);
  if (is("hw.model")) return answer_string(uts.machine, oldp, oldlenp);
  if (is("kern.ostype")) return answer_string(uts.sysname, oldp, oldlenp);
  if (is("kern.osrelease")) return answer_string(uts.release, oldp, oldlenp);
  if (is("kern.version") || is("kern.osversion")) return answer_string(uts.version, oldp, oldlenp);
  if (is("kern.hostname")) return answer_string(uts.nodename, oldp, oldlenp);
  // All four names answer the same online processor count.
  if (is("hw.ncpu") || is("hw.logicalcpu") || is("hw.activecpu") || is("hw.physicalcpu")) {
    int32_t n = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    return answer_bytes(&n, sizeof n, oldp, oldlenp);
  }
  if (is("hw.pagesize")) {
    int32_t n = static_cast<int32_t>(getpagesize());
    return answer_bytes(&n, sizeof n, oldp, oldlenp);
  }
  if (is("hw.memsize")) {
    int64_t n = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * getpagesize();
    return answer_bytes(&n, sizeof n, oldp, oldlenp);
  }
  if (is("hw.cputype")) {
    int32_t n = machine_cpu_type();
    return answer_bytes(&n, sizeof n, oldp, oldlenp);
  }
  if (is("hw.cpusubtype")) {
    int32_t n = 3;  // the "all" subtype of the machine's CPU type
    return answer_bytes(&n, sizeof n, oldp, oldlenp);
  }
  errno = ENOENT;
  return -1;
}
