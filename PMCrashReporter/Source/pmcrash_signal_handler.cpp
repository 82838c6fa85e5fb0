#include "PMCrashReporter/Source/pmcrash_signal_handler.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "PMCrashReporter/Source/pmcrash_errors.h"
#include "platform/exec/thread_start.h"

struct BCpmcrash_signal_handler_node {
  BCpmcrash_signal_handler_callback_fn callback;
  void* context;
  std::atomic<BCpmcrash_signal_handler_node*> next{nullptr};
};

namespace {

// Readers (the signal path) only follow `next` links. Nodes are never freed: a reset unlinks
// them, and a signal that is reading them keeps valid memory.
std::atomic<BCpmcrash_signal_handler_node*> g_callbacks{nullptr};

struct PreviousAction {
  std::atomic<bool> installed{false};
  struct sigaction action;
};
PreviousAction g_previous[NSIG];

std::mutex g_registration_mutex;

bool previous_action_callback(int signo, siginfo_t* info, void* uap, void*, BCpmcrash_signal_handler_callback_t* next);

// Every node ever made, so the ones a reset unlinked stay owned (a signal may still be reading
// them); they live as long as the process.
std::vector<std::unique_ptr<BCpmcrash_signal_handler_node>>& all_nodes() {
  static auto* nodes = new std::vector<std::unique_ptr<BCpmcrash_signal_handler_node>>();
  return *nodes;
}

BCpmcrash_signal_handler_node* new_node(BCpmcrash_signal_handler_callback_fn callback, void* context) {
  all_nodes().push_back(std::make_unique<BCpmcrash_signal_handler_node>());
  BCpmcrash_signal_handler_node* node = all_nodes().back().get();
  node->callback = callback;
  node->context = context;
  return node;
}

void append_callback(BCpmcrash_signal_handler_callback_fn callback, void* context) {
  auto* node = new_node(callback, context);
  BCpmcrash_signal_handler_node* head = g_callbacks.load(std::memory_order_acquire);
  if (head == nullptr) {
    g_callbacks.store(node, std::memory_order_release);
    return;
  }
  while (BCpmcrash_signal_handler_node* next = head->next.load(std::memory_order_acquire)) head = next;
  head->next.store(node, std::memory_order_release);
}

void prepend_callback(BCpmcrash_signal_handler_callback_fn callback, void* context) {
  auto* node = new_node(callback, context);
  node->next.store(g_callbacks.load(std::memory_order_acquire), std::memory_order_relaxed);
  g_callbacks.store(node, std::memory_order_release);
}

bool signal_handler_next(int signo, siginfo_t* info, void* uap, BCpmcrash_signal_handler_node* previous) {
  BCpmcrash_signal_handler_node* node = previous == nullptr ? g_callbacks.load(std::memory_order_acquire)
                                                            : previous->next.load(std::memory_order_acquire);
  if (node == nullptr) return false;
  BCpmcrash_signal_handler_callback_t next = {signal_handler_next, node};
  const bool has_next = node->next.load(std::memory_order_acquire) != nullptr;
  return node->callback(signo, info, uap, node->context, has_next ? &next : nullptr);
}

// A fault the kernel raised for an instruction: ignoring it would run the instruction again.
bool is_kernel_fault(int signo, const siginfo_t* info) {
  if (info == nullptr || info->si_code <= 0) return false;
  return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE || signo == SIGTRAP;
}

bool previous_action_callback(int signo, siginfo_t* info, void* uap, void*, BCpmcrash_signal_handler_callback_t* next) {
  if (next != nullptr && BCpmcrash_signal_handler_call_next(next, signo, info, uap)) return true;
  if (signo <= 0 || signo >= NSIG || !g_previous[signo].installed.load(std::memory_order_acquire)) return false;
  const struct sigaction& previous = g_previous[signo].action;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction == nullptr) return false;
    previous.sa_sigaction(signo, info, uap);
    return true;
  }
  if (previous.sa_handler == SIG_DFL) return false;
  if (previous.sa_handler == SIG_IGN) return !is_kernel_fault(signo, info);
  previous.sa_handler(signo);
  return true;
}

// Each thread's alternate stack: a mapping with a guard page at its low end, kept under a
// thread-specific key whose destructor unmaps it when the thread ends (returns, or calls
// pthread_exit). Not a thread_local object: exit() destroys the calling thread's thread_local
// objects before anything else, and the exit handlers, static objects and libraries' destructors
// that run after must still find the stack (a recursion without end there is a crash to report
// like any other). exit() runs no key destructor, so the stack of the thread that calls it stays
// until the process ends.
size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }
size_t alternate_stack_mapping_size() { return PMCRASH_ALTERNATE_STACK_SIZE + page_size(); }

void free_alternate_stack(void* mapping) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping) + page_size()) {
    stack_t disable;
    memset(&disable, 0, sizeof disable);
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
  }
  munmap(mapping, alternate_stack_mapping_size());
}

// Made once, never deleted; `error` is pthread_key_create's answer.
struct AlternateStackKey {
  pthread_key_t key;
  int error;
};
const AlternateStackKey& alternate_stack_key() {
  static const AlternateStackKey made = [] {
    AlternateStackKey key{};
    key.error = pthread_key_create(&key.key, free_alternate_stack);
    return key;
  }();
  return made;
}

void install_alternate_stack_on_queue_thread() {
  auto installed = BCPMCrashSignalHandler::installAlternateStackForCurrentThread();
  if (!installed) PMCR_LOG("No alternate signal stack for a queue thread: %s", installed.errorMessage().c_str());
}

}  // namespace

bool BCpmcrash_signal_handler_call_next(BCpmcrash_signal_handler_callback_t* next, int signo, siginfo_t* info,
                                        void* uap) {
  if (next == nullptr) return false;
  return next->dispatch(signo, info, uap, next->node);
}

bool BCpmcrash_signal_handler_next_ends_in_default(const BCpmcrash_signal_handler_callback_t* next, int signo,
                                                   BCpmcrash_signal_handler_callback_fn passes_on) {
  for (BCpmcrash_signal_handler_node* node = next != nullptr ? next->node->next.load(std::memory_order_acquire)
                                                             : nullptr;
       node != nullptr; node = node->next.load(std::memory_order_acquire))
    if (node->callback != previous_action_callback && node->callback != passes_on) return false;
  if (signo <= 0 || signo >= NSIG || !g_previous[signo].installed.load(std::memory_order_acquire)) return true;
  const struct sigaction& previous = g_previous[signo].action;
  return (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction == nullptr : previous.sa_handler == SIG_DFL;
}

void BCpmcrash_signal_handler(int signo, siginfo_t* info, void* uap) {
  const int saved_errno = errno;
  if (signal_handler_next(signo, info, uap, nullptr)) {
    errno = saved_errno;
    return;
  }
  // Nothing handled it: the default action, never our entry again (that would loop). The signal
  // is blocked while this runs, so the raised one arrives when the handler returns; a fault the
  // kernel raised also comes back by itself when the instruction runs again.
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signo, &default_action, nullptr);
  if (!is_kernel_fault(signo, info)) raise(signo);
  errno = saved_errno;
}

BCPMCrashSignalHandler& BCPMCrashSignalHandler::sharedHandler() {
  static BCPMCrashSignalHandler* shared = new BCPMCrashSignalHandler();
  return *shared;
}

platform::Result<void> BCPMCrashSignalHandler::installAlternateStackForCurrentThread() {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= PMCRASH_ALTERNATE_STACK_SIZE)
    return {};  // the thread has one large enough already (ours or its own)
  const AlternateStackKey& key = alternate_stack_key();
  if (key.error != 0) return BCpmcrash_posix_error(key.error, "Could not initialize alternative signal stack");
  if (pthread_getspecific(key.key) != nullptr) return {};  // ours, in use right now
  const size_t page = page_size();
  const size_t size = alternate_stack_mapping_size();
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return BCpmcrash_posix_error(errno, "Could not initialize alternative signal stack");
  mprotect(mapping, page, PROT_NONE);  // the guard page
  stack_t stack;
  memset(&stack, 0, sizeof stack);
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = PMCRASH_ALTERNATE_STACK_SIZE;
  if (sigaltstack(&stack, nullptr) != 0) {
    const int saved = errno;
    munmap(mapping, size);
    return BCpmcrash_posix_error(saved, "Could not initialize alternative signal stack");
  }
  if (const int failed = pthread_setspecific(key.key, mapping); failed != 0) {
    free_alternate_stack(mapping);
    return BCpmcrash_posix_error(failed, "Could not initialize alternative signal stack");
  }
  return {};
}

bool BCPMCrashSignalHandler::registerHandlerWithSignal(int signo, platform::Error* error) {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  if (auto installed = installAlternateStackForCurrentThread(); !installed) {
    if (error != nullptr) *error = std::move(installed).error();
    return false;
  }
  // The threads the program's queues run on get theirs before their next task, so a stack
  // overflow there is reported too (other threads the program starts itself call
  // installAlternateStackForCurrentThread).
  platform::setQueueThreadHook(install_alternate_stack_on_queue_thread);
  append_callback(previous_action_callback, nullptr);
  if (signo <= 0 || signo >= NSIG) {
    BCpmcrash_populate_posix_error(error, EINVAL, "Failed to register signal handler");
    return false;
  }
  if (g_previous[signo].installed.load(std::memory_order_acquire)) return true;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = BCpmcrash_signal_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(signo, &action, &g_previous[signo].action) != 0) {
    BCpmcrash_populate_posix_error(error, errno, "Failed to register signal handler");
    return false;
  }
  // After a reset our own entry can be what was installed: passing a signal on to it would call
  // this handler again without end, so it counts as the default action.
  struct sigaction& previous = g_previous[signo].action;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction == BCpmcrash_signal_handler) {
    memset(&previous, 0, sizeof previous);
    previous.sa_handler = SIG_DFL;
  }
  g_previous[signo].installed.store(true, std::memory_order_release);
  return true;
}

bool BCPMCrashSignalHandler::registerHandlerForSignal(int signo, BCpmcrash_signal_handler_callback_fn callback,
                                                      void* context, platform::Error* error) {
  if (!registerHandlerWithSignal(signo, error)) return false;
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  prepend_callback(callback, context);
  return true;
}

void BCPMCrashSignalHandler::resetHandlers() {
  std::lock_guard<std::mutex> lock(g_registration_mutex);
  g_callbacks.store(nullptr, std::memory_order_release);
  for (PreviousAction& previous : g_previous) previous.installed.store(false, std::memory_order_release);
}
