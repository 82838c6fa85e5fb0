// C++ exception capture: the throw entry records the throw site, the terminate handler describes
// an escaping exception to its callbacks in the described order of kinds, and the registry
// installs and removes the handler.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "BeaconCrashes/Internals/Util/BCCrashesCXXException.h"

namespace {

// Thrown by the first test; being in the anonymous namespace, its expected type name is the
// mangled N12_GLOBAL__N_116CrashesTestErrorE and its demangled name starts with (anonymous
// namespace).
class CrashesTestError : public std::runtime_error {
 public:
  CrashesTestError() : std::runtime_error("the test's error") {}
};

// Prints what the terminate handler hands over, for the death tests to read.
void printDetails(const BCCrashesCXXExceptionDetails* details);

// Kept out of line so that it has an address of its own, which escape stores in throwSiteStart;
// the first frame recorded at the throw must fall inside it.
template <typename T>
[[noreturn]] __attribute__((noinline)) void throwFromHere(T value) {
  throw value;
}

// Set by escape just before the throw and read by printDetails within the same death-test process;
// it is 0 when escape is not used.
std::uintptr_t throwSiteStart = 0;

void printDetails(const BCCrashesCXXExceptionDetails* details) {
  // The wrapper gives the demangled name and the reason; for an int the message is (none) and the
  // reason is empty.
  BCCrashesCXXExceptionWrapperException wrapper(details);
  // With no frames, first is 0, which fails the range check, so inthrower prints no.
  const std::uintptr_t first = details->frameCount > 0 ? details->frames[0] : 0;
  // The first frame is the throw site: a return address a little way into the throwing function.
  const bool inThrower = first > throwSiteStart && first < throwSiteStart + 512;
  // One line whose fields the death tests match with their regular expressions, in this order.
  std::fprintf(stderr, "type=%s name=%s message=%s reason=%s frames=%s inthrower=%s\n",
               details->typeName ? details->typeName : "(none)", wrapper.name().c_str(),
               details->message ? details->message : "(none)", wrapper.reason().c_str(),
               details->frameCount > 0 ? "some" : "none", inThrower ? "yes" : "no");
  // The process dies after the callbacks run, so the line is flushed before that.
  std::fflush(stderr);
}

// Throws the value out of a thread of its own (the test framework would catch it on this one).
template <typename T>
void escape(T value) {
  // Takes the same instantiation that the thread below calls, so that the 512-byte window covers
  // the real thrower.
  throwSiteStart = reinterpret_cast<std::uintptr_t>(&throwFromHere<T>);
  BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(printDetails);
  std::thread([value] { throwFromHere(value); }).join();
}

class CrashesCXXExceptionTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the death statement in a freshly executed child rather than a plain
  // fork, which matters because each statement starts a thread.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashesCXXExceptionTest, AnEscapingStdExceptionIsDescribedWithItsThrowSite) {
  // The type is the raw mangled name, while the name is demangled; the reason repeats what().
  EXPECT_DEATH(escape(CrashesTestError()),
               "type=N12_GLOBAL__N_116CrashesTestErrorE name=\\(anonymous namespace\\)::CrashesTestError "
               "message=the test's error reason=the test's error frames=some inthrower=yes");
}

TEST_F(CrashesCXXExceptionTest, EachKindOfThrownValueGivesItsMessage) {
  // A string literal is thrown as const char* (mangled PKc), and its text becomes the message.
  EXPECT_DEATH(escape("a literal"), "type=PKc name=char const\\* message=a literal reason=a literal");
  EXPECT_DEATH(escape(std::string("a string")), "message=a string reason=a string");
  // An int has no message and an empty reason, yet frames are still recorded.
  EXPECT_DEATH(escape(42), "type=i name=int message=\\(none\\) reason= frames=some");
  static const std::runtime_error pointed("pointed at");
  // A thrown pointer to std::exception yields the what() of the object it points at.
  EXPECT_DEATH(escape(static_cast<const std::exception*>(&pointed)), "message=pointed at");
}

// No throw is recorded before the handler goes in, yet the expectation still asks for frames=some.
TEST_F(CrashesCXXExceptionTest, AThreadWithoutARecordedThrowStillGetsFrames) {
  EXPECT_DEATH(
      {
        // Made without a throw, before the handler records anything.
        std::exception_ptr made = std::make_exception_ptr(std::logic_error("made"));
        BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(printDetails);
        std::thread([made] { std::rethrow_exception(made); }).join();
      },
      "message=made reason=made frames=some");
}

// Calls std::terminate again from inside the terminate handler; the test expects SIGABRT rather
// than a hang.
void terminateAgain(const BCCrashesCXXExceptionDetails*) { std::terminate(); }

TEST_F(CrashesCXXExceptionTest, ACallbackThatTerminatesAgainAbortsInsteadOfWaitingForever) {
  EXPECT_EXIT(
      {
        BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(terminateAgain);
        std::thread([] { throwFromHere(1); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

void noop(const BCCrashesCXXExceptionDetails*) {}

TEST_F(CrashesCXXExceptionTest, RegistrationInstallsOnceAndTheLastRemovalPutsThePreviousHandlerBack) {
  // Saved so it can be compared after the last removal.
  const std::terminate_handler original = std::get_terminate();
  ASSERT_FALSE(BCCrashesUncaughtCXXExceptionHandlerManager::isInstalled());
  BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(noop);
  // The same callback added twice counts as 2, but the terminate handler is set only once.
  BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(noop);
  EXPECT_EQ(BCCrashesUncaughtCXXExceptionHandlerManager::countCXXExceptionHandler(), 2u);
  EXPECT_EQ(std::get_terminate(), BCCrashesUncaughtCXXTerminateHandler);
  BCCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(noop);
  EXPECT_TRUE(BCCrashesUncaughtCXXExceptionHandlerManager::isInstalled());
  BCCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(printDetails);  // unknown: nothing
  EXPECT_EQ(BCCrashesUncaughtCXXExceptionHandlerManager::countCXXExceptionHandler(), 1u);
  // The count falls to 0 here: the handler is removed and the saved one comes back.
  BCCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(noop);
  EXPECT_FALSE(BCCrashesUncaughtCXXExceptionHandlerManager::isInstalled());
  EXPECT_EQ(std::get_terminate(), original);
}

TEST_F(CrashesCXXExceptionTest, ThrowsAreRecordedOnlyWhileTheHandlerIsInstalled) {
  const auto throwAndCatch = [] {
    try {
      throwFromHere(std::runtime_error("caught"));
    } catch (const std::exception&) {}
    const BCCrashesCXXThrowRecord* record = BCCrashesCXXCurrentThrowRecord();
    return record != nullptr ? record->count : 0u;
  };
  // Starts at 99 so the first check proves the thread really wrote 0.
  std::uint32_t count = 99;
  std::thread([&] { count = throwAndCatch(); }).join();
  EXPECT_EQ(count, 0u);
  BCCrashesUncaughtCXXExceptionHandlerManager::addCXXExceptionHandler(noop);
  std::thread([&] { count = throwAndCatch(); }).join();
  BCCrashesUncaughtCXXExceptionHandlerManager::removeCXXExceptionHandler(noop);
  // While installed, a throw leaves a record with more than 2 frames, capped at
  // kBCCrashesCXXMaxFrames.
  EXPECT_GT(count, 2u);
  EXPECT_LE(count, kBCCrashesCXXMaxFrames);
}

}  // namespace
