// The simulated Mach port layer of the crash engine's exception handling on Linux.
//
// A receive right is a SOCK_SEQPACKET socket pair (messages keep their boundaries; the receive
// end is read by the owner, the send end written by every sender); a port set is a group of
// receive rights read with poll. Each task has a table of exception ports; a fault signal becomes
// an exception message sent to the registered port by the raise routines, and the faulting
// thread waits for the reply, as the kernel would make it wait. Names are (4 << 28) | slot for
// ports and (5 << 28) | slot for port sets. Sending and receiving are async-signal-safe.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "platform/crash/pm_mach.h"

typedef uint32_t mach_msg_bits_t;
typedef uint32_t mach_msg_size_t;
typedef int32_t mach_msg_id_t;
typedef int exception_type_t;
typedef uint32_t exception_mask_t;
typedef int exception_behavior_t;
typedef int thread_state_flavor_t;
typedef uint32_t mach_msg_type_number_t;
typedef int64_t mach_exception_data_type_t;
typedef int32_t exception_data_type_t;
typedef uint32_t natural_t;

constexpr mach_port_t MACH_PORT_DEAD = ~0u;
constexpr mach_port_right_t MACH_PORT_RIGHT_RECEIVE = 1;
constexpr mach_port_right_t MACH_PORT_RIGHT_PORT_SET = 3;
constexpr uint32_t MACH_MSG_TYPE_MAKE_SEND = 20;
constexpr uint32_t MACH_MSG_TYPE_COPY_SEND = 19;
constexpr uint32_t MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;
constexpr uint32_t MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
constexpr kern_return_t MACH_RCV_TOO_LARGE = 0x10004004;
constexpr kern_return_t MACH_RCV_TIMED_OUT = 0x10004003;
constexpr kern_return_t MACH_SEND_INVALID_DEST = 0x10000003;
constexpr kern_return_t MACH_RCV_INVALID_NAME = 0x10004002;
constexpr int32_t MACH_NOTIFY_NO_SENDERS = 70;

constexpr exception_type_t EXC_BAD_ACCESS = 1;
constexpr exception_type_t EXC_BAD_INSTRUCTION = 2;
constexpr exception_type_t EXC_ARITHMETIC = 3;
constexpr exception_type_t EXC_EMULATION = 4;
constexpr exception_type_t EXC_SOFTWARE = 5;
constexpr exception_type_t EXC_BREAKPOINT = 6;
constexpr exception_type_t EXC_GUARD = 12;
constexpr uint32_t EXC_TYPES_COUNT = 14;
constexpr exception_behavior_t EXCEPTION_DEFAULT = 1;
constexpr exception_behavior_t EXCEPTION_STATE = 2;
constexpr exception_behavior_t EXCEPTION_STATE_IDENTITY = 3;
constexpr exception_behavior_t MACH_EXCEPTION_CODES = (exception_behavior_t)0x80000000;
constexpr thread_state_flavor_t x86_THREAD_STATE64 = 4;
constexpr thread_state_flavor_t x86_THREAD_STATE = 7;
constexpr mach_msg_type_number_t x86_THREAD_STATE64_COUNT = 42;  // 21 registers of 64 bits
constexpr mach_msg_type_number_t PM_THREAD_STATE_MAX = 614;
constexpr kern_return_t KERN_MEMORY_ERROR = 10;

struct mach_msg_header_t {
  mach_msg_bits_t msgh_bits;
  mach_msg_size_t msgh_size;
  mach_port_t msgh_remote_port;
  mach_port_t msgh_local_port;
  uint32_t msgh_voucher_port;
  mach_msg_id_t msgh_id;
};
static_assert(sizeof(mach_msg_header_t) == 24, "the message header is 24 bytes");

// The request ids of the exception interfaces (64-bit codes: 2405-2407; 32-bit: 2401-2403); a
// reply's id is the request's plus 100.
constexpr mach_msg_id_t PM_MACH_EXCEPTION_RAISE_ID = 2405;
constexpr mach_msg_id_t PM_EXCEPTION_RAISE_ID = 2401;

// Ports.
kern_return_t mach_port_allocate(task_t task, mach_port_right_t right, mach_port_name_t* name);
kern_return_t mach_port_insert_right(task_t task, mach_port_name_t name, mach_port_t poly, uint32_t type);
kern_return_t mach_port_move_member(task_t task, mach_port_name_t member, mach_port_name_t after);
kern_return_t mach_port_request_notification(task_t task, mach_port_name_t name, int32_t id, uint32_t sync,
                                             mach_port_t notify, uint32_t type, mach_port_t* previous);
// Destroys a receive right or port set (its name becomes dead for senders).
kern_return_t pm_mach_port_destroy(task_t task, mach_port_name_t name);
// Drops one send-right reference of a port (the receive right stays).
kern_return_t pm_mach_port_release_send(mach_port_name_t name);
// Send-right references held on a port (tests).
int32_t pm_mach_port_send_refs(mach_port_name_t name);
// Whether the name is a port whose receive right is gone.
bool pm_mach_port_is_dead(mach_port_name_t name);
// Live ports and sets (tests check nothing leaks).
int pm_mach_ports_in_use();

// Messages. Sending delivers msgh_size bytes to msgh_remote_port; msgh_local_port travels as the
// reply port. Receiving swaps them, as the kernel does: the receiver sees the reply port as
// msgh_remote_port. A message larger than the buffer is left queued and MACH_RCV_TOO_LARGE
// answers with its size in *required. timeout_ms < 0 waits for ever.
kern_return_t pm_mach_msg_send(const mach_msg_header_t* message);
kern_return_t pm_mach_msg_receive(mach_port_t port_or_set, mach_msg_header_t* buffer, mach_msg_size_t buffer_size,
                                  mach_msg_size_t* required, int timeout_ms);

// Exception ports of the task.
kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t new_port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, mach_msg_type_number_t* count, mach_port_t* ports,
                                        exception_behavior_t* behaviors, thread_state_flavor_t* flavors);
kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t new_port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor);

// A thread's registers while it waits for the answer to its exception (x86_THREAD_STATE64: rax,
// rbx, rcx, rdx, rdi, rsi, rbp, rsp, r8-r15, rip, rflags, cs, fs, gs; x86_THREAD_STATE: the same
// behind a two-word flavor and count header).
kern_return_t thread_get_state(thread_t thread, thread_state_flavor_t flavor, natural_t* state,
                               mach_msg_type_number_t* count);
// The machine context a thread raised its exception from, or null.
const ucontext_t* pm_mach_exception_context(pid_t tid);
// Whether some thread of this process has raised an exception and waits for its answer.
bool pm_mach_exception_awaiting_answer();

// The raise routines: send the exception to the port and wait for the answer.
kern_return_t mach_exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                                   const mach_exception_data_type_t* codes, mach_msg_type_number_t count);
kern_return_t exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                              const exception_data_type_t* codes, mach_msg_type_number_t count);
kern_return_t mach_exception_raise_state(mach_port_t port, exception_type_t type,
                                         const mach_exception_data_type_t* codes, mach_msg_type_number_t count,
                                         thread_state_flavor_t* flavor, const natural_t* in_state,
                                         mach_msg_type_number_t in_count, natural_t* out_state,
                                         mach_msg_type_number_t* out_count);
kern_return_t exception_raise_state(mach_port_t port, exception_type_t type, const exception_data_type_t* codes,
                                    mach_msg_type_number_t count, thread_state_flavor_t* flavor,
                                    const natural_t* in_state, mach_msg_type_number_t in_count, natural_t* out_state,
                                    mach_msg_type_number_t* out_count);
kern_return_t mach_exception_raise_state_identity(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                                                  const mach_exception_data_type_t* codes, mach_msg_type_number_t count,
                                                  thread_state_flavor_t* flavor, const natural_t* in_state,
                                                  mach_msg_type_number_t in_count, natural_t* out_state,
                                                  mach_msg_type_number_t* out_count);
kern_return_t exception_raise_state_identity(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                                             const exception_data_type_t* codes, mach_msg_type_number_t count,
                                             thread_state_flavor_t* flavor, const natural_t* in_state,
                                             mach_msg_type_number_t in_count, natural_t* out_state,
                                             mach_msg_type_number_t* out_count);

// What a request of the raise routines holds, parsed back (for handlers written in tests).
struct pm_exception_request {
  mach_msg_id_t id;
  mach_port_t reply_port;
  thread_t thread;
  task_t task;
  exception_type_t type;
  mach_msg_type_number_t code_count;
  int64_t codes[2];
  thread_state_flavor_t flavor;
  mach_msg_type_number_t state_count;
  natural_t state[PM_THREAD_STATE_MAX];
};
bool pm_exception_request_parse(const mach_msg_header_t* message, pm_exception_request* request);
// Answers a request with a result code (and, for the state forms, a state).
kern_return_t pm_exception_reply(const pm_exception_request* request, kern_return_t result);

// Turns the fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) of this process into
// exception messages to the task's registered port, as the kernel does. Without a port for the
// exception, or when the answer is not success, the fault takes the default action; a success
// answer lets the faulting instruction run again.
bool pm_mach_exception_delivery_install();
// Whether a fault with this signal that no exception handler takes goes to the signal's default
// action: no handler of its own was installed for it before the delivery.
bool pm_mach_unanswered_fault_takes_default_action(int signo);
