// Mach exception handling for the crash engine: a server thread that receives exception messages
// on its own port and answers each with a callback's result; exception-port registrations and
// sets of them (with a by-value copy for crash time); forwarding an exception to the handler
// registered before ours; and the signal that an exception stands for.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_mach_exception_ports.h"
#include "platform/crash/pm_mach_ports.h"
#include "platform/net/net_error.h"

// (task, thread, type, codes, count, context) -> the answer to the exception.
typedef kern_return_t (*BCPMCrashMachExceptionServerCallback)(task_t task, thread_t thread, exception_type_t type,
                                                              const mach_exception_data_type_t* codes,
                                                              mach_msg_type_number_t code_count, void* context);

// The size of a 64-bit-code exception request with two codes, and where its fields lie.
constexpr size_t PMCRASH_EXCEPTION_REQUEST_SIZE = 84;
constexpr size_t PMCRASH_EXCEPTION_REQUEST_CODES_OFFSET = 68;
constexpr uint32_t PMCRASH_EXCEPTION_MAX_CODES = 2;

struct pmcrash_exception_server_context;

class BCPMCrashMachExceptionPort;
class BCPMCrashMachExceptionPortSet;

class BCPMCrashMachExceptionServer : public std::enable_shared_from_this<BCPMCrashMachExceptionServer> {
 public:
  static std::shared_ptr<BCPMCrashMachExceptionServer> initWithCallBack(BCPMCrashMachExceptionServerCallback callback,
                                                                        void* context, platform::Error* error);
  // Stops the thread (when it runs) and releases the ports.
  ~BCPMCrashMachExceptionServer();

  thread_t serverThread() const;
  // A send right to the server's port (to be released by the caller), or 0 with the error.
  mach_port_t copySendRightForServerAndReturningError(platform::Error* error) const;
  // A registration of this server for the given exceptions (64-bit codes, default behavior).
  std::shared_ptr<BCPMCrashMachExceptionPort> exceptionPortWithMask(exception_mask_t mask,
                                                                    platform::Error* error) const;

  // Tests: the server's next receive buffer cannot be allocated, so its thread ends.
  static void failNextBufferAllocationForTesting();

 private:
  BCPMCrashMachExceptionServer() = default;
  pmcrash_exception_server_context* context_ = nullptr;
};

class BCPMCrashMachExceptionPort {
 public:
  BCPMCrashMachExceptionPort(mach_port_t port, exception_mask_t mask, exception_behavior_t behavior,
                             thread_state_flavor_t flavor);
  ~BCPMCrashMachExceptionPort();
  BCPMCrashMachExceptionPort(const BCPMCrashMachExceptionPort&) = delete;
  BCPMCrashMachExceptionPort& operator=(const BCPMCrashMachExceptionPort&) = delete;

  mach_port_t server_port() const { return port_; }
  exception_mask_t mask() const { return mask_; }
  exception_behavior_t behavior() const { return behavior_; }
  thread_state_flavor_t flavor() const { return flavor_; }

  // Registers for the task and answers the registrations it replaced.
  bool registerForTask(task_t task, std::shared_ptr<BCPMCrashMachExceptionPortSet>* previous,
                       platform::Error* error) const;
  static std::shared_ptr<BCPMCrashMachExceptionPortSet> exceptionPortsForTask(task_t task, exception_mask_t mask,
                                                                              platform::Error* error);

 private:
  exception_mask_t mask_;
  mach_port_t port_;
  exception_behavior_t behavior_;
  thread_state_flavor_t flavor_;
};

class BCPMCrashMachExceptionPortSet {
 public:
  explicit BCPMCrashMachExceptionPortSet(std::vector<std::shared_ptr<BCPMCrashMachExceptionPort>> set);
  // From the by-value form: each port object adds its own send right, and the one handed over by
  // the kernel call is dropped.
  explicit BCPMCrashMachExceptionPortSet(const pmcrash_mach_exception_port_set& representation);
  const std::vector<std::shared_ptr<BCPMCrashMachExceptionPort>>& set() const { return set_; }
  pmcrash_mach_exception_port_set asyncSafeRepresentation() const { return representation_; }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }

 private:
  std::vector<std::shared_ptr<BCPMCrashMachExceptionPort>> set_;
  pmcrash_mach_exception_port_set representation_;
};

// Crash time (async-signal-safe).
kern_return_t BCPMCrashMachExceptionForward(task_t task, thread_t thread, exception_type_t type,
                                            const mach_exception_data_type_t* codes, mach_msg_type_number_t code_count,
                                            const pmcrash_mach_exception_port_set* port_state);
exception_mask_t exception_to_mask(exception_type_t type);
// Fills si_signo, si_code and si_addr; false for an exception with no signal or fewer than two
// codes. The codes of bad-instruction and arithmetic exceptions raised here carry the signal's
// own code first, which is kept.
bool BCpmcrash_async_mach_exception_get_siginfo(exception_type_t type, const mach_exception_data_type_t* codes,
                                                mach_msg_type_number_t code_count, uint32_t cpu_type, siginfo_t* info);
