// The frame cursor and the frame-pointer reader over hand-made frame-pointer chains.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_frame_cursor.h"
#include "PMCrashReporter/tests/readers_stderr_capture.h"

namespace {

const BCpmframe_cursor_frame_reader_t kFramePointerOnly[] = {BCpmframe_cursor_read_frame_ptr};

// A stack of frame records {saved frame pointer, return address}, innermost first.
struct FakeStack {
    std::vector<uint64_t> words = std::vector<uint64_t>(64, 0);
    uint64_t at(size_t index) const { return reinterpret_cast<uint64_t>(&words[index]); }
    // Frame i's record at word 2*i: it links to frame i+1 and returns to `return_addresses[i]`.
    void chain(const std::vector<uint64_t> &return_addresses, bool terminate = true) {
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

BCpmframe_error_t failing_reader(task_t, BCpmcrash_nasync_image_list *, const pmcrash_async_thread_state_t *, const pmcrash_async_thread_state_t *, pmcrash_async_thread_state_t *) {
    return PMFRAME_ERR_INTERNAL;
}

}  // namespace

TEST(UnwindCursor, WalksAFramePointerChainToItsEnd) {
    FakeStack stack;
    stack.chain({0x401000, 0x402000, 0x403000});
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
    EXPECT_EQ(ips, (std::vector<uint64_t>{0x401000, 0x402000, 0x403000}));
    // The saved frame pointer of the last record is 0: the next step ends the walk normally.
    EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), PMFRAME_ERR_NO_FRAME);
    EXPECT_EQ(cursor.depth, 4u);
    BCpmframe_cursor_free(&cursor);
}

TEST(UnwindCursor, ReturnAddressesAtTheBottomOfMemoryEndTheWalk) {
    for (auto [ip, expected] : {std::pair<uint64_t, BCpmframe_error_t>{0x1000, PMFRAME_ERR_NO_FRAME}, {0x1001, PMFRAME_ERR_NONE}}) {
        FakeStack stack;
        stack.chain({ip, 0x402000});
        pmcrash_async_thread_state_t state = start_state(0x400500, stack.at(0));
        BCpmframe_cursor_t cursor;
        BCpmframe_cursor_init(&cursor, mach_task_self(), &state, nullptr);
        BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1);
        EXPECT_EQ(BCpmframe_cursor_next_with_readers(&cursor, kFramePointerOnly, 1), expected) << ip;
        BCpmframe_cursor_free(&cursor);
    }
}

TEST(UnwindCursor, AStackGrowingTheWrongWayIsACorruptedFrame) {
    FakeStack stack;
    // Frame 0 at word 8 links down to word 0, which links to word 16.
    stack.words[8] = stack.at(0);
    stack.words[9] = 0x401000;
    stack.words[0] = stack.at(16);
    stack.words[1] = 0x402000;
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
    stack.chain({0x401000});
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
