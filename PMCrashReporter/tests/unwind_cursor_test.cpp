// The frame cursor and the frame-pointer reader over hand-made frame-pointer chains.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/tests/readers_stderr_capture.h"

namespace {

const BCpmframe_cursor_frame_reader_t kFramePointerOnly[] = {BCpmframe_cursor_read_frame_ptr};

// Return addresses inside this program's code: the frame-pointer reader takes a return address
// only where the call before it is code.
uint64_t code(int n) { return reinterpret_cast<uint64_t>(&BCpmframe_cursor_next_with_readers) + 1 + (uint64_t)n; }

// A stack of frame records {saved frame pointer, return address}, innermost first.
struct FakeStack {
  explicit FakeStack(size_t size = 64) : words(size, 0) {}
  std::vector<uint64_t> words;
  uint64_t at(size_t index) const { return reinterpret_cast<uint64_t>(&words[index]); }
  // Frame i's record at word 2*i: it links to frame i+1 and returns to `return_addresses[i]`.
  void chain(const std::vector<uint64_t>& return_addresses, bool terminate = true) {
    for (size_t i = 0; i < return_addresses.size(); i++) {
      words[2 * i] = (i + 1 < return_addresses.size() || !terminate) ? at(2 * (i + 1)) : 0;
      words[2 * i + 1] = return_addresses[i];
    }
  }
};

pmcrash_async_thread_state_t start_state(uint64_t ip, uint64_t fp) {
  pmcrash_async_thread_state_t state;
  BCpmcrash_async_thread_state_init(&state, PMCRASH_CPU_TYPE_X86_64);
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_X86_64_RIP, ip);
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_X86_64_RBP, fp);
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_X86_64_RAX, 7);
  return state;
}

BCpmframe_error_t failing_reader(task_t, BCpmcrash_nasync_image_list*, const pmcrash_async_thread_state_t*,
                                 const pmcrash_async_thread_state_t*, pmcrash_async_thread_state_t*) {
  return PMFRAME_ERR_INTERNAL;
}

}  // namespace

TEST(UnwindCursor, WalksAFramePointerChainToItsEnd) {
  FakeStack stack;
  stack.chain({code(1), code(2), code(3)});
  pmcrash_async_thread_state_t state = start_state(0x400500, stack.at(0));
  BCpmframe_cursor_t cursor;
  ASSERT_EQ(BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr), PMFRAME_ERR_NONE);

  // The first frame is the thread's own state; no reader runs for it.
  ASSERT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NONE);
  uint64_t value;
  ASSERT_EQ(BCpmframe_cursor_get_reg(&cursor, PMCRASH_X86_64_RIP, &value), PMFRAME_ERR_NONE);
  EXPECT_EQ(value, 0x400500u);
  ASSERT_EQ(BCpmframe_cursor_get_reg(&cursor, PMCRASH_X86_64_RAX, &value), PMFRAME_ERR_NONE);
  EXPECT_EQ(value, 7u);

  std::vector<uint64_t> ips;
  while (BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1) == PMFRAME_ERR_NONE) {
    ASSERT_EQ(BCpmframe_cursor_get_reg(&cursor, PMCRASH_X86_64_RIP, &value), PMFRAME_ERR_NONE);
    ips.push_back(value);
    // Frame-pointer frames know only the frame pointer and the instruction pointer.
    EXPECT_EQ(BCpmframe_cursor_get_reg(&cursor, PMCRASH_X86_64_RAX, &value), PMFRAME_ERR_NOTSUP);
    EXPECT_EQ(BCpmframe_cursor_get_reg(&cursor, PMCRASH_X86_64_RSP, &value), PMFRAME_ERR_NOTSUP);
  }
  EXPECT_EQ(ips, (std::vector<uint64_t>{code(1), code(2), code(3)}));
  // The saved frame pointer of the last record is 0: the next step ends the walk normally.
  EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NO_FRAME);
  EXPECT_EQ(cursor.depth, 4u);
  BCpmframe_cursor_free(&cursor);
}

// A reader that hands back the current frame with a given instruction pointer and a stack
// pointer one word further out.
uint64_t g_next_ip = 0;
BCpmframe_error_t fixed_ip_reader(task_t, BCpmcrash_nasync_image_list*, const pmcrash_async_thread_state_t* current,
                                  const pmcrash_async_thread_state_t*, pmcrash_async_thread_state_t* next) {
  BCpmcrash_async_thread_state_copy(next, current);
  next->ip_is_exact = 0;
  BCpmcrash_async_thread_state_set_reg(next, PMCRASH_REG_IP, g_next_ip);
  BCpmcrash_async_thread_state_set_reg(next, PMCRASH_REG_SP,
                                       BCpmcrash_async_thread_state_get_reg(current, PMCRASH_REG_SP) + 8);
  return PMFRAME_ERR_NONE;
}

TEST(UnwindCursor, ReturnAddressesAtTheBottomOfMemoryEndTheWalk) {
  const BCpmframe_cursor_frame_reader_t fixed[] = {fixed_ip_reader};
  for (auto [ip, expected] : {std::pair<uint64_t, BCpmframe_error_t>{0x1000, PMFRAME_ERR_NO_FRAME},
                              {0x1001, PMFRAME_ERR_NONE},
                              {0, PMFRAME_ERR_NO_FRAME}}) {
    pmcrash_async_thread_state_t state = start_state(0x400500, 0);
    BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_REG_SP, 0x7000);
    g_next_ip = ip;
    BCpmframe_cursor_t cursor;
    BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
    BCpmframe_cursor_next_with_readers(&cursor, fixed, 1);
    EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, fixed, 1), expected) << ip;
    BCpmframe_cursor_free(&cursor);
  }
}

// A frame record whose saved frame pointer points at itself yields its caller once; the step
// after it would stand still and is a corrupted frame, not an endless walk.
TEST(UnwindCursor, AFrameRecordPointingAtItselfEndsTheWalkAsCorrupt) {
  FakeStack stack;
  stack.words[0] = stack.at(0);
  stack.words[1] = code(1);
  pmcrash_async_thread_state_t state = start_state(0x400500, stack.at(0));
  BCpmcrash_async_thread_state_set_reg(&state, PMCRASH_REG_SP, stack.at(0) - 64);
  BCpmframe_cursor_t cursor;
  BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
  ReadersStderrCapture capture;
  int frames = 0;
  BCpmframe_error_t err;
  // Bounded here too, so that a regression fails instead of hanging.
  while ((err = BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1)) == PMFRAME_ERR_NONE && frames < 1000)
    frames++;
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(err, PMFRAME_ERR_BAD_FRAME);
  EXPECT_NE(capture.text().find("Stack pointer did not move toward the stack's base"), std::string::npos);
  BCpmframe_cursor_free(&cursor);
}

// However long the chain, the cursor stops after the report's frame cap and one frame more; a
// stack exactly at the cap ends normally on that extra step.
TEST(UnwindCursor, WalksStopAtTheFrameCap) {
  for (size_t records : {(size_t)PMFRAME_CURSOR_REPORT_FRAME_LIMIT - 1, (size_t)2000}) {
    auto stack = std::make_unique<FakeStack>(2 * records + 2);
    std::vector<uint64_t> return_addresses;
    for (size_t i = 0; i < records; i++) return_addresses.push_back(code((int)(i % 16)));
    stack->chain(return_addresses);
    pmcrash_async_thread_state_t state = start_state(0x400500, stack->at(0));
    BCpmframe_cursor_t cursor;
    BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
    ReadersStderrCapture capture;
    uint32_t frames = 0;
    BCpmframe_error_t err;
    while ((err = BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1)) == PMFRAME_ERR_NONE &&
           frames < 10000)
      frames++;
    if (records < PMFRAME_CURSOR_REPORT_FRAME_LIMIT) {
      // The thread's own frame and one per record: exactly the cap, then the normal end.
      EXPECT_EQ(frames, (uint32_t)PMFRAME_CURSOR_REPORT_FRAME_LIMIT);
      EXPECT_EQ(err, PMFRAME_ERR_NO_FRAME);
      EXPECT_EQ(capture.text(), "");
    } else {
      EXPECT_EQ(frames, (uint32_t)PMFRAME_CURSOR_MAX_DEPTH);
      EXPECT_EQ(err, PMFRAME_ERR_NOTSUP);
      EXPECT_NE(capture.text().find("Reached the limit of 513 frames"), std::string::npos);
    }
    BCpmframe_cursor_free(&cursor);
  }
}

// A return address whose call site is no code (unmapped, or data) is a stray word: the walk
// ends as corrupt instead of inventing a frame.
TEST(UnwindCursor, ReturnAddressesOutsideCodeAreCorruptFrames) {
  static uint64_t data_word = 0;
  auto heap = std::make_unique<uint64_t[]>(4);
  const uint64_t stray[] = {0x10000, reinterpret_cast<uint64_t>(&data_word), reinterpret_cast<uint64_t>(heap.get()) + 8,
                            0xffff800000000000ull};
  for (uint64_t return_address : stray) {
    FakeStack stack;
    stack.chain({code(1), return_address});
    pmcrash_async_thread_state_t state = start_state(0x400500, stack.at(0));
    BCpmframe_cursor_t cursor;
    BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
    ASSERT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NONE);
    ASSERT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NONE);
    ReadersStderrCapture capture;
    EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_BAD_FRAME)
        << std::hex << return_address;
    EXPECT_NE(capture.text().find("is outside every loaded image"), std::string::npos);
    EXPECT_EQ(cursor.depth, 2u);
    BCpmframe_cursor_free(&cursor);
  }
}

TEST(UnwindCursor, AStackGrowingTheWrongWayIsACorruptedFrame) {
  FakeStack stack;
  // Frame 0 at word 8 links down to word 0, which links to word 16.
  stack.words[8] = stack.at(0);
  stack.words[9] = code(1);
  stack.words[0] = stack.at(16);
  stack.words[1] = code(2);
  pmcrash_async_thread_state_t state = start_state(0x400500, stack.at(8));
  BCpmframe_cursor_t cursor;
  BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
  ASSERT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NONE);
  ASSERT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NONE);
  ReadersStderrCapture capture;
  EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_BAD_FRAME);
  EXPECT_NE(capture.text().find("Stack growing in wrong direction, terminating stack walk"), std::string::npos);
  BCpmframe_cursor_free(&cursor);
}

TEST(UnwindCursor, ReaderListsAndTheirErrors) {
  FakeStack stack;
  stack.chain({code(1)});
  pmcrash_async_thread_state_t state = start_state(0x400500, stack.at(0));
  BCpmframe_cursor_t cursor;
  BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
  BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1);
  EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 0), PMFRAME_ERR_INVAL);
  // With every reader failing, the last reader's error; the cursor does not move.
  const BCpmframe_cursor_frame_reader_t failing[] = {BCpmframe_cursor_read_frame_ptr, failing_reader};
  pmcrash_async_thread_state_t no_fp = state;
  BCpmcrash_async_thread_state_clear_reg(&no_fp, PMCRASH_X86_64_RBP);
  BCpmframe_cursor_t other;
  BCpmframe_cursor_init(&other, mach_task_self(), &no_fp, nullptr);
  BCpmframe_cursor_next_with_readers(&other, failing, 2);
  ReadersStderrCapture capture;
  EXPECT_EQ(BCpmframe_cursor_next_with_readers(&other, failing, 2), PMFRAME_ERR_INTERNAL);
  EXPECT_EQ(other.depth, 1u);
  BCpmframe_cursor_free(&other);
  BCpmframe_cursor_free(&cursor);

  EXPECT_STREQ(BCpmframe_strerror(PMFRAME_ERR_NO_FRAME), "No frames are available");
  EXPECT_STREQ(BCpmframe_strerror((BCpmframe_error_t)99), "Unhandled error code");
}

// Where frames are looked up: a return address one byte earlier (inside the call), an exact
// instruction pointer (first frame, or interrupted by a signal) as it is.
TEST(UnwindCursor, LookupAddressOfReturnAddressesAndExactInstructionPointers) {
  pmcrash_async_thread_state_t frame = start_state(0x401000, 0);
  frame.ip_is_exact = 0;
  EXPECT_EQ(BCpmframe_lookup_pc(&frame), 0x400fffu);
  frame.ip_is_exact = 1;
  EXPECT_EQ(BCpmframe_lookup_pc(&frame), 0x401000u);
}
