// Linux backing of the small Mach layer: ports are encoded names plus two fixed tables (task send
// rights, memory entries); memory is read with process_vm_readv, which never faults, and a
// failed read is told apart with mincore (own task) or /proc/<pid>/maps (another task).
#include "platform/crash/pm_mach.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A port name carries its kind in the top four bits and an id (pid, tid or entry slot index) in
// the low 28 bits. For example the task port of pid 1234 is (1 << 28) | 1234 = 0x100004D2.
constexpr uint32_t kKindShift = 28;
constexpr uint32_t kIdMask = (1u << kKindShift) - 1;
constexpr uint32_t kKindTask = 1;
constexpr uint32_t kKindThread = 2;
constexpr uint32_t kKindEntry = 3;

uint32_t port_kind(mach_port_t port) { return port >> kKindShift; }
uint32_t port_id(mach_port_t port) { return port & kIdMask; }
mach_port_t make_port(uint32_t kind, uint32_t id) { return (kind << kKindShift) | (id & kIdMask); }

// Send rights added to task ports; a slot once claimed keeps its name.
struct TaskRefSlot {
  // Name 0 marks a free slot; refs counts the send rights added for that task name.
  std::atomic<uint32_t> name{0};
  std::atomic<int32_t> refs{0};
};
constexpr int kTaskRefSlots = 64;
TaskRefSlot g_task_refs[kTaskRefSlots];

// Slots are never released and each claim takes the lowest free one, so claimed slots form a
// prefix and an existing slot is found before any free one. Returns null when the task has no slot
// and claim is false, or when all 64 slots belong to other tasks.
TaskRefSlot* task_ref_slot(task_t task, bool claim) {
  for (auto& slot : g_task_refs) {
    uint32_t name = slot.name.load(std::memory_order_acquire);
    if (name == task) return &slot;
    if (name == 0 && claim) {
      uint32_t expected = 0;
      if (slot.name.compare_exchange_strong(expected, task, std::memory_order_acq_rel)) return &slot;
      // Another thread claimed this slot for the same task first; if it claimed it for a different
      // task, the scan moves on.
      if (expected == task) return &slot;
    }
  }
  return nullptr;
}

// Memory entries: a snapshot description of readable task pages, consumed by mach_vm_map.
struct EntrySlot {
  // used is 0 when free, 2 while mach_make_memory_entry_64 fills the fields, and 1 once they are
  // published.
  std::atomic<uint32_t> used{0};
  task_t task = 0;
  uint64_t address = 0;
  uint64_t size = 0;
};
constexpr int kEntrySlots = 64;
EntrySlot g_entries[kEntrySlots];

// The id part of an entry port is the slot index.
EntrySlot* entry_for_port(mach_port_t port) {
  if (port_kind(port) != kKindEntry) return nullptr;
  uint32_t index = port_id(port);
  if (index >= static_cast<uint32_t>(kEntrySlots)) return nullptr;
  EntrySlot* slot = &g_entries[index];
  return slot->used.load(std::memory_order_acquire) ? slot : nullptr;
}

// The own pid, cached (a system call each time is costly under virtualisation) and forgotten in
// a forked child.
std::atomic<pid_t> g_own_pid{0};
void forget_own_pid() { g_own_pid.store(0, std::memory_order_relaxed); }
// The handler runs in a forked child and clears the cache so the child looks up its own pid; the
// stored result only serves to register it during static initialisation.
const int g_fork_hook = pthread_atfork(nullptr, nullptr, forget_own_pid);

// Threads that race on the first call each store the same pid.
pid_t own_pid() {
  pid_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<pid_t>(syscall(SYS_getpid));
    g_own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Only a task-kind port with a non-zero pid counts as a task.
bool task_is_valid(task_t task) { return port_kind(task) == kKindTask && port_id(task) != 0; }

// Reads through the kernel; returns bytes copied (possibly short) or -1 with errno.
ssize_t remote_read(pid_t pid, void* local, uint64_t address, uint64_t size) {
  struct iovec local_iov = {local, static_cast<size_t>(size)};
  struct iovec remote_iov = {reinterpret_cast<void*>(address), static_cast<size_t>(size)};
  ssize_t n;
  do {
    n = process_vm_readv(pid, &local_iov, 1, &remote_iov, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Looks up `address` in /proc/<pid>/maps with a stack buffer: the mapping's protection
// (VM_PROT_* bits, possibly none), or -1 when unmapped or unknown.
int maps_lookup(pid_t pid, uint64_t address) {
  // "/proc/" plus at most ten digits of a pid plus "/maps" and the NUL fits in 64 bytes.
  char path[64];
  // Hand-built path: no formatting routines that could allocate.
  const char* prefix = "/proc/";
  int p = 0;
  for (const char* s = prefix; *s; ++s) path[p++] = *s;
  char digits[16];
  int nd = 0;
  // The loop runs at least once, so pid 0 gives "0"; digits come out in reverse, e.g. 1234 yields
  // "4321", copied back below as "/proc/1234/maps".
  for (pid_t v = pid; v > 0 || nd == 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) path[p++] = digits[--nd];
  for (const char* s = "/maps"; *s; ++s) path[p++] = *s;
  path[p] = 0;

  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Lines are assembled from 512-byte reads; characters past 159 are dropped, since only the
  // leading address range and permissions are parsed.
  char buf[512];
  char line[160];
  int line_len = 0;
  int result = -1;
  bool done = false;
  while (!done) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      char c = buf[i];
      if (c != '\n') {
        if (line_len < static_cast<int>(sizeof line) - 1) line[line_len++] = c;
        continue;
      }
      line[line_len] = 0;
      // "start-end perms ..."
      uint64_t start = 0, end = 0;
      int j = 0;
      // Parses lowercase hex starting at j and leaves j on the first character that is not a hex
      // digit.
      auto hex = [&](uint64_t& out) {
        out = 0;
        for (;; ++j) {
          char h = line[j];
          int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1;
          if (v < 0) break;
          out = (out << 4) | static_cast<uint64_t>(v);
        }
      };
      hex(start);
      if (line[j] == '-') {
        ++j;
        hex(end);
        // The range is end-exclusive. For a line "7f00-7f10 r-xp ..." and address 0x7f08, the
        // result is VM_PROT_READ | VM_PROT_EXECUTE; a "---p" mapping gives 0, which differs from
        // -1 for unmapped.
        if (line[j] == ' ' && address >= start && address < end) {
          result = (line[j + 1] == 'r' ? VM_PROT_READ : 0) | (line[j + 2] == 'w' ? VM_PROT_WRITE : 0) |
                   (line[j + 3] == 'x' ? VM_PROT_EXECUTE : 0);
          done = true;
        }
      }
      line_len = 0;
    }
  }
  close(fd);
  return result;
}

// Why the page holding `address` could not be read.
kern_return_t classify_fault(pid_t pid, uint64_t address) {
  // The fault is classified by the page-aligned start of the unreadable address.
  uint64_t page = address & ~pm_vm_page_mask();
  if (pid == own_pid()) {
    unsigned char vec = 0;
    // mincore fails on a page with no mapping; when it succeeds, the page is mapped but could not
    // be read, which is reported as a protection failure.
    if (mincore(reinterpret_cast<void*>(page), pm_vm_page_size(), &vec) != 0) {
      return KERN_INVALID_ADDRESS;  // ENOMEM: not mapped (or outside the user range)
    }
    return KERN_PROTECTION_FAILURE;
  }
  // For another task, any mapping that covers the page counts as a protection failure, whatever
  // its permission bits.
  int state = maps_lookup(pid, page);
  if (state < 0) return KERN_INVALID_ADDRESS;
  return KERN_PROTECTION_FAILURE;
}

kern_return_t errno_to_kern(int err) {
  switch (err) {
    case ESRCH: return KERN_INVALID_TASK;
    case EPERM: return KERN_PROTECTION_FAILURE;
    case ENOMEM: return KERN_RESOURCE_SHORTAGE;
    default: return KERN_FAILURE;
  }
}

// Number of leading readable pages of [page_base, page_base + pages * page), probing one byte
// per page through the kernel in small batches (stack-friendly on a signal stack).
uint64_t readable_leading_pages(pid_t pid, uint64_t page_base, uint64_t pages, int* first_errno) {
  // Each iovec moves one byte from a page into sink. process_vm_readv stops at the first
  // unreadable iovec, so n is the number of leading pages read. For 100 pages with a fault in page
  // 73: the first batch returns 64, and the second returns 9 of 36, giving 73.
  constexpr int kBatch = 64;
  unsigned char sink[kBatch];
  struct iovec local[kBatch];
  struct iovec remote[kBatch];
  uint64_t page = pm_vm_page_size();
  uint64_t done = 0;
  *first_errno = 0;
  while (done < pages) {
    int count = static_cast<int>(pages - done < kBatch ? pages - done : kBatch);
    for (int i = 0; i < count; ++i) {
      local[i] = {&sink[i], 1};
      remote[i] = {reinterpret_cast<void*>(page_base + (done + i) * page), 1};
    }
    ssize_t n;
    do {
      n = process_vm_readv(pid, local, count, remote, count, 0);
    } while (n < 0 && errno == EINTR);
    // This failure can come after earlier batches; the pages counted so far are still returned
    // alongside errno.
    if (n < 0) {
      *first_errno = errno;
      return done;
    }
    done += static_cast<uint64_t>(n);
    if (n < count) return done;
  }
  return done;
}

// A reserve of pages for local copies. Pages handed back stay mapped and populated, so a window
// costs one copy instead of fresh page faults, an mprotect and an munmap (all slow under
// virtualisation). The bitmap is guarded by a try-lock: a crash-time caller never waits for a
// suspended thread; when the reserve is busy or full, plain mmap serves.
class PagePool {
 public:
  // With 4 KiB pages this is 16 MiB; MAP_NORESERVE and demand paging mean untouched pages cost no
  // memory.
  static constexpr uint64_t kPages = 4096;  // 16 MiB of address space, populated on demand

  bool contains(uint64_t address) const {
    uint64_t b = base_.load(std::memory_order_acquire);
    return b != 0 && address >= b && address < b + kPages * pm_vm_page_size();
  }

  // First-fit scan for pages free pages in a row. For pages = 3 with only page 0 in use, run
  // reaches 3 at i = 3, so found = 3 + 1 - 3 = 1. Returns 0 when the request exceeds 1024 pages,
  // the reserve cannot be mapped, the bitmap is locked, or no run fits; mach_vm_allocate then
  // falls back to mmap.
  uint64_t take(uint64_t pages) {
    if (pages == 0 || pages > kPages / 4) return 0;
    uint64_t b = ensure_base();
    // A single exchange acts as a try-lock: a held lock makes take fail immediately instead of
    // waiting.
    if (b == 0 || lock_.exchange(true, std::memory_order_acquire)) return 0;
    uint64_t run = 0;
    uint64_t found = UINT64_MAX;
    for (uint64_t i = 0; i < kPages; ++i) {
      if (used(i)) {
        run = 0;
        continue;
      }
      if (++run == pages) {
        found = i + 1 - pages;
        break;
      }
    }
    if (found != UINT64_MAX) {
      for (uint64_t i = found; i < found + pages; ++i) set(i, true);
    }
    lock_.store(false, std::memory_order_release);
    return found == UINT64_MAX ? 0 : b + found * pm_vm_page_size();
  }

  // Returns false when the pool is busy; the caller then keeps the pages (never lost, never reused twice).
  bool give_back(uint64_t address, uint64_t pages) {
    uint64_t b = base_.load(std::memory_order_acquire);
    uint64_t first = (address - b) / pm_vm_page_size();
    // Tries the lock up to about 1000 times, then gives up. mach_vm_deallocate ignores that
    // result, so those pages stay marked in use and are never handed out again.
    for (int spins = 0; lock_.exchange(true, std::memory_order_acquire); ++spins) {
      if (spins > 1000) return false;
    }
    for (uint64_t i = first; i < first + pages && i < kPages; ++i) set(i, false);
    lock_.store(false, std::memory_order_release);
    return true;
  }

 private:
  // The reserve is mapped on first use. When two threads race, the compare-exchange keeps one
  // mapping, and the loser unmaps its own and uses the winner's.
  uint64_t ensure_base() {
    uint64_t b = base_.load(std::memory_order_acquire);
    if (b != 0) return b;
    void* p = mmap(nullptr, kPages * pm_vm_page_size(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 0;
    uint64_t expected = 0;
    if (!base_.compare_exchange_strong(expected, reinterpret_cast<uint64_t>(p), std::memory_order_acq_rel)) {
      munmap(p, kPages * pm_vm_page_size());  // another thread made the reserve first
      return expected;
    }
    return reinterpret_cast<uint64_t>(p);
  }
  // Bit i set means page i of the reserve is handed out.
  bool used(uint64_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(uint64_t i, bool on) {
    if (on)
      bits_[i / 64] |= 1ull << (i % 64);
    else
      bits_[i / 64] &= ~(1ull << (i % 64));
  }

  std::atomic<uint64_t> base_{0};
  std::atomic<bool> lock_{false};
  uint64_t bits_[kPages / 64] = {};
};

PagePool g_pool;

int prot_to_posix(vm_prot_t prot) {
  int p = PROT_NONE;
  if (prot & VM_PROT_READ) p |= PROT_READ;
  if (prot & VM_PROT_WRITE) p |= PROT_WRITE;
  if (prot & VM_PROT_EXECUTE) p |= PROT_EXEC;
  return p;
}

}  // namespace

// Threads that race here all store the same page size.
uint64_t pm_vm_page_size() {
  static std::atomic<uint64_t> cached{0};
  uint64_t v = cached.load(std::memory_order_relaxed);
  if (v == 0) {
    v = static_cast<uint64_t>(getpagesize());
    cached.store(v, std::memory_order_relaxed);
  }
  return v;
}

// Relies on a power-of-two page size: 4096 gives mask 0xFFF.
uint64_t pm_vm_page_mask() { return pm_vm_page_size() - 1; }

task_t mach_task_self() { return make_port(kKindTask, static_cast<uint32_t>(own_pid())); }

thread_t mach_thread_self() { return make_port(kKindThread, static_cast<uint32_t>(syscall(SYS_gettid))); }

// kill with signal 0 only probes that the pid exists; EPERM still means it exists. Each success
// adds a counted send right, to be balanced with mach_port_deallocate.
kern_return_t task_for_pid(task_t own_task, int pid, task_t* out_task) {
  if (!task_is_valid(own_task) || out_task == nullptr) return KERN_INVALID_ARGUMENT;
  if (pid <= 0 || static_cast<uint32_t>(pid) > kIdMask) return KERN_INVALID_ARGUMENT;
  if (kill(pid, 0) != 0 && errno != EPERM) return KERN_FAILURE;
  task_t task = make_port(kKindTask, static_cast<uint32_t>(pid));
  kern_return_t kr = mach_port_mod_refs(own_task, task, MACH_PORT_RIGHT_SEND, 1);
  if (kr != KERN_SUCCESS) return kr;
  *out_task = task;
  return KERN_SUCCESS;
}

// For task names, a positive delta claims a slot if needed. A negative delta on an unknown task is
// KERN_INVALID_VALUE, and a zero delta succeeds. The compare-exchange loop refuses any change that
// would make refs negative. Thread rights are not counted.
kern_return_t mach_port_mod_refs(task_t task, mach_port_name_t name, mach_port_right_t right, mach_port_delta_t delta) {
  if (!task_is_valid(task)) return KERN_INVALID_TASK;
  if (right != MACH_PORT_RIGHT_SEND) return KERN_INVALID_RIGHT;
  switch (port_kind(name)) {
    case kKindTask: {
      if (port_id(name) == 0) return KERN_INVALID_NAME;
      TaskRefSlot* slot = task_ref_slot(name, delta > 0);
      if (slot == nullptr) return delta > 0 ? KERN_RESOURCE_SHORTAGE : (delta == 0 ? KERN_SUCCESS : KERN_INVALID_VALUE);
      int32_t current = slot->refs.load(std::memory_order_acquire);
      do {
        if (current + delta < 0) return KERN_INVALID_VALUE;
      } while (!slot->refs.compare_exchange_weak(current, current + delta, std::memory_order_acq_rel));
      return KERN_SUCCESS;
    }
    case kKindThread: return port_id(name) != 0 ? KERN_SUCCESS : KERN_INVALID_NAME;
    case kKindEntry: {
      EntrySlot* slot = entry_for_port(name);
      if (slot == nullptr) return KERN_INVALID_NAME;
      // Any negative delta frees the entry; a positive one changes nothing.
      if (delta < 0) slot->used.store(0, std::memory_order_release);  // one right per entry
      return KERN_SUCCESS;
    }
    default: return KERN_INVALID_NAME;
  }
}

kern_return_t mach_port_deallocate(task_t task, mach_port_name_t name) {
  // With no counted refs, releasing the own task port succeeds without change; with refs it
  // decrements them like any other task.
  if (port_kind(name) == kKindTask && name == mach_task_self() && pm_task_send_refs(name) == 0) {
    return KERN_SUCCESS;  // the own task's right is never dropped
  }
  if (port_kind(name) == kKindThread) return task_is_valid(task) ? KERN_SUCCESS : KERN_INVALID_TASK;
  return mach_port_mod_refs(task, name, MACH_PORT_RIGHT_SEND, -1);
}

bool pm_port_is_task(mach_port_t port) { return port_kind(port) == kKindTask && port_id(port) != 0; }
bool pm_port_is_thread(mach_port_t port) { return port_kind(port) == kKindThread && port_id(port) != 0; }
pid_t pm_task_pid(task_t task) { return pm_port_is_task(task) ? static_cast<pid_t>(port_id(task)) : -1; }
pid_t pm_thread_tid(thread_t thread) { return pm_port_is_thread(thread) ? static_cast<pid_t>(port_id(thread)) : -1; }
thread_t pm_thread_port_for_tid(pid_t tid) { return make_port(kKindThread, static_cast<uint32_t>(tid)); }

// Unknown tasks report 0 without claiming a slot.
int32_t pm_task_send_refs(task_t task) {
  TaskRefSlot* slot = task_ref_slot(task, false);
  return slot ? slot->refs.load(std::memory_order_acquire) : 0;
}

kern_return_t mach_vm_read_overwrite(task_t task, mach_vm_address_t address, mach_vm_size_t size,
                                     mach_vm_address_t data, mach_vm_size_t* out_size) {
  if (!task_is_valid(task)) return KERN_INVALID_ARGUMENT;
  if (out_size) *out_size = 0;
  if (size == 0) return KERN_SUCCESS;
  // The request is rejected when address + size wraps past the top of the address space.
  if (address + size < address) return KERN_INVALID_ADDRESS;  // wraps: nothing is read
  pid_t pid = pm_task_pid(task);
  ssize_t n = remote_read(pid, reinterpret_cast<void*>(data), address, size);
  if (n == static_cast<ssize_t>(size)) {
    // out_size is set only on a full read; a partial read leaves it 0.
    if (out_size) *out_size = size;
    return KERN_SUCCESS;
  }
  // Errors other than EFAULT map straight to a kernel code. A short read or EFAULT is classified
  // by the first byte not copied: address 0x1000, size 0x2000 and n = 0x1000 give failed_at
  // 0x2000.
  if (n < 0 && errno != EFAULT) return errno_to_kern(errno);
  uint64_t failed_at = address + static_cast<uint64_t>(n < 0 ? 0 : n);
  return classify_fault(pid, failed_at);
}

kern_return_t mach_make_memory_entry_64(vm_map_t task, memory_object_size_t* size, memory_object_offset_t offset,
                                        vm_prot_t permission, mem_entry_name_port_t* object_handle,
                                        mem_entry_name_port_t parent_entry) {
  if (!task_is_valid(task) || size == nullptr || object_handle == nullptr) return KERN_INVALID_ARGUMENT;
  if (parent_entry != MACH_PORT_NULL) return KERN_INVALID_ARGUMENT;
  if ((permission & ~VM_PROT_READ) != 0) return KERN_PROTECTION_FAILURE;  // read-only entries only
  uint64_t page = pm_vm_page_size();
  // The entry is page-aligned. For offset 0x1234, size 0x100 and page 0x1000: base 0x1000, end
  // 0x1334, end_rounded 0x2000, one page. *size is rewritten from base as readable pages times the
  // page size, so it covers only the readable leading pages.
  uint64_t base = offset & ~pm_vm_page_mask();
  uint64_t end = offset + *size;
  if (*size == 0 || end < offset) return KERN_INVALID_ARGUMENT;
  uint64_t end_rounded = (end + pm_vm_page_mask()) & ~pm_vm_page_mask();
  if (end_rounded < end) return KERN_INVALID_ADDRESS;
  uint64_t pages = (end_rounded - base) / page;

  pid_t pid = pm_task_pid(task);
  int err = 0;
  uint64_t readable = readable_leading_pages(pid, base, pages, &err);
  if (readable == 0) {
    if (err != 0 && err != EFAULT) return errno_to_kern(err);
    return classify_fault(pid, base);
  }
  // A free slot is claimed by moving used from 0 to 2. The fields are filled, then used is set to
  // 1 with release so readers that see 1 also see the fields.
  for (int i = 0; i < kEntrySlots; ++i) {
    uint32_t expected = 0;
    if (g_entries[i].used.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
      g_entries[i].task = task;
      g_entries[i].address = base;
      g_entries[i].size = readable * page;
      g_entries[i].used.store(1, std::memory_order_release);
      *size = readable * page;
      *object_handle = make_port(kKindEntry, static_cast<uint32_t>(i));
      return KERN_SUCCESS;
    }
  }
  return KERN_RESOURCE_SHORTAGE;
}

// Only the own task is served. With VM_FLAGS_ANYWHERE the reserve is tried first, and its pages
// keep whatever an earlier user wrote, unlike fresh anonymous mmap pages, which start zeroed.
kern_return_t mach_vm_allocate(vm_map_t task, mach_vm_address_t* address, mach_vm_size_t size, int flags) {
  if (task != mach_task_self() || address == nullptr) return KERN_INVALID_ARGUMENT;
  if (size == 0) return KERN_INVALID_ARGUMENT;
  uint64_t rounded = (size + pm_vm_page_mask()) & ~pm_vm_page_mask();
  if (rounded < size) return KERN_NO_SPACE;
  if (flags & VM_FLAGS_ANYWHERE) {
    if (uint64_t pooled = g_pool.take(rounded / pm_vm_page_size())) {
      *address = pooled;
      return KERN_SUCCESS;
    }
  }
  int mflags = MAP_PRIVATE | MAP_ANONYMOUS;
  void* hint = nullptr;
  if (!(flags & VM_FLAGS_ANYWHERE)) {
    hint = reinterpret_cast<void*>(*address);
    // A fixed address uses MAP_FIXED_NOREPLACE, so an existing mapping there makes the call fail
    // with KERN_NO_SPACE instead of being replaced.
    mflags |= MAP_FIXED_NOREPLACE;
  }
  void* p = mmap(hint, rounded, PROT_READ | PROT_WRITE, mflags, -1, 0);
  if (p == MAP_FAILED) return KERN_NO_SPACE;
  *address = reinterpret_cast<mach_vm_address_t>(p);
  return KERN_SUCCESS;
}

kern_return_t mach_vm_deallocate(vm_map_t task, mach_vm_address_t address, mach_vm_size_t size) {
  if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
  if (size == 0) return KERN_SUCCESS;
  if ((address & pm_vm_page_mask()) != 0) return KERN_INVALID_ADDRESS;
  uint64_t rounded = (size + pm_vm_page_mask()) & ~pm_vm_page_mask();
  // Reserve pages go back into the bitmap and stay mapped; anything else is unmapped.
  if (g_pool.contains(address)) {
    g_pool.give_back(address, rounded / pm_vm_page_size());
    return KERN_SUCCESS;
  }
  if (munmap(reinterpret_cast<void*>(address), rounded) != 0) return KERN_INVALID_ADDRESS;
  return KERN_SUCCESS;
}

kern_return_t mach_vm_map(vm_map_t task, mach_vm_address_t* address, mach_vm_size_t size, mach_vm_offset_t mask,
                          int flags, mem_entry_name_port_t object, memory_object_offset_t offset, bool copy,
                          vm_prot_t cur_protection, vm_prot_t max_protection, vm_inherit_t inheritance) {
  (void)mask;
  (void)max_protection;
  (void)inheritance;
  if (task != mach_task_self() || address == nullptr || size == 0) return KERN_INVALID_ARGUMENT;
  if (!copy) return KERN_INVALID_ARGUMENT;  // only copy mappings are offered
  EntrySlot* entry = entry_for_port(object);
  if (entry == nullptr) return KERN_INVALID_ARGUMENT;
  // Written so nothing overflows: with an entry of 0x3000 bytes and offset 0x1000, a size of
  // 0x2000 passes and 0x2001 is rejected.
  if (offset > entry->size || size > entry->size - offset) return KERN_INVALID_ARGUMENT;
  uint64_t rounded = (size + pm_vm_page_mask()) & ~pm_vm_page_mask();
  if (flags & VM_FLAGS_ANYWHERE) {
    kern_return_t kr = mach_vm_allocate(task, address, rounded, VM_FLAGS_ANYWHERE);
    if (kr != KERN_SUCCESS) return kr;
  } else {
    // Without VM_FLAGS_ANYWHERE, the target must be page-aligned and VM_FLAGS_OVERWRITE must be
    // given.
    if (!(flags & VM_FLAGS_OVERWRITE) || (*address & pm_vm_page_mask()) != 0) return KERN_INVALID_ARGUMENT;
    // Overwrite only pages this task has already reserved: make them writable for the copy.
    // Reserve pages are always writable (they are reused; see PagePool).
    if (!g_pool.contains(*address) &&
        mprotect(reinterpret_cast<void*>(*address), rounded, PROT_READ | PROT_WRITE) != 0) {
      return KERN_INVALID_ADDRESS;
    }
  }
  // The entry records only the task and range; the bytes are read from that task now, and anything
  // short of size fails the call.
  ssize_t n = remote_read(pm_task_pid(entry->task), reinterpret_cast<void*>(*address), entry->address + offset, size);
  if (n != static_cast<ssize_t>(size)) return KERN_FAILURE;  // the pages went away since the entry
  // Reserve pages keep read-write so they can be reused; other targets get cur_protection.
  if (!g_pool.contains(*address) &&
      mprotect(reinterpret_cast<void*>(*address), rounded, prot_to_posix(cur_protection)) != 0) {
    return KERN_FAILURE;
  }
  return KERN_SUCCESS;
}

// Slots still being filled (used == 2) are counted too.
int pm_memory_entries_in_use() {
  int n = 0;
  for (auto& e : g_entries) n += e.used.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

kern_return_t pm_vm_region_protection(task_t task, mach_vm_address_t address, vm_prot_t* protection) {
  if (!pm_port_is_task(task)) return KERN_INVALID_TASK;
  // A mapping with no permissions gives protection 0 and success; only an unmapped address or an
  // unreadable maps file fails.
  const int found = maps_lookup(pm_task_pid(task), address);
  if (found < 0) return KERN_INVALID_ADDRESS;
  *protection = static_cast<vm_prot_t>(found);
  return KERN_SUCCESS;
}
