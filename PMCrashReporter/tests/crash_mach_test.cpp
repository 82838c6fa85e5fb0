// Mach mode: the exception server, forwarding, the exception-to-signal table, and real child
// crashes caught through the simulated port layer.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "PMCrashReporter/Source/pmcrash_mach_exception_server.h"
#include "PMCrashReporter/tests/crash_child_support.h"
#include "platform/crash/pm_mach_ports.h"

namespace {

// Shared by every server test in this file; each test resets g_callbacks before it counts.
std::atomic<int> g_callbacks{0};
std::atomic<int64_t> g_last_code1{0};

// Keeps the second code only when exactly two arrive, and answers KERN_SUCCESS, which the server
// passes back as the reply's result.
kern_return_t counting_callback(task_t, thread_t, exception_type_t, const mach_exception_data_type_t* codes,
                                mach_msg_type_number_t count, void*) {
  g_callbacks++;
  if (count == 2) g_last_code1 = codes[1];
  return KERN_SUCCESS;
}

// Sends raw bytes to a port with a reply port and answers the reply's result code.
kern_return_t send_raw(mach_port_t port, std::vector<uint8_t> bytes, mach_msg_id_t id) {
  // A fresh receive right for the reply, destroyed before returning so the port count stays
  // balanced.
  mach_port_name_t reply = MACH_PORT_NULL;
  EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply), KERN_SUCCESS);
  // The header is copied over the first bytes of the buffer, with the size covering the whole
  // buffer and the reply right as the local port.
  mach_msg_header_t header = {MACH_MSG_TYPE_COPY_SEND, (mach_msg_size_t)bytes.size(), port, reply, 0, id};
  memcpy(bytes.data(), &header, sizeof header);
  EXPECT_EQ(pm_mach_msg_send(reinterpret_cast<mach_msg_header_t*>(bytes.data())), KERN_SUCCESS);
  alignas(8) uint8_t answer[256];
  mach_msg_size_t required = 0;
  kern_return_t result = -1;
  // Without a reply in time, result stays -1, which no test expects.
  if (pm_mach_msg_receive(reply, reinterpret_cast<mach_msg_header_t*>(answer), sizeof answer, &required, 10000) ==
      KERN_SUCCESS) {
    // The result is read as 4 bytes at offset 32, and the reply's id must be the request's id +
    // 100.
    memcpy(&result, answer + 32, 4);
    EXPECT_EQ(reinterpret_cast<mach_msg_header_t*>(answer)->msgh_id, id + 100);
  }
  pm_mach_port_destroy(mach_task_self(), reply);
  return result;
}

// Builds a zeroed request with the exception type at byte 60, the claimed code count at 64 and
// 8-byte codes from 68.
std::vector<uint8_t> exception_request(uint32_t size, uint32_t code_count) {
  std::vector<uint8_t> bytes(size, 0);
  const int32_t type = EXC_BAD_ACCESS;
  memcpy(bytes.data() + 60, &type, 4);
  memcpy(bytes.data() + 64, &code_count, 4);
  // Writes at most two codes, each only if it fits: for size 84 both fit (76 and 84 ≤ 84); for
  // size 80 only the first does. The count is written as given, so it can claim more codes than
  // the message holds.
  for (uint32_t i = 0; i < 2 && 68 + 8 * (i + 1) <= size; i++) {
    const int64_t code = i == 0 ? 1 : 0x10;
    memcpy(bytes.data() + 68 + 8 * i, &code, 8);
  }
  return bytes;
}

TEST(CrashMachServer, AnswersWellFormedRequestsAndRefusesShortOnesAndOverlongCounts) {
  // Taken before the server exists, so the check at the end sees whether disposal released every
  // port it made.
  const int ports_before = pm_mach_ports_in_use();
  {
    platform::Error error;
    auto server = BCPMCrashMachExceptionServer::initWithCallBack(counting_callback, nullptr, &error);
    ASSERT_TRUE(server) << error.description;
    EXPECT_NE(server->serverThread(), MACH_PORT_NULL);
    // This send right belongs to the test and is released on its own before the server is
    // disposed.
    const mach_port_t port = server->copySendRightForServerAndReturningError(&error);
    ASSERT_NE(port, MACH_PORT_NULL);
    g_callbacks = 0;
    EXPECT_EQ(send_raw(port, exception_request(84, 2), PM_MACH_EXCEPTION_RAISE_ID), KERN_SUCCESS);
    EXPECT_EQ(g_callbacks.load(), 1);
    EXPECT_EQ(g_last_code1.load(), 0x10);
    // 80 bytes: too short for a request; the callback is not called.
    EXPECT_EQ(send_raw(port, exception_request(80, 2), PM_MACH_EXCEPTION_RAISE_ID), KERN_FAILURE);
    // A count that claims codes beyond the message is refused, not read past the end.
    EXPECT_EQ(send_raw(port, exception_request(84, 1000), PM_MACH_EXCEPTION_RAISE_ID), KERN_FAILURE);
    // Three codes would end at 68 + 24 = 92, past the 84-byte message.
    EXPECT_EQ(send_raw(port, exception_request(84, 3), PM_MACH_EXCEPTION_RAISE_ID), KERN_FAILURE);
    EXPECT_EQ(g_callbacks.load(), 1);
    pm_mach_port_release_send(port);
  }
  EXPECT_EQ(pm_mach_ports_in_use(), ports_before);  // disposal released every port
}

TEST(CrashMachServer, DisposalReturnsWhenTheThreadEndedOnAnAllocationFailure) {
  // Makes the server thread's buffer allocation fail, so that thread ends soon after starting.
  BCPMCrashMachExceptionServer::failNextBufferAllocationForTesting();
  platform::Error error;
  auto server = BCPMCrashMachExceptionServer::initWithCallBack(counting_callback, nullptr, &error);
  ASSERT_TRUE(server) << error.description;
  std::atomic<bool> done{false};
  // Disposal runs on its own thread so that a hang shows as a failed expectation instead of
  // blocking the test.
  std::thread disposer([&] {
    server.reset();
    done = true;
  });
  // Polls for at most 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done.load()) << "disposal still waits for a thread that has ended";
  // A disposer that is still stuck is detached, because joining it would block forever.
  if (!done)
    disposer.detach();
  else
    disposer.join();
}

// A handler thread for forwarding tests: answers each request with `result` and keeps it.
struct RecordingHandler {
  mach_port_t port = MACH_PORT_NULL;
  pm_exception_request last;
  std::thread thread;
  explicit RecordingHandler(kern_return_t result) {
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
    // Takes one message only; on a receive failure it returns without replying, so the
    // destructor's join still ends.
    thread = std::thread([this, result] {
      alignas(8) uint8_t buffer[4096];
      mach_msg_size_t required = 0;
      if (pm_mach_msg_receive(port, reinterpret_cast<mach_msg_header_t*>(buffer), sizeof buffer, &required, 10000) !=
          KERN_SUCCESS)
        return;
      pm_exception_request_parse(reinterpret_cast<mach_msg_header_t*>(buffer), &last);
      pm_exception_reply(&last, result);
    });
  }
  // Joins first because the thread is still reading from the port the destructor destroys.
  ~RecordingHandler() {
    thread.join();
    pm_mach_port_destroy(mach_task_self(), port);
  }
};

pmcrash_mach_exception_port_set one_entry(mach_port_t port, exception_mask_t mask, exception_behavior_t behavior,
                                          thread_state_flavor_t flavor) {
  pmcrash_mach_exception_port_set set;
  // Zeroes the slots after the first so they hold no stray values.
  memset(&set, 0, sizeof set);
  set.count = 1;
  set.masks[0] = mask;
  set.ports[0] = port;
  set.behaviors[0] = behavior;
  set.flavors[0] = flavor;
  return set;
}

TEST(CrashMachForward, ToTheFirstMatchingLiveRegistration) {
  const mach_exception_data_type_t codes[2] = {1, 0x7fff00001234};
  // With no registration set there is nowhere to forward, so the answer is failure.
  EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, nullptr),
            KERN_FAILURE);
  {
    RecordingHandler handler(KERN_SUCCESS);
    const auto set = one_entry(handler.port, 1u << EXC_BAD_ACCESS, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, 0);
    EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, &set),
              KERN_SUCCESS);
    // With MACH_EXCEPTION_CODES the request carries id 2405 and the full 64-bit code.
    EXPECT_EQ(handler.last.id, 2405);
    EXPECT_EQ(handler.last.codes[1], 0x7fff00001234);
    EXPECT_EQ(handler.last.thread, mach_thread_self());
  }
  {
    // Without the 64-bit flag the handler gets each code's low 32 bits.
    RecordingHandler handler(KERN_SUCCESS);
    const auto set = one_entry(handler.port, 1u << EXC_BAD_ACCESS, EXCEPTION_DEFAULT, 0);
    EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, &set),
              KERN_SUCCESS);
    EXPECT_EQ(handler.last.id, 2401);
    // 0x7fff00001234 cut to its low 32 bits is 0x1234, sent as id 2401.
    EXPECT_EQ(handler.last.codes[1], 0x1234);
  }
  // A dead port is skipped; when it is the only match the answer is failure.
  mach_port_t dead = MACH_PORT_NULL;
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &dead);
  // The name stays in the set after its receive right is gone, so forwarding finds a dead port.
  pm_mach_port_destroy(mach_task_self(), dead);
  const auto dead_set = one_entry(dead, 1u << EXC_BAD_ACCESS, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, 0);
  EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, &dead_set),
            KERN_FAILURE);
  // A mask without the exception's bit does not match; type 11 is looked up with 0x800.
  EXPECT_EQ(exception_to_mask(11), 0x800u);
  EXPECT_EQ(exception_to_mask(EXC_GUARD), 0x1000u);
  // The mask has only the EXC_ARITHMETIC bit, so EXC_BAD_ACCESS finds no match.
  const auto other = one_entry(dead, 1u << EXC_ARITHMETIC, EXCEPTION_DEFAULT, 0);
  EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, &other),
            KERN_FAILURE);
  // An unknown behavior is refused.
  const auto odd = one_entry(dead == 0 ? 1 : dead, 1u << EXC_BAD_ACCESS, 9, 0);
  EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, &odd),
            KERN_FAILURE);
}

TEST(CrashMachForward, AStateHandlerWithoutAStateToSendGetsTheFetchFailure) {
  // The calling thread is not waiting on an exception, so its state cannot be fetched.
  RecordingHandler* never = nullptr;
  (void)never;
  mach_port_t port = MACH_PORT_NULL;
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
  // The port has no reader, but forwarding must first fetch the thread's x86_THREAD_STATE64 state
  // for an EXCEPTION_STATE handler; that fetch fails, and its error is returned.
  const auto set = one_entry(port, 1u << EXC_BAD_ACCESS, EXCEPTION_STATE | MACH_EXCEPTION_CODES, x86_THREAD_STATE64);
  const mach_exception_data_type_t codes[2] = {1, 0x10};
  EXPECT_EQ(BCPMCrashMachExceptionForward(mach_task_self(), mach_thread_self(), EXC_BAD_ACCESS, codes, 2, &set),
            KERN_INVALID_ARGUMENT);
  pm_mach_port_destroy(mach_task_self(), port);
}

TEST(CrashMachSiginfo, ExceptionToSignalTable) {
  struct Case {
    exception_type_t type;
    int64_t c0;
    int signo, code;
  };
  const Case cases[] = {
      {EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, SIGSEGV, SEGV_MAPERR},
      {EXC_BAD_ACCESS, KERN_PROTECTION_FAILURE, SIGBUS, BUS_ADRERR},
      {EXC_BAD_INSTRUCTION, ILL_ILLOPN, SIGILL, ILL_ILLOPN},
      {EXC_ARITHMETIC, FPE_INTDIV, SIGFPE, FPE_INTDIV},
      {EXC_SOFTWARE, 0x10000, SIGSYS, 0},
      {EXC_SOFTWARE, 0x10001, SIGPIPE, 0},
      {EXC_SOFTWARE, 0x10002, SIGABRT, 0},
      {EXC_SOFTWARE, 0x10003, SIGKILL, 0},
      {EXC_SOFTWARE, 7, SIGABRT, 0},
      {EXC_BREAKPOINT, 1, SIGTRAP, TRAP_BRKPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The second code is the fault address, so every mapped case must come out with si_addr
    // 0x1234.
    const mach_exception_data_type_t codes[2] = {c.c0, 0x1234};
    siginfo_t info;
    memset(&info, 0, sizeof info);
    ASSERT_TRUE(BCpmcrash_async_mach_exception_get_siginfo(c.type, codes, 2, 0, &info));
    EXPECT_EQ(info.si_signo, c.signo);
    EXPECT_EQ(info.si_code, c.code);
    EXPECT_EQ(info.si_addr, (void*)0x1234);
  }
  siginfo_t info;
  const mach_exception_data_type_t one[1] = {1};
  // EXC_BAD_ACCESS with a single code yields no siginfo.
  EXPECT_FALSE(BCpmcrash_async_mach_exception_get_siginfo(EXC_BAD_ACCESS, one, 1, 0, &info));
  const mach_exception_data_type_t two[2] = {1, 2};
  // EXC_GUARD has no entry in the table, so it yields no siginfo.
  EXPECT_FALSE(BCpmcrash_async_mach_exception_get_siginfo(EXC_GUARD, two, 2, 0, &info));
}

TEST(CrashMachChild, FaultsAreCaughtByTheExceptionServer) {
  struct Kind {
    const char* kind;
    int signo;
    const char* name;
    const char* code;
  };
  // No abort here: in Mach mode it still arrives as a signal, and it is checked separately below.
  const Kind kinds[] = {{"segv", SIGSEGV, "SIGSEGV", "SEGV_MAPERR"},
                        {"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV"},
                        {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR"},
                        {"ill", SIGILL, "SIGILL", "ILL_ILLOPN"}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.kind);
    const CrasherRun run = run_crasher({k.kind, "mach"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(run.died_by(k.signo)) << "status " << run.status << "\n" << run.stderr_text;
    ASSERT_TRUE(run.report) << run.report_error << "\n" << run.stderr_text;
    EXPECT_EQ(run.report->signalInfo()->name(), k.name);
    EXPECT_EQ(run.report->signalInfo()->code(), k.code);
    ASSERT_TRUE(run.report->machExceptionInfo());
    EXPECT_EQ(run.report->machExceptionInfo()->codes().size(), 2u);
    // The second Mach code is the address the signal reports.
    EXPECT_EQ(run.report->machExceptionInfo()->codes()[1], run.report->signalInfo()->address());
    auto thread = crashed_thread(*run.report);
    ASSERT_TRUE(thread);
    ASSERT_FALSE(thread->stackFrames().empty());
    ASSERT_TRUE(thread->stackFrames()[0]->symbolInfo());
    // On this path the first frame is the crashing function itself, so the frames after it must
    // equal the tail of the backtrace() taken inside it.
    EXPECT_EQ(thread->stackFrames()[0]->symbolInfo()->symbolName(), "pmcrash_crasher_crash");
    const std::vector<uint64_t> pcs = frame_pcs(*thread);
    ASSERT_GE(pcs.size(), 4u);
    ASSERT_GE(run.backtrace.size(), pcs.size() - 1);
    EXPECT_EQ(std::vector<uint64_t>(run.backtrace.end() - (long)(pcs.size() - 1), run.backtrace.end()),
              std::vector<uint64_t>(pcs.begin() + 1, pcs.end()));
    // The server thread writes itself too, from its captured registers (names are as the symbol
    // table has them: mangled).
    bool server_written = false;
    // Searches the threads not marked as crashed for a frame whose name contains
    // exception_server_thread; the search is by substring because the names are mangled.
    for (const auto& t : run.report->threads())
      for (const auto& frame : t->stackFrames())
        server_written =
            server_written || (!t->crashed() && frame->symbolInfo() &&
                               frame->symbolInfo()->symbolName().find("exception_server_thread") != std::string::npos);
    EXPECT_TRUE(server_written);
  }
  // SIGABRT still comes by signal in Mach mode.
  const CrasherRun abort_run = run_crasher({"abort", "mach"});
  EXPECT_TRUE(abort_run.died_by(SIGABRT));
  ASSERT_TRUE(abort_run.report) << abort_run.report_error;
  // The abort came by signal, so no Mach exception is recorded.
  EXPECT_FALSE(abort_run.report->machExceptionInfo());
}

TEST(CrashMachChild, APreviousHandlerThatRepairsTheFaultLetsTheChildCarryOnWithoutAReport) {
  const CrasherRun run = run_crasher({"repair", "mach", "prev-mach-repair"}, 30);
  ASSERT_FALSE(run.timed_out);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status << "\n"
                                                                     << run.stderr_text;
  // The repair handled the fault, so the child exits 0 and writes no report bytes at all.
  EXPECT_TRUE(run.report_bytes.empty());
}

}  // namespace
