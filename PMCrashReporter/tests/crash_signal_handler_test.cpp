// The signal handler registry in this process, on SIGUSR2 (fatal signals are shown with real
// child crashes in crash_child_test.cpp).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_signal_handler.h"

namespace {

// Order of callback calls: 1 for first_callback, 2 for stopping_callback.
std::vector<int> g_calls;
void* g_seen_uap = nullptr;
siginfo_t* g_seen_info = nullptr;

// Records its call and the pointers it received, then passes the signal to the next handler in the
// chain and returns that handler's answer.
bool first_callback(int, siginfo_t* info, void* uap, void*, BCpmcrash_signal_handler_callback_t* next) {
  g_calls.push_back(1);
  g_seen_info = info;
  g_seen_uap = uap;
  return BCpmcrash_signal_handler_call_next(next, SIGUSR2, info, uap);
}

// Ends the chain: it returns true without calling next.
bool stopping_callback(int, siginfo_t*, void*, void*, BCpmcrash_signal_handler_callback_t*) {
  g_calls.push_back(2);
  return true;
}

std::atomic<int> g_previous_calls{0};
void* g_previous_uap = nullptr;
siginfo_t* g_previous_info = nullptr;
// Installed with sigaction before the registry, so the test can compare the arguments it gets with
// the callback's.
void previous_handler(int, siginfo_t* info, void* uap) {
  g_previous_calls++;
  g_previous_info = info;
  g_previous_uap = uap;
}

class CrashSignalHandler : public ::testing::Test {
 protected:
  // resetHandlers empties the registry, so no callback from an earlier test runs.
  void SetUp() override {
    BCPMCrashSignalHandler::resetHandlers();
    g_calls.clear();
    g_previous_calls = 0;
  }
  void TearDown() override {
    BCPMCrashSignalHandler::resetHandlers();
    // Restores the default action, so a later test sees neither this test's handler nor an ignore
    // setting.
    signal(SIGUSR2, SIG_DFL);
  }
};

// stopping_callback is registered first and first_callback second. Raising the signal gives 1 then
// 2, so the newest callback runs first and the chain stops at stopping_callback.
TEST_F(CrashSignalHandler, LatestRegistrationRunsFirstAndDecidesWhetherToPassOn) {
  platform::Error error;
  auto& handler = BCPMCrashSignalHandler::sharedHandler();
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  // SIGUSR2 is ignored beforehand so the process survives if the signal goes further down the
  // chain.
  sigaction(SIGUSR2, &ignore, nullptr);
  ASSERT_TRUE(handler.registerHandlerForSignal(SIGUSR2, stopping_callback, nullptr, &error)) << error.description;
  ASSERT_TRUE(handler.registerHandlerForSignal(SIGUSR2, first_callback, nullptr, &error));
  raise(SIGUSR2);
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
}

// The callback and the handler installed earlier must see the same siginfo and context pointers.
TEST_F(CrashSignalHandler, APreviousHandlerGetsTheSameInformationAndContext) {
  struct sigaction previous;
  memset(&previous, 0, sizeof previous);
  previous.sa_sigaction = previous_handler;
  previous.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR2, &previous, nullptr);
  platform::Error error;
  ASSERT_TRUE(
      BCPMCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGUSR2, first_callback, nullptr, &error));
  raise(SIGUSR2);
  EXPECT_EQ(g_previous_calls.load(), 1);
  EXPECT_EQ(g_previous_info, g_seen_info);
  EXPECT_EQ(g_previous_uap, g_seen_uap);
}

TEST_F(CrashSignalHandler, AnIgnoredSignalSentByAProcessCountsAsHandled) {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, nullptr);
  platform::Error error;
  // Registered with no callback and an ignored earlier action; raising the signal must return
  // normally.
  ASSERT_TRUE(BCPMCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGUSR2, &error));
  raise(SIGUSR2);  // the process lives on
  SUCCEED();
}

TEST_F(CrashSignalHandler, RegisteringAfterAResetDoesNotPassTheSignalToItself) {
  platform::Error error;
  signal(SIGUSR2, SIG_IGN);
  ASSERT_TRUE(BCPMCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGUSR2, &error));
  BCPMCrashSignalHandler::resetHandlers();
  // Our entry is still the kernel's action; registering again must not record it as "previous".
  ASSERT_TRUE(
      BCPMCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGUSR2, stopping_callback, nullptr, &error));
  raise(SIGUSR2);
  // Only the new callback ran, once.
  EXPECT_EQ(g_calls, (std::vector<int>{2}));
}

TEST_F(CrashSignalHandler, CallNextWithoutAHandleIsFalse) {
  EXPECT_FALSE(BCpmcrash_signal_handler_call_next(nullptr, SIGUSR2, nullptr, nullptr));
}

TEST_F(CrashSignalHandler, EachThreadGetsItsOwnAlternateStack) {
  void* stacks[2] = {nullptr, nullptr};
  pthread_barrier_t both_installed;
  // Count 2: each thread waits until the other has installed its stack, so both stacks exist at
  // once and equal addresses cannot come from reuse of a freed stack.
  pthread_barrier_init(&both_installed, nullptr, 2);
  std::vector<std::thread> threads;
  for (void*& stack : stacks) {
    threads.emplace_back([&stack, &both_installed] {
      auto installed = BCPMCrashSignalHandler::installAlternateStackForCurrentThread();
      EXPECT_TRUE(installed) << installed.errorMessage();
      stack_t current;
      sigaltstack(nullptr, &current);
      // SS_DISABLE clear means the alternate stack is active.
      EXPECT_FALSE(current.ss_flags & SS_DISABLE);
      EXPECT_GE(current.ss_size, PMCRASH_ALTERNATE_STACK_SIZE);
      stack = current.ss_sp;
      pthread_barrier_wait(&both_installed);  // both alive at once
    });
  }
  for (std::thread& t : threads) t.join();
  pthread_barrier_destroy(&both_installed);
  EXPECT_NE(stacks[0], nullptr);
  EXPECT_NE(stacks[0], stacks[1]);
}

// The stack goes with its thread (the kernel no longer maps it), not before: exit() keeps the
// calling thread's, which the crash children show.
TEST_F(CrashSignalHandler, AThreadsAlternateStackIsUnmappedWhenTheThreadEnds) {
  void* stack = nullptr;
  bool mapped_while_running = false;
  std::thread([&] {
    // A failing ASSERT here returns only from the lambda; the ASSERT_NE on stack after the join
    // catches that.
    ASSERT_TRUE(BCPMCrashSignalHandler::installAlternateStackForCurrentThread());
    stack_t current;
    sigaltstack(nullptr, &current);
    stack = current.ss_sp;
    // msync succeeds only on a mapped range, so this shows the stack is mapped while its thread
    // runs.
    mapped_while_running = msync(stack, PMCRASH_ALTERNATE_STACK_SIZE, MS_ASYNC) == 0;
  }).join();
  ASSERT_NE(stack, nullptr);
  EXPECT_TRUE(mapped_while_running);
  errno = 0;
  // On a range that is no longer mapped, msync fails with ENOMEM.
  EXPECT_NE(msync(stack, PMCRASH_ALTERNATE_STACK_SIZE, MS_ASYNC), 0);
  EXPECT_EQ(errno, ENOMEM) << "the ended thread's stack is still mapped";
}

}  // namespace
