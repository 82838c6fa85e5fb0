// Async-safe primitives: error texts, byte order, overflow-checked task reads, string routines,
// the log line, and the start-up sysctl and UTF-8 routines.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <vector>
#include <unistd.h>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "platform/crash/pm_sysctl.h"

// Codes 0 to 9 map to their texts in enum order. Code 10, one past the last, must fall back to a
// generic text.
TEST(ReadersAsync, ErrorTextsCoverEveryCode) {
  const char* expected[] = {"No error",
                            "Unknown error",
                            "Output file can not be opened (or written to)",
                            "No memory available",
                            "Operation not supported",
                            "Invalid argument",
                            "Internal error",
                            "Access denied",
                            "Not found",
                            "The input data is in an unknown or invalid format."};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(expected[i], BCpmcrash_async_strerror(static_cast<pmcrash_error_t>(i)));
  }
  EXPECT_STREQ("Unhandled error code", BCpmcrash_async_strerror(static_cast<pmcrash_error_t>(10)));
}

TEST(ReadersAsync, ByteOrderTables) {
  auto* d = BCpmcrash_async_byteorder_direct();
  auto* s = BCpmcrash_async_byteorder_swapped();
  // The direct table passes values through unchanged, while the swapped table reverses the bytes,
  // so 0x1234 becomes 0x3412.
  EXPECT_EQ(0x1234u, d->swap16(0x1234));
  EXPECT_EQ(0x3412u, s->swap16(0x1234));
  EXPECT_EQ(0x78563412u, s->swap32(0x12345678));
  EXPECT_EQ(0x0807060504030201ull, s->swap64(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, d->swap64(0x0102030405060708ull));
}

TEST(ReadersAsync, AddressOffsetOverflow) {
  pm_vm_address_t r = 0;
  // 100 - 100 = 0 is still in range, but 100 - 101 would go below zero and is refused.
  EXPECT_TRUE(BCpmcrash_async_address_apply_offset(100, -100, &r));
  EXPECT_EQ(0u, r);
  EXPECT_FALSE(BCpmcrash_async_address_apply_offset(100, -101, &r));
  // A null result pointer is accepted and only the range is checked. (UINT64_MAX-1) + 1 lands
  // exactly on UINT64_MAX, while + 2 wraps.
  EXPECT_TRUE(BCpmcrash_async_address_apply_offset(UINT64_MAX - 1, 1, nullptr));
  EXPECT_FALSE(BCpmcrash_async_address_apply_offset(UINT64_MAX - 1, 2, nullptr));
  EXPECT_FALSE(BCpmcrash_async_address_apply_offset(5, INT64_MIN, nullptr));
}

TEST(ReadersAsync, TaskMemcpyOverflowFailsWithoutReading) {
  char buf[64];
  // (UINT64_MAX - 15) + 32 wraps past the top, and 16 - 32 goes below zero. Both are refused with
  // NOMEM, checked before any memory is touched.
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_task_memcpy(mach_task_self(), UINT64_MAX - 15, 32, buf, 1));
  EXPECT_EQ(PMCRASH_ERR_NOMEM, BCpmcrash_async_task_memcpy(mach_task_self(), 16, -32, buf, 1));
}

TEST(ReadersAsync, TaskReadsOfRealPages) {
  long page = sysconf(_SC_PAGESIZE);
  auto* p = static_cast<uint8_t*>(mmap(nullptr, page * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, p);
  for (long i = 0; i < page; ++i) p[i] = static_cast<uint8_t>(i);
  const uint32_t value = 0x11223344;
  memcpy(p + 8, &value, 4);
  // The first page is filled and readable, the second is made inaccessible, and the third is
  // unmapped. This gives one read target for each outcome.
  ASSERT_EQ(0, mprotect(p + page, page, PROT_NONE));
  ASSERT_EQ(0, munmap(p + 2 * page, page));
  task_t self = mach_task_self();
  auto addr = reinterpret_cast<pm_vm_address_t>(p);

  uint32_t v32 = 0;
  EXPECT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_task_read_uint32(self, BCpmcrash_async_byteorder_direct(), addr, 8, &v32));
  EXPECT_EQ(value, v32);
  EXPECT_EQ(PMCRASH_ERR_NONE,
            BCpmcrash_async_task_read_uint32(self, BCpmcrash_async_byteorder_swapped(), addr, 8, &v32));
  EXPECT_EQ(0x44332211u, v32);
  uint8_t v8 = 0;
  // addr + 16 with offset -1 reads byte 15, which the fill loop set to 15.
  EXPECT_EQ(PMCRASH_ERR_NONE, BCpmcrash_async_task_read_uint8(self, addr + 16, -1, &v8));
  EXPECT_EQ(15, v8);

  char buf[16];
  EXPECT_EQ(PMCRASH_ERR_ACCESS, BCpmcrash_async_task_memcpy(self, addr + page, 0, buf, 4));
  EXPECT_EQ(PMCRASH_ERR_NOTFOUND, BCpmcrash_async_task_memcpy(self, addr + 2 * page, 0, buf, 4));
  // A read running from a readable page into a protected one is refused as a whole.
  EXPECT_EQ(PMCRASH_ERR_ACCESS, BCpmcrash_async_task_memcpy(self, addr + page - 2, 0, buf, 4));
  // The raw read reports kernel return codes, not pmcrash errors.
  EXPECT_EQ(KERN_PROTECTION_FAILURE, BCpmcrash_async_task_read_raw(self, addr + page, buf, 4));
  EXPECT_EQ(KERN_INVALID_ADDRESS, BCpmcrash_async_task_read_raw(self, 0, buf, 4));
  // Only the first two pages are unmapped here, because the third is already gone.
  munmap(p, page * 2);
}

TEST(ReadersAsync, StringRoutines) {
  EXPECT_EQ(0, BCpmcrash_async_strcmp("abc", "abc"));
  EXPECT_LT(BCpmcrash_async_strcmp("abc", "abd"), 0);
  // The 0xff byte compares as unsigned, so it sorts above the other string's terminating NUL.
  EXPECT_GT(BCpmcrash_async_strcmp("ab\xff", "ab"), 0);  // unsigned comparison
  // The rest of the array is zero, so this models a fixed 16-byte name field that is NUL-padded.
  char field[16] = {'_', '_', 'T', 'E', 'X', 'T'};
  EXPECT_EQ(0, BCpmcrash_async_strncmp("__TEXT", field, 16));
  char full[16];
  memset(full, 'A', sizeof full);  // not NUL-terminated
  char other[17];
  memset(other, 'A', sizeof other);
  other[15] = 'B';
  other[16] = 0;
  // Neither buffer stops before byte 16, so the comparison must stop at the limit itself. The only
  // difference sits at index 15, just inside it.
  EXPECT_NE(0, BCpmcrash_async_strncmp(other, full, 16));
  other[15] = 'A';
  // Once index 15 matches, byte 16 of other (its NUL) lies past the limit and must not count.
  EXPECT_EQ(0, BCpmcrash_async_strncmp(other, full, 16));
  EXPECT_NE(0, BCpmcrash_async_strncmp("__DATA", field, 16));

  uint8_t dst[8] = {};
  BCpmcrash_async_memcpy(dst, "abcdefg", 8);
  EXPECT_STREQ("abcdefg", reinterpret_cast<char*>(dst));
  // Only the low byte of 0x141 is stored. Just 3 bytes change, so dst[3] keeps its 'd', and the
  // call returns dst.
  EXPECT_EQ(dst, BCpmcrash_async_memset(dst, 0x141, 3));
  EXPECT_EQ(0x41, dst[0]);
  EXPECT_EQ('d', dst[3]);
  EXPECT_EQ(dst, BCpmcrash_async_memset(dst, 0, 0));
}

namespace {
volatile sig_atomic_t g_alarm_hits = 0;
void on_alarm(int) { g_alarm_hits = g_alarm_hits + 1; }
}  // namespace

TEST(ReadersAsync, WritenWritesEverythingOnceThroughInterruptions) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // A reader that drains slowly forces the writer to block and be interrupted by the timer.
  struct sigaction sa = {};
  sa.sa_handler = on_alarm;  // no SA_RESTART: blocked writes fail with EINTR
  struct sigaction old;
  sigaction(SIGALRM, &sa, &old);
  // A 1 MiB payload in a repeating a-z pattern, so a lost or repeated chunk changes the bytes the
  // child compares.
  std::string payload(1 << 20, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  pid_t child = fork();
  if (child == 0) {
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    // Reading starts once the pipe is full, so the writer is blocked in write where the timer
    // interrupts it (or after a generous ceiling on a machine too busy to fill it).
    const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
    int queued = 0;
    // Waits up to 100000 polls of 100 µs, about ten seconds, for the pipe to fill.
    for (int polls = 0; polls < 100000 && ioctl(fds[0], FIONREAD, &queued) == 0 && queued < capacity; ++polls)
      usleep(100);
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    // The child reports its verdict through its exit status.
    _exit(got == payload ? 0 : 1);
  }
  close(fds[0]);
  // The timer fires every millisecond for as long as writen runs.
  struct itimerval timer = {{0, 1000}, {0, 1000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  ssize_t r = BCpmcrash_async_writen(fds[1], payload.data(), payload.size());
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  close(fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_GE(r, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "payload arrived whole and once";
  // A zero-length write must return 0 even though fds[1] has already been closed here.
  EXPECT_EQ(0, BCpmcrash_async_writen(fds[1], "", 0));
  // An invalid descriptor must give a negative result.
  EXPECT_LT(BCpmcrash_async_writen(-1, "x", 1), 0);
}

// Standard error is a packet socket while the lines are written: each write(2) arrives as one
// packet, so each line must arrive whole in one.
TEST(ReadersAsync, LogLineHasTheOneShapeAndIsOneWrite) {
  int sockets[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets));
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(STDERR_FILENO, dup2(sockets[1], STDERR_FILENO));
  // Standard error now points at a packet socket, so each write(2) becomes one packet.
  BCpmcrash_async_log_line("some_function", 42, "value %d and %s", 7, "text");
  std::string long_message(300, 'm');
  // The function name is 200 characters and the message 300. The expected packet shows each one
  // cut to 127.
  BCpmcrash_async_log_line(std::string(200, 'f').c_str(), 1, "%s", long_message.c_str());
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(sockets[1]);
  std::vector<std::string> packets;
  char packet[1024];
  ssize_t n;
  while ((n = recv(sockets[0], packet, sizeof packet, MSG_DONTWAIT)) > 0) packets.emplace_back(packet, n);
  close(sockets[0]);
  // Exactly two packets: each log line was a single write.
  ASSERT_EQ(2u, packets.size());
  EXPECT_EQ("[PMCrashReport] ERROR: some_function:42: value 7 and text\n", packets[0]);
  EXPECT_EQ("[PMCrashReport] ERROR: " + std::string(127, 'f') + ":1: " + std::string(127, 'm') + "\n", packets[1]);
}

namespace {
// Counts the size queries, where oldp is null, made to the provider.
int g_size_queries = 0;
// The value is 4 + (size queries so far) bytes long and grows right after each of the first two
// size queries, so the first two fetches find it larger than announced.
int growing_provider(const char* name, void* oldp, size_t* oldlenp) {
  // Unknown names are rejected, which lets the test check the not-found path below.
  if (strcmp(name, "test.growing") != 0) return -2;
  if (oldp == nullptr) {
    *oldlenp = 4 + static_cast<size_t>(g_size_queries);
    ++g_size_queries;
    return 0;
  }
  // The size stops growing after two queries. Trace: query 1 announces 4, but the fetch needs 5
  // and fails with ENOMEM. Query 2 announces 5, but the fetch needs 6 and fails. Query 3 announces
  // 6 and the fetch fits.
  size_t current = 4 + static_cast<size_t>(g_size_queries <= 2 ? g_size_queries : 2);
  if (*oldlenp < current) {
    errno = ENOMEM;
    return -1;
  }
  memset(oldp, 'g', current - 1);
  static_cast<char*>(oldp)[current - 1] = 0;
  *oldlenp = current;
  return 0;
}
}  // namespace

TEST(ReadersAsync, SysctlStringRetriesWhenTheValueGrows) {
  g_size_queries = 0;  // the value starts small on every run of the test
  pm_sysctl_set_provider(growing_provider);
  char* value = BCpmcrash_sysctl_string("test.growing");
  pm_sysctl_set_provider(nullptr);
  ASSERT_NE(nullptr, value);
  // The value that finally fits is 6 bytes: five 'g' characters and a NUL.
  EXPECT_STREQ("ggggg", value);
  EXPECT_EQ(3, g_size_queries);
  free(value);
  EXPECT_EQ(nullptr, BCpmcrash_sysctl_string("no.such.name"));
  EXPECT_EQ(ENOENT, errno);
}

TEST(ReadersAsync, SysctlAnswersTellTheTruthAboutThisMachine) {
  char* machine = BCpmcrash_sysctl_string("hw.machine");
  ASSERT_NE(nullptr, machine);
  struct utsname uts;
  uname(&uts);
  // Checked against independent sources, uname and sysconf, on the running machine.
  EXPECT_STREQ(uts.machine, machine);
  free(machine);
  int ncpu = 0;
  ASSERT_TRUE(BCpmcrash_sysctl_int("hw.ncpu", &ncpu));
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), ncpu);
}

TEST(ReadersAsync, ValidUtf8Prefix) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t expected;
  } cases[] = {
      {{0xEF, 0xBB, 0xBF, 0x41}, 4},
      {{0x41, 0xC3}, 1},
      {{0x41, 0xE2, 0x82, 0x00}, 1},
      {{0x41, 0x00, 0x42}, 1},
      {{0xC3, 0xA9}, 2},
      {{0x80}, 0},
      {{0xF8, 0x80, 0x80, 0x80}, 0},
      {{0xF0, 0x9F, 0x98, 0x80, 0x41}, 5},
      {{}, 0},
  };
  // The count stops before the first byte that breaks UTF-8: a sequence cut short, a NUL, a stray
  // continuation byte or an invalid lead byte. For example, {0x41, 0xC3} counts only the 0x41.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, BCpmcrash_sysctl_valid_utf8_bytes_max(c.bytes.data(), c.bytes.size()));
  }
  // The unbounded form counts up to the terminating NUL: 3 for "abc".
  EXPECT_EQ(3u, BCpmcrash_sysctl_valid_utf8_bytes(reinterpret_cast<const uint8_t*>("abc")));
}
