/*
 * Runs a Mach exception server on a detached thread and keeps exception-port registrations,
 * forwards an exception to an earlier handler at crash time, and maps exceptions to signals.
 * initWithCallBack builds a shared context (a lock, a condition, and a server port and a notify
 * port joined in one port set), starts the thread and waits until the thread has published itself.
 * The thread receives each message on the port set, checks its size and code count, passes task,
 * thread, type and codes to the callback, and replies with the result. The destructor sets the
 * stop flag, sends a stop message to the notify port, and waits for server_stop_done before it
 * releases the ports and frees the context. A port set keeps both the registration objects and a
 * fixed-size by-value copy, which BCPMCrashMachExceptionForward reads.
 */
#include "PMCrashReporter/Source/pmcrash_mach_exception_server.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "platform/app/system_log.h"

// Shared by the owning object and the server thread. It is allocated with calloc, so every field
// starts at zero: no thread, no ports, both flags false and the stop flag 0. The start wait and
// the partial-failure cleanup both rely on this.
struct pmcrash_exception_server_context {
  // Written by the server thread under the lock before anything else it does. It is zero until
  // then, and initWithCallBack waits for it to change.
  thread_t server_thread;
  mach_port_t server_port;
  mach_port_t notify_port;
  // The single receive point. server_port and notify_port are both moved into it, so one receive
  // call covers exception requests, no-senders notifications and the stop message.
  mach_port_t port_set;
  BCPMCrashMachExceptionServerCallback callback;
  void* callback_context;
  pthread_mutex_t lock;
  pthread_cond_t server_cond;
  // Set to 1 by the destructor before it sends the stop message. A stop-id message ends the loop
  // only while this reads 1.
  std::atomic<uint32_t> server_should_stop;
  // True only once the thread was created. While it is false, the destructor skips the stop
  // handshake and only releases resources.
  bool server_started;
  // Set by server_stopped on each exit path of the thread. Waiters check it under the lock and
  // wait again while it is false.
  bool server_stop_done;
};

namespace {

// The message id that the destructor sends to notify_port, and that the loop treats as a request
// to end.
constexpr mach_msg_id_t kStopMessageId = (mach_msg_id_t)0xDEADBEEF;
// A one-shot flag: exchange clears it, so only the next allocation fails.
std::atomic<bool> g_fail_next_buffer{false};

// Rounds size up to whole pages and reports the rounded size through allocated, which
// release_buffer must be given back. With 4096-byte pages, 84 becomes 4096 and 5000 becomes 8192.
void* allocate_buffer(size_t size, size_t* allocated) {
  const size_t page = (size_t)pm_vm_page_size();
  *allocated = (size + page - 1) / page * page;
  // The test check comes after the rounding, so allocated is filled in even on a forced failure.
  if (g_fail_next_buffer.exchange(false)) return nullptr;
  mach_vm_address_t address = 0;
  if (mach_vm_allocate(mach_task_self(), &address, *allocated, VM_FLAGS_ANYWHERE) != KERN_SUCCESS) return nullptr;
  return reinterpret_cast<void*>(address);
}

// Formats the value as lowercase hex with no prefix. Sixteen bytes hold any 32-bit value plus the
// terminator.
std::string hexNumber(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "%x", value);
  return text;
}

void release_buffer(void* buffer, size_t size) {
  if (buffer != nullptr) mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(buffer), size);
}

// Every way out of the loop tells a waiting disposal that the thread is gone.
void server_stopped(pmcrash_exception_server_context* context) {
  // The flag is set and signalled while the lock is held, so a waiter that has just found it false
  // and is about to wait cannot miss the signal.
  pthread_mutex_lock(&context->lock);
  context->server_stop_done = true;
  pthread_cond_signal(&context->server_cond);
  pthread_mutex_unlock(&context->lock);
}

// Builds a reply from only the request's id and its sender's reply port, with every other field
// zeroed, and carries result as the answer. A failed reply is only logged.
void answer(const mach_msg_header_t* request, kern_return_t result) {
  pm_exception_request parsed;
  memset(&parsed, 0, sizeof parsed);
  parsed.id = request->msgh_id;
  parsed.reply_port = request->msgh_remote_port;
  const kern_return_t kr = pm_exception_reply(&parsed, result);
  if (kr != KERN_SUCCESS)
    PMCR_LOG_AS("exception_server_thread", "Unexpected failure replying to Mach exception message: 0x%x", kr);
}

// Ends in one of three ways, each of which calls server_stopped: the receive buffer cannot be
// allocated, the port set name becomes invalid, or an accepted stop message arrives. Other receive
// errors are logged and the loop continues.
void* exception_server_thread(void* arg) {
  auto* context = static_cast<pmcrash_exception_server_context*>(arg);
  pthread_mutex_lock(&context->lock);
  // Published before the buffer allocation, so by the time initWithCallBack's wait ends,
  // server_thread is always set.
  context->server_thread = mach_thread_self();
  pthread_cond_broadcast(&context->server_cond);
  pthread_mutex_unlock(&context->lock);
  size_t size = 0;
  void* buffer = allocate_buffer(PMCRASH_EXCEPTION_REQUEST_SIZE, &size);
  if (buffer == nullptr) {
    // No exception is pending this early, so the regular system log is used here rather than the
    // crash-time log line.
    platform::systemLog(platform::SystemLogPriority::Error, "PMCrashReporter",
                        "Unexpected error in vm_allocate(): " + hexNumber(KERN_RESOURCE_SHORTAGE));
    server_stopped(context);
    return nullptr;
  }
  for (;;) {
    auto* request = static_cast<mach_msg_header_t*>(buffer);
    mach_msg_size_t required = 0;
    // required is filled with the size that is needed when the waiting message does not fit in the
    // buffer.
    const kern_return_t kr = pm_mach_msg_receive(context->port_set, request, (mach_msg_size_t)size, &required, -1);
    // The old buffer is released and a page-rounded buffer of the required size replaces it before
    // the receive is tried again. For example, a required size of 5000 gives a buffer of 8192
    // bytes.
    if (kr == MACH_RCV_TOO_LARGE) {
      release_buffer(buffer, size);
      buffer = allocate_buffer(required, &size);
      if (buffer == nullptr) {
        // An exception message is waiting: crash time, so the lock-free line.
        PMCR_LOG_AS("exception_server_thread", "Unexpected error in vm_allocate(): 0x%x", KERN_RESOURCE_SHORTAGE);
        server_stopped(context);
        return nullptr;
      }
      continue;
    }
    if (kr != KERN_SUCCESS) {
      PMCR_LOG_AS("exception_server_thread", "Unexpected error in mach_msg(): 0x%x", kr);
      if (kr == MACH_RCV_INVALID_NAME) break;  // the port set is gone: nothing more can arrive
      continue;
    }
    // On the notify port, no-senders notifications are skipped. A stop-id message ends the loop
    // only when the stop flag is set; any other message there goes through the exception checks
    // below.
    if (request->msgh_local_port == context->notify_port) {
      if (request->msgh_id == MACH_NOTIFY_NO_SENDERS) continue;
      if (request->msgh_id == kStopMessageId && context->server_should_stop.load()) break;
    }
    // Anything shorter than the 84-byte, two-code request is answered with KERN_FAILURE rather
    // than dropped, so the sender is not left waiting.
    if (request->msgh_size < PMCRASH_EXCEPTION_REQUEST_SIZE) {
      PMCR_LOG_AS("exception_server_thread", "Unexpected message size of %llu", (unsigned long long)request->msgh_size);
      answer(request, KERN_FAILURE);
      continue;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    thread_t thread;
    task_t task;
    exception_type_t type;
    uint32_t count;
    // The fields are copied byte-wise from fixed offsets, so no read depends on the buffer's
    // alignment.
    memcpy(&thread, bytes + 28, 4);
    memcpy(&task, bytes + 40, 4);
    memcpy(&type, bytes + 60, 4);
    memcpy(&count, bytes + 64, 4);
    // The count comes from the sender: only codes that lie inside the message are read.
    if (count > PMCRASH_EXCEPTION_MAX_CODES ||
        PMCRASH_EXCEPTION_REQUEST_CODES_OFFSET + 8 * (uint64_t)count > request->msgh_size) {
      PMCR_LOG_AS("exception_server_thread", "Unexpected Mach code count of %u", count);
      answer(request, KERN_FAILURE);
      continue;
    }
    // The check above keeps count at or below PMCRASH_EXCEPTION_MAX_CODES. For example, count 2
    // copies 16 bytes starting at offset 68, which ends at 84, within any accepted message.
    mach_exception_data_type_t codes[PMCRASH_EXCEPTION_MAX_CODES];
    memcpy(codes, bytes + PMCRASH_EXCEPTION_REQUEST_CODES_OFFSET, 8 * (size_t)count);
    // The callback runs on the server thread. Whatever it returns becomes the result sent back to
    // the sender.
    const kern_return_t result = context->callback(task, thread, type, codes, count, context->callback_context);
    answer(request, result);
  }
  // Reached only through break. The buffer here is the one from the most recent allocation, with
  // its rounded size.
  release_buffer(buffer, size);
  server_stopped(context);
  return nullptr;
}

// Destroys each nonzero port name and zeroes it, so a second call does nothing. On a partly built
// context, the names never allocated are still zero and are skipped.
void release_ports(pmcrash_exception_server_context* context) {
  for (mach_port_t* port : {&context->server_port, &context->notify_port, &context->port_set})
    if (*port != MACH_PORT_NULL) {
      pm_mach_port_destroy(mach_task_self(), *port);
      *port = MACH_PORT_NULL;
    }
}

}  // namespace

void BCPMCrashMachExceptionServer::failNextBufferAllocationForTesting() { g_fail_next_buffer.store(true); }

// Returns nullptr with error filled in on any failure. Once context_ is attached, returning
// nullptr drops the only shared_ptr, so the destructor releases whatever ports exist;
// server_started is still false, so it skips the stop handshake.
std::shared_ptr<BCPMCrashMachExceptionServer> BCPMCrashMachExceptionServer::initWithCallBack(
    BCPMCrashMachExceptionServerCallback callback, void* callback_context, platform::Error* error) {
  std::shared_ptr<BCPMCrashMachExceptionServer> server(new BCPMCrashMachExceptionServer());
  // Zero-filled memory gives the field starting values the thread and the waits rely on.
  auto* context = static_cast<pmcrash_exception_server_context*>(calloc(1, sizeof(pmcrash_exception_server_context)));
  if (context == nullptr) {
    BCpmcrash_populate_posix_error(error, ENOMEM, "Mutex initialization failed");
    return nullptr;
  }
  context->callback = callback;
  context->callback_context = callback_context;
  // Until context_ is attached the destructor would find it null, so these early failures clean up
  // by hand.
  if (pthread_mutex_init(&context->lock, nullptr) != 0) {
    BCpmcrash_populate_posix_error(error, errno, "Mutex initialization failed");
    free(context);
    return nullptr;
  }
  if (pthread_cond_init(&context->server_cond, nullptr) != 0) {
    BCpmcrash_populate_posix_error(error, errno, "Condition initialization failed");
    pthread_mutex_destroy(&context->lock);
    free(context);
    return nullptr;
  }
  server->context_ = context;  // from here on the destructor cleans up
  const task_t self = mach_task_self();
  kern_return_t kr = mach_port_allocate(self, MACH_PORT_RIGHT_RECEIVE, &context->server_port);
  if (kr == KERN_SUCCESS) kr = mach_port_allocate(self, MACH_PORT_RIGHT_RECEIVE, &context->notify_port);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to allocate exception server's port");
    return nullptr;
  }
  // Gives this task a send right to notify_port. The destructor's stop message uses it as its
  // destination.
  kr = mach_port_insert_right(self, context->notify_port, context->notify_port, MACH_MSG_TYPE_MAKE_SEND);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to add send right to exception server's port");
    return nullptr;
  }
  mach_port_t previous = MACH_PORT_NULL;
  // Asks for a no-senders notification on server_port, delivered to notify_port as a send-once
  // message. The server loop skips such messages.
  kr = mach_port_request_notification(self, context->server_port, MACH_NOTIFY_NO_SENDERS, 1, context->notify_port,
                                      MACH_MSG_TYPE_MAKE_SEND_ONCE, &previous);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to request MACH_NOTIFY_NO_SENDERS on the exception server's port");
    return nullptr;
  }
  kr = mach_port_allocate(self, MACH_PORT_RIGHT_PORT_SET, &context->port_set);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to allocate exception server's port set");
    return nullptr;
  }
  // Both receive rights must be members of the port set, because the thread receives only from the
  // set.
  kr = mach_port_move_member(self, context->server_port, context->port_set);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to add exception server port to port set");
    return nullptr;
  }
  kr = mach_port_move_member(self, context->notify_port, context->port_set);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to add exception server notify port to port set");
    return nullptr;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    BCpmcrash_populate_posix_error(error, errno, "Failed to initialize pthread_attr");
    return nullptr;
  }
  // The thread is never joined. Its end is observed through server_stop_done instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, exception_server_thread, context);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    BCpmcrash_populate_posix_error(error, created, "Failed to create exception server thread");
    return nullptr;
  }
  // server_started is set before the wait. This way a destructor that runs later always does the
  // handshake, even when the thread has already stopped.
  pthread_mutex_lock(&context->lock);
  context->server_started = true;
  while (context->server_thread == MACH_PORT_NULL && !context->server_stop_done)
    pthread_cond_wait(&context->server_cond, &context->lock);
  pthread_mutex_unlock(&context->lock);
  (void)thread;
  return server;
}

// The context is freed only after the thread has signalled that it is done, because the thread
// reads the context until then. When the stop message cannot be sent, the function returns early
// and leaves the context in place.
BCPMCrashMachExceptionServer::~BCPMCrashMachExceptionServer() {
  pmcrash_exception_server_context* context = context_;
  if (context == nullptr) return;
  if (context->server_started) {
    uint32_t expected = 0;
    // Changes the flag from 0 to 1. If it is already 1, it is left as it is.
    context->server_should_stop.compare_exchange_strong(expected, 1);
    // A bare header sent to notify_port through the send right added in initWithCallBack. It
    // carries no local port and has the stop id.
    const mach_msg_header_t stop = {MACH_MSG_TYPE_COPY_SEND | (MACH_MSG_TYPE_MAKE_SEND_ONCE << 8),
                                    sizeof(mach_msg_header_t),
                                    context->notify_port,
                                    MACH_PORT_NULL,
                                    0,
                                    kStopMessageId};
    pthread_mutex_lock(&context->lock);
    const bool already_done = context->server_stop_done;
    pthread_mutex_unlock(&context->lock);
    // If the thread has already ended, for example after a failed buffer allocation, nothing is
    // sent and the wait below returns at once.
    if (!already_done) {
      const kern_return_t kr = pm_mach_msg_send(&stop);
      if (kr != KERN_SUCCESS) {
        platform::systemLog(platform::SystemLogPriority::Error, "PMCrashReporter",
                            "Unexpected error sending termination message to background thread: " + std::to_string(kr));
        return;  // the thread may still use the context: it is left alive
      }
    }
    pthread_mutex_lock(&context->lock);
    while (!context->server_stop_done) pthread_cond_wait(&context->server_cond, &context->lock);
    pthread_mutex_unlock(&context->lock);
  }
  release_ports(context);
  pthread_cond_destroy(&context->server_cond);
  pthread_mutex_destroy(&context->lock);
  free(context);
}

// Read under the lock. After a successful initWithCallBack it is always nonzero, because the
// thread publishes it before any exit path.
thread_t BCPMCrashMachExceptionServer::serverThread() const {
  pthread_mutex_lock(&context_->lock);
  const thread_t thread = context_->server_thread;
  pthread_mutex_unlock(&context_->lock);
  return thread;
}

// Adds one send reference to server_port, and the caller owns that reference. Returns
// MACH_PORT_NULL with error filled in when the insert fails.
mach_port_t BCPMCrashMachExceptionServer::copySendRightForServerAndReturningError(platform::Error* error) const {
  pthread_mutex_lock(&context_->lock);
  const kern_return_t kr =
      mach_port_insert_right(mach_task_self(), context_->server_port, context_->server_port, MACH_MSG_TYPE_MAKE_SEND);
  const mach_port_t port = context_->server_port;
  pthread_mutex_unlock(&context_->lock);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to insert Mach send right");
    return MACH_PORT_NULL;
  }
  return port;
}

// The port object takes its own send right, and the temporary one is then dropped. The
// registration uses default behavior with 64-bit codes and the x86 thread-state flavor.
std::shared_ptr<BCPMCrashMachExceptionPort> BCPMCrashMachExceptionServer::exceptionPortWithMask(
    exception_mask_t mask, platform::Error* error) const {
  const mach_port_t port = copySendRightForServerAndReturningError(error);
  if (port == MACH_PORT_NULL) return nullptr;
  auto result = std::make_shared<BCPMCrashMachExceptionPort>(port, mask, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES,
                                                             x86_THREAD_STATE);
  pm_mach_port_release_send(port);  // the port object holds its own reference
  return result;
}

// --- registrations -------------------------------------------------------------------------------

BCPMCrashMachExceptionPort::BCPMCrashMachExceptionPort(mach_port_t port, exception_mask_t mask,
                                                       exception_behavior_t behavior, thread_state_flavor_t flavor)
    : mask_(mask), port_(port), behavior_(behavior), flavor_(flavor) {
  // A send right is added only for a nonzero port that is not dead. The destructor releases under
  // the same test.
  if (port_ != MACH_PORT_NULL && !pm_mach_port_is_dead(port_))
    mach_port_insert_right(mach_task_self(), port_, port_, MACH_MSG_TYPE_MAKE_SEND);
}

BCPMCrashMachExceptionPort::~BCPMCrashMachExceptionPort() {
  if (port_ != MACH_PORT_NULL && !pm_mach_port_is_dead(port_)) pm_mach_port_release_send(port_);
}

// Swaps this registration in for mask_ and receives up to PMCRASH_EXC_TYPES_COUNT previous
// entries. The send rights the kernel hands back either go to a new port set, whose by-value
// constructor drops them after taking its own, or are released here.
bool BCPMCrashMachExceptionPort::registerForTask(task_t task, std::shared_ptr<BCPMCrashMachExceptionPortSet>* previous,
                                                 platform::Error* error) const {
  pmcrash_mach_exception_port_set old;
  memset(&old, 0, sizeof old);
  // The capacity of the arrays goes in; the number of entries the kernel filled comes back.
  mach_msg_type_number_t count = PMCRASH_EXC_TYPES_COUNT;
  const kern_return_t kr = task_swap_exception_ports(task, mask_, port_, behavior_, flavor_, old.masks, &count,
                                                     old.ports, old.behaviors, old.flavors);
  if (kr != KERN_SUCCESS) {
    BCpmcrash_populate_mach_error(error, kr, "Failed to swap the task's exception ports");
    return false;
  }
  old.count = count;
  if (previous != nullptr)
    *previous = std::make_shared<BCPMCrashMachExceptionPortSet>(old);
  else
    for (uint32_t i = 0; i < count; i++) pm_mach_port_release_send(old.ports[i]);
  return true;
}

// Aborts when there are more than PMCRASH_EXC_TYPES_COUNT entries, then fills the by-value copy
// from each port object; unused slots stay zero. The copy holds no references of its own, so its
// port names stay valid only as long as set_ keeps the objects.
BCPMCrashMachExceptionPortSet::BCPMCrashMachExceptionPortSet(
    std::vector<std::shared_ptr<BCPMCrashMachExceptionPort>> set)
    : set_(std::move(set)) {
  if (set_.size() > PMCRASH_EXC_TYPES_COUNT) {
    PMCR_LOG("Set size of %lu exceeds EXC_TYPES_COUNT (%lu)", (unsigned long)set_.size(),
             (unsigned long)PMCRASH_EXC_TYPES_COUNT);
    abort();
  }
  memset(&representation_, 0, sizeof representation_);
  representation_.count = (uint32_t)set_.size();
  for (size_t i = 0; i < set_.size(); i++) {
    representation_.masks[i] = set_[i]->mask();
    representation_.ports[i] = set_[i]->server_port();
    representation_.behaviors[i] = set_[i]->behavior();
    representation_.flavors[i] = set_[i]->flavor();
  }
}

// The count is checked before anything is read, because it decides how many array slots are used.
BCPMCrashMachExceptionPortSet::BCPMCrashMachExceptionPortSet(const pmcrash_mach_exception_port_set& representation)
    : representation_(representation) {
  if (representation.count > PMCRASH_EXC_TYPES_COUNT) {
    PMCR_LOG("Count of %lu exceeds EXC_TYPES_COUNT (%lu)", (unsigned long)representation.count,
             (unsigned long)PMCRASH_EXC_TYPES_COUNT);
    abort();
  }
  for (uint32_t i = 0; i < representation.count; i++) {
    set_.push_back(std::make_shared<BCPMCrashMachExceptionPort>(
        representation.ports[i], representation.masks[i], representation.behaviors[i], representation.flavors[i]));
    // The port object is built first, taking its own right; only then is the kernel-given
    // reference released. Doing it the other way round could drop the last reference to the port
    // in between.
    if (representation.ports[i] != MACH_PORT_NULL && !pm_mach_port_is_dead(representation.ports[i])) {
      const kern_return_t kr = pm_mach_port_release_send(representation.ports[i]);
      if (kr != KERN_SUCCESS) PMCR_LOG("Unexpected error decrementing mach port reference: %d", kr);
    }
  }
}

// --- crash time ----------------------------------------------------------------------------------

exception_mask_t exception_to_mask(exception_type_t type) {
  // Types 1 to 10 and EXC_GUARD pass without a log line. The mask is 1 shifted by the type modulo
  // 32, so type 1 gives 0x2.
  if (!((type >= 1 && type <= 10) || type == EXC_GUARD))
    PMCR_LOG("Unhandled exception type %d; exception_to_mask() should be updated", type);
  return 1u << ((uint32_t)type % 32);
}

// Forwards to the first entry that is live and whose mask has the exception's bit, using that
// entry's behavior. Returns KERN_FAILURE when there is no state, no entry matches, or the behavior
// is not supported.
kern_return_t BCPMCrashMachExceptionForward(task_t task, thread_t thread, exception_type_t type,
                                            const mach_exception_data_type_t* codes, mach_msg_type_number_t code_count,
                                            const pmcrash_mach_exception_port_set* port_state) {
  const exception_mask_t mask = exception_to_mask(type);
  if (port_state == nullptr || port_state->count == 0) return KERN_FAILURE;
  // PMCRASH_EXC_TYPES_COUNT serves as the "not found" value, because no valid index can equal it.
  uint32_t found = PMCRASH_EXC_TYPES_COUNT;
  for (uint32_t i = 0; i < port_state->count && i < PMCRASH_EXC_TYPES_COUNT; i++) {
    const mach_port_t port = port_state->ports[i];
    if (port == MACH_PORT_NULL || pm_mach_port_is_dead(port) || !(port_state->masks[i] & mask)) continue;
    found = i;
    break;
  }
  if (found == PMCRASH_EXC_TYPES_COUNT) return KERN_FAILURE;
  const exception_behavior_t behavior = port_state->behaviors[found];
  thread_state_flavor_t flavor = port_state->flavors[found];
  const mach_port_t port = port_state->ports[found];
  const bool wide = (behavior & MACH_EXCEPTION_CODES) != 0;
  const exception_behavior_t base = behavior & ~MACH_EXCEPTION_CODES;
  if (code_count > PMCRASH_EXCEPTION_MAX_CODES) code_count = PMCRASH_EXCEPTION_MAX_CODES;
  exception_data_type_t narrow[PMCRASH_EXCEPTION_MAX_CODES];
  // The 32-bit forms get the low 32 bits of each code; for example, 0x100000005 becomes 5. At most
  // PMCRASH_EXCEPTION_MAX_CODES codes are passed on.
  for (mach_msg_type_number_t i = 0; i < code_count; i++) narrow[i] = (exception_data_type_t)(codes[i] & 0xffffffff);
  if (base == EXCEPTION_DEFAULT)
    return wide ? mach_exception_raise(port, thread, task, type, codes, code_count)
                : exception_raise(port, thread, task, type, narrow, code_count);

  natural_t state[PM_THREAD_STATE_MAX];
  mach_msg_type_number_t state_count = PM_THREAD_STATE_MAX;
  // The state-based behaviors need the faulting thread's registers in the stored flavor.
  // state_count goes in as the capacity and comes back as the actual count, and a failure is
  // returned unchanged.
  const kern_return_t kr = thread_get_state(thread, flavor, state, &state_count);
  if (kr != KERN_SUCCESS) {
    PMCR_LOG("Failed to fetch thread state for thread=0x%x, flavor=0x%x, kr=0x%x", thread, flavor, kr);
    return kr;
  }
  // Receives whatever new state the handler sends back. It is not used after the call.
  natural_t out[PM_THREAD_STATE_MAX];
  mach_msg_type_number_t out_count = PM_THREAD_STATE_MAX;
  if (base == EXCEPTION_STATE_IDENTITY)
    return wide ? mach_exception_raise_state_identity(port, thread, task, type, codes, code_count, &flavor, state,
                                                      state_count, out, &out_count)
                : exception_raise_state_identity(port, thread, task, type, narrow, code_count, &flavor, state,
                                                 state_count, out, &out_count);
  if (base == EXCEPTION_STATE)
    return wide
               ? mach_exception_raise_state(port, type, codes, code_count, &flavor, state, state_count, out, &out_count)
               : exception_raise_state(port, type, narrow, code_count, &flavor, state, state_count, out, &out_count);
  PMCR_LOG("Unsupported exception behavior: 0x%x (MACH_EXCEPTION_CODES=%s)", (unsigned)behavior,
           wide ? "true" : "false");
  return KERN_FAILURE;
}

// Maps the exception type, together with the first code, to a signal number and si_code. The
// address is taken from the second code.
bool BCpmcrash_async_mach_exception_get_siginfo(exception_type_t type, const mach_exception_data_type_t* codes,
                                                mach_msg_type_number_t code_count, uint32_t, siginfo_t* info) {
  if (code_count < 2) {
    PMCR_LOG("Unexpected Mach code count of %u; can't map to UNIX exception", code_count);
    return false;
  }
  const int64_t c0 = codes[0];
  int signo = 0;
  int code = 0;
  switch (type) {
    case EXC_BAD_ACCESS:
      // An invalid address maps to SIGSEGV with SEGV_MAPERR; any other bad access maps to SIGBUS
      // with BUS_ADRERR.
      if (c0 == KERN_INVALID_ADDRESS) {
        signo = SIGSEGV;
        code = SEGV_MAPERR;
      } else {
        signo = SIGBUS;
        code = BUS_ADRERR;
      }
      break;
    case EXC_BAD_INSTRUCTION:
      signo = SIGILL;
      code = (int)c0;
      break;
    case EXC_ARITHMETIC:
      signo = SIGFPE;
      code = (int)c0;
      break;
    case EXC_EMULATION:
      // This platform has no emulation-trap signal; the nearest is an illegal instruction.
      signo = SIGILL;
      break;
    case EXC_SOFTWARE:
      // A fixed set of software codes each selects a signal, and si_code stays 0. An unlisted code
      // is logged and maps to SIGABRT.
      switch (c0) {
        case 0x10000: signo = SIGSYS; break;
        case 0x10001: signo = SIGPIPE; break;
        case 0x10002: signo = SIGABRT; break;
        case 0x10003: signo = SIGKILL; break;
        default:
          PMCR_LOG("Unexpected EXC_SOFTWARE code of %lld", (long long)c0);
          signo = SIGABRT;
          break;
      }
      break;
    case EXC_BREAKPOINT:
      signo = SIGTRAP;
      code = TRAP_BRKPT;
      break;
    // info is not written for any other type.
    default: return false;
  }
  info->si_signo = signo;
  info->si_code = code;
  // Every type mapped above takes si_addr from codes[1].
  info->si_addr = reinterpret_cast<void*>((uintptr_t)codes[1]);
  return true;
}
