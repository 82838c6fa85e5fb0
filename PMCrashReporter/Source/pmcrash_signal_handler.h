// The process-wide registry through which the crash engine catches fatal signals: one handler
// entry per signal, run on the thread's own alternate signal stack, an ordered list of crash
// callbacks, and the action installed before ours for each signal, which the signal is passed on
// to when no callback handles it.
#pragma once

#include <signal.h>

#include <cstddef>

#include "platform/net/net_error.h"

struct BCpmcrash_signal_handler_node;

// Lets a callback pass the signal on to the callbacks after it.
typedef bool (*BCpmcrash_signal_handler_next_fn)(int signo, siginfo_t* info, void* uap,
                                                 BCpmcrash_signal_handler_node* previous);
typedef struct BCpmcrash_signal_handler_callback {
  BCpmcrash_signal_handler_next_fn dispatch;
  BCpmcrash_signal_handler_node* node;
} BCpmcrash_signal_handler_callback_t;

// (signal, info, machine context, context, next or null) -> handled.
typedef bool (*BCpmcrash_signal_handler_callback_fn)(int signo, siginfo_t* info, void* uap, void* context,
                                                     BCpmcrash_signal_handler_callback_t* next);

// Calls the callbacks after `next`; false when there are none.
bool BCpmcrash_signal_handler_call_next(BCpmcrash_signal_handler_callback_t* next, int signo, siginfo_t* info,
                                        void* uap);

// Whether passing the signal on from `next` can only end in the signal's default action: every
// callback after it is one that only passes the signal on (`passes_on`, or the ones of the actions
// found installed before ours), and the action found installed for `signo` is the default.
bool BCpmcrash_signal_handler_next_ends_in_default(const BCpmcrash_signal_handler_callback_t* next, int signo,
                                                   BCpmcrash_signal_handler_callback_fn passes_on);

// The handler entry installed in the kernel.
void BCpmcrash_signal_handler(int signo, siginfo_t* info, void* uap);

// Bytes of each thread's alternate signal stack, sized for the crash log writer (one DWARF step
// alone takes about 9 KB), and a guard page below it.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t PMCRASH_ALTERNATE_STACK_SIZE = 1024 * 1024;
#else
constexpr size_t PMCRASH_ALTERNATE_STACK_SIZE = 256 * 1024;
#endif

class BCPMCrashSignalHandler {
 public:
  static BCPMCrashSignalHandler& sharedHandler();

  // Installs the entry for the signal (once per signal) and adds the callback in front of the
  // callbacks registered before it.
  bool registerHandlerForSignal(int signo, BCpmcrash_signal_handler_callback_fn callback, void* context,
                                platform::Error* error);
  bool registerHandlerWithSignal(int signo, platform::Error* error);

  // Gives the calling thread an alternate signal stack of its own (with a guard page) when it
  // has none; freed when the thread ends, but kept while exit() runs on it (its exit handlers and
  // destructors may overflow the stack too). Threads that should survive a stack overflow long
  // enough to report it call this once.
  static platform::Result<void> installAlternateStackForCurrentThread();

  // Empties both lists; the actions installed in the kernel stay.
  static void resetHandlers();

 private:
  BCPMCrashSignalHandler() = default;
};
