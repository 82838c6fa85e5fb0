#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"

#include <atomic>

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr int kPages = 32;
constexpr int kCaches = PMUNWIND_CACHE_COUNT;

// What a slot holds; kept apart from the page bytes so that a lookup scans one small array.
struct PageTag {
  pm_vm_address_t address;  // page-aligned; valid only when `used`
  const void* image;        // the image record for kept pages, null for one-walk pages
  uint64_t last_use;
  bool used;
};

struct PageBytes {
  alignas(64) uint8_t bytes[kPageSize];
};

}  // namespace

struct pmunwind_cache_t {
  std::atomic<bool> claimed{false};
  task_t task = MACH_PORT_NULL;
  uint64_t generation = 0;
  uint64_t clock = 0;
  int last_hit = 0;
  PageTag tags[kPages];
  PageBytes pages[kPages];
};

namespace {

// Zero-initialised storage: untouched caches cost no memory.
pmunwind_cache_t g_caches[kCaches];
std::atomic<uint64_t> g_kernel_reads{0};

// Initial-exec: a plain thread-pointer access, safe inside a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local pmunwind_cache_t* t_active = nullptr;

pmcrash_error_t kernel_read(task_t task, pm_vm_address_t address, void* destination, pm_vm_size_t length) {
  g_kernel_reads.fetch_add(1, std::memory_order_relaxed);
  return BCpmcrash_async_task_memcpy(task, address, 0, destination, length);
}

// The cached copy of the page at `page` for `image` (null: one-walk pages), read on a miss into
// the least recently used slot. Null when the page cannot be read whole.
const uint8_t* cached_page(pmunwind_cache_t* cache, pm_vm_address_t page, const void* image) {
  int slot = cache->last_hit;
  PageTag* tag = &cache->tags[slot];
  if (!(tag->used && tag->address == page && tag->image == image)) {
    slot = -1;
    for (int i = 0; i < kPages; i++) {
      const PageTag& t = cache->tags[i];
      if (t.used && t.address == page && t.image == image) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      // Miss: the least recently used slot (an unused one first) takes the page.
      slot = 0;
      for (int i = 0; i < kPages; i++) {
        const PageTag& t = cache->tags[i];
        if (!t.used) {
          slot = i;
          break;
        }
        if (t.last_use < cache->tags[slot].last_use) slot = i;
      }
      tag = &cache->tags[slot];
      tag->used = false;
      if (kernel_read(cache->task, page, cache->pages[slot].bytes, kPageSize) != PMCRASH_ERR_NONE) return nullptr;
      tag->address = page;
      tag->image = image;
      tag->used = true;
    }
    cache->last_hit = slot;
    tag = &cache->tags[slot];
  }
  tag->last_use = ++cache->clock;
  return cache->pages[slot].bytes;
}

pmcrash_error_t read_through(task_t task, const void* image, pm_vm_address_t address, void* destination,
                             pm_vm_size_t length) {
  pmunwind_cache_t* cache = t_active;
  if (cache == nullptr || cache->task != task || length == 0 || address + length < address)
    return kernel_read(task, address, destination, length);
  auto* out = static_cast<uint8_t*>(destination);
  pm_vm_address_t at = address;
  pm_vm_size_t left = length;
  while (left > 0) {
    const pm_vm_address_t page = at & ~(kPageSize - 1);
    const pm_vm_size_t offset = at - page;
    const pm_vm_size_t piece = kPageSize - offset < left ? kPageSize - offset : left;
    const uint8_t* bytes = cached_page(cache, page, image);
    if (bytes == nullptr) {
      // Not readable as a whole page (or a page of another mapping's edge): the exact
      // range decides, with the kernel's answer.
      return kernel_read(task, address, destination, length);
    }
    BCpmcrash_async_memcpy(out, bytes + offset, piece);
    out += piece;
    at += piece;
    left -= piece;
  }
  return PMCRASH_ERR_NONE;
}

}  // namespace

pmunwind_cache_t* pmunwind_cache_claim(task_t task) {
  for (pmunwind_cache_t& cache : g_caches) {
    bool expected = false;
    if (!cache.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
    // Stacks and heaps change between walks; only image pages of the same task are kept.
    if (cache.task != task) cache.generation++;
    for (PageTag& t : cache.tags)
      if (cache.task != task || t.image == nullptr) t.used = false;
    cache.task = task;
    cache.last_hit = 0;
    return &cache;
  }
  return nullptr;
}

void pmunwind_cache_release(pmunwind_cache_t* cache) {
  if (cache != nullptr) cache->claimed.store(false, std::memory_order_release);
}

pmunwind_cache_t* pmunwind_cache_enter(pmunwind_cache_t* cache) {
  pmunwind_cache_t* previous = t_active;
  t_active = cache;
  return previous;
}

void pmunwind_cache_leave(pmunwind_cache_t* previous) { t_active = previous; }

pmcrash_error_t pmunwind_read(task_t task, pm_vm_address_t address, void* destination, pm_vm_size_t length) {
  return read_through(task, nullptr, address, destination, length);
}

pmcrash_error_t pmunwind_read_image(task_t task, const void* image, pm_vm_address_t address, void* destination,
                                    pm_vm_size_t length) {
  return read_through(task, image, address, destination, length);
}

pmcrash_error_t pmunwind_read_word(task_t task, const BCpmcrash_async_byteorder_t* byteorder, pm_vm_address_t address,
                                   uint64_t word_size, uint64_t* value) {
  if (word_size == 4) {
    uint32_t v;
    pmcrash_error_t err = pmunwind_read(task, address, &v, sizeof v);
    if (err == PMCRASH_ERR_NONE) *value = byteorder->swap32(v);
    return err;
  }
  uint64_t v;
  pmcrash_error_t err = pmunwind_read(task, address, &v, sizeof v);
  if (err == PMCRASH_ERR_NONE) *value = byteorder->swap64(v);
  return err;
}

void pmunwind_cache_drop_kept() {
  for (pmunwind_cache_t& cache : g_caches) {
    bool expected = false;
    if (!cache.claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
    cache.generation++;
    for (PageTag& t : cache.tags) t.used = false;
    cache.claimed.store(false, std::memory_order_release);
  }
}

int pmunwind_cache_active_index(uint64_t* generation) {
  pmunwind_cache_t* cache = t_active;
  if (cache == nullptr) return -1;
  *generation = cache->generation;
  return (int)(cache - g_caches);
}

uint64_t pmunwind_kernel_reads() { return g_kernel_reads.load(std::memory_order_relaxed); }
