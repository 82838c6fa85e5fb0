/*
 * Builds a read-only local copy of a page range of another task and serves bounds-checked reads
 * from it. BCpmcrash_async_mobject_init calls remap_pages, which rounds the request out to whole
 * pages and can trim it to the readable prefix. remap_pages then reserves a local range and maps
 * the target's pages into it piece by piece. Init records where the first requested byte landed
 * and how many bytes are usable, and takes a send right on the task. remap_address and the read
 * helpers translate task addresses through that record, and BCpmcrash_async_mobject_free releases
 * pages and right once per successful init.
 */
#include "PMCrashReporter/Source/pmcrash_async_mobject.h"

namespace {

// Log tag for every message from the remapping helpers.
constexpr const char* kRemapName = "pmcrash_async_mobject_remap_pages_workaround";

// A memory-entry port is only needed until its size is read or its pages are mapped, so each
// caller drops its send right straight after.
void release_entry(mem_entry_name_port_t entry) {
  kern_return_t kr = mach_port_mod_refs(mach_task_self(), entry, MACH_PORT_RIGHT_SEND, -1);
  if (kr != KERN_SUCCESS) PMCR_LOG_AS(kRemapName, "mach_port_mod_refs(-1) failed: %d", kr);
}

// Copies the pages of [task_address, task_address + length) into a fresh local range.
pmcrash_error_t remap_pages(task_t task, pm_vm_address_t task_address, pm_vm_size_t length, bool require_full,
                            pm_vm_address_t* out_mapped, pm_vm_size_t* out_mapped_length) {
  // Rounds the request out to whole pages. With 4096-byte pages, task_address 0x1234 and length
  // 0x2000 give page_base 0x1000, end 0x3234, end_rounded 0x4000 and total 0x3000. Both overflow
  // checks return NOMEM before anything is allocated, so there is nothing to undo.
  pm_vm_address_t page_mask = pm_vm_page_mask();
  pm_vm_address_t page_base = task_address & ~page_mask;
  pm_vm_address_t end = task_address + length;
  if (end < task_address) return PMCRASH_ERR_NOMEM;  // range wraps: nothing can be mapped
  pm_vm_address_t end_rounded = (end + page_mask) & ~page_mask;
  if (end_rounded < end) return PMCRASH_ERR_NOMEM;
  pm_vm_size_t total = end_rounded - page_base;
  // total is zero only when length is zero and task_address is page-aligned; an unaligned
  // zero-length request already spans one page.
  if (total == 0) total = pm_vm_page_size();  // a zero-length window still needs its page

  // Without require_full the range shrinks to its readable prefix. Each probe asks for the
  // remainder, the kernel may grant less through size, and the first failure ends the walk:
  // granting 0x1000 of the 0x3000 above leaves total 0x1000. With require_full there is no probe,
  // and a gap fails in the mapping loop instead.
  if (!require_full) {
    pm_vm_size_t granted_total = 0;
    while (granted_total < total) {
      memory_object_size_t size = total - granted_total;
      mem_entry_name_port_t entry = MACH_PORT_NULL;
      kern_return_t kr =
          mach_make_memory_entry_64(task, &size, page_base + granted_total, VM_PROT_READ, &entry, MACH_PORT_NULL);
      if (kr != KERN_SUCCESS) break;
      // Only the granted size matters here, so the probe's entry is released at once.
      release_entry(entry);
      granted_total += size;
    }
    if (granted_total == 0) {
      PMCR_LOG_AS(kRemapName, "No mappable pages found at 0x%llx", (unsigned long long)task_address);
      return PMCRASH_ERR_NOMEM;
    }
    total = granted_total;
  }

  mach_vm_address_t target = 0;
  // A single contiguous reservation, so the pieces mapped below keep the target's layout relative
  // to page_base.
  kern_return_t kr = mach_vm_allocate(mach_task_self(), &target, total, VM_FLAGS_ANYWHERE);
  if (kr != KERN_SUCCESS) {
    PMCR_LOG_AS(kRemapName, "Failed to allocate a target page range for the page remapping: %d", kr);
    return PMCRASH_ERR_INTERNAL;
  }

  pm_vm_size_t offset = 0;
  while (offset < total) {
    memory_object_size_t size = total - offset;
    mem_entry_name_port_t entry = MACH_PORT_NULL;
    // An entry may cover less than asked, so offset advances by the granted size and the loop
    // repeats until total is covered.
    kr = mach_make_memory_entry_64(task, &size, page_base + offset, VM_PROT_READ, &entry, MACH_PORT_NULL);
    if (kr != KERN_SUCCESS) {
      PMCR_LOG_AS(kRemapName, "mach_make_memory_entry_64() failed: %d", kr);
      // Any failure frees the whole reservation, pieces already mapped included, and returns
      // NOMEM, so the caller is left owning nothing.
      kr = mach_vm_deallocate(mach_task_self(), target, total);
      if (kr != KERN_SUCCESS) PMCR_LOG_AS(kRemapName, "vm_deallocate() failed: %d", kr);
      return PMCRASH_ERR_NOMEM;
    }
    mach_vm_address_t piece = target + offset;
    // VM_FLAGS_OVERWRITE replaces the reserved pages at target + offset. With copy set to true
    // this task gets a copy rather than shared pages, and read-only current and maximum protection
    // keep the window unwritable.
    kr = mach_vm_map(mach_task_self(), &piece, size, 0, VM_FLAGS_OVERWRITE, entry, 0, true, VM_PROT_READ, VM_PROT_READ,
                     VM_INHERIT_COPY);
    if (kr != KERN_SUCCESS) {
      PMCR_LOG_AS(kRemapName, "vm_map() failure: %d", kr);
      kr = mach_vm_deallocate(mach_task_self(), target, total);
      if (kr != KERN_SUCCESS) PMCR_LOG_AS(kRemapName, "vm_deallocate() failed: %d", kr);
      release_entry(entry);
      return PMCRASH_ERR_NOMEM;
    }
    release_entry(entry);
    offset += size;
  }
  *out_mapped = target;
  *out_mapped_length = total;
  return PMCRASH_ERR_NONE;
}

}  // namespace

pmcrash_error_t BCpmcrash_async_mobject_init(pmcrash_async_mobject_t* mobj, task_t task, pm_vm_address_t task_address,
                                             pm_vm_size_t length, bool require_full) {
  pm_vm_address_t mapped = 0;
  pm_vm_size_t mapped_length = 0;
  // On failure remap_pages has left nothing allocated, so init returns without touching mobj.
  pmcrash_error_t err = remap_pages(task, task_address, length, require_full, &mapped, &mapped_length);
  if (err != PMCRASH_ERR_NONE) return err;

  // in_page is the requested address's offset within its first page; in the 0x1234 example it is
  // 0x234, so local_address is mapped + 0x234.
  pm_vm_size_t in_page = task_address & pm_vm_page_mask();
  mobj->mapped_address = mapped;
  mobj->mapped_length = mapped_length;
  mobj->local_address = mapped + in_page;
  mobj->task_address = task_address;
  // usable counts the bytes from local_address to the end of the mapped pages, which a trimmed
  // prefix can make shorter than length. With 0x3000 mapped, usable is 0x2dcc and length stays
  // 0x2000; with only 0x1000 mapped, length drops to 0xdcc.
  pm_vm_size_t usable = mapped_length - in_page;
  mobj->length = usable < length ? usable : length;
  // Subtracted in unsigned arithmetic and then reinterpreted, so slide is negative when the local
  // copy lies above the task address.
  mobj->slide = static_cast<pm_vm_off_t>(mobj->task_address - mobj->local_address);
  mobj->task = task;
  // This extra send right keeps the task port valid while mobj names it;
  // BCpmcrash_async_mobject_free drops it.
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
  return PMCRASH_ERR_NONE;
}

// The target task's address of the first requested byte, not the local copy's.
pm_vm_address_t BCpmcrash_async_mobject_base_address(const pmcrash_async_mobject_t* mobj) { return mobj->task_address; }

pm_vm_size_t BCpmcrash_async_mobject_length(const pmcrash_async_mobject_t* mobj) { return mobj->length; }

task_t BCpmcrash_async_mobject_task(const pmcrash_async_mobject_t* mobj) { return mobj->task; }

bool BCpmcrash_async_mobject_verify_local_pointer(const pmcrash_async_mobject_t* mobj, uintptr_t local_pointer,
                                                  pm_vm_off_t offset, size_t length) {
  // Accepts only if [local_pointer + offset, + length) lies within [local_address, local_address +
  // length). The UINT64_MAX test rejects a start whose end would wrap before the comparison.
  pm_vm_address_t start;
  if (!BCpmcrash_async_address_apply_offset(local_pointer, offset, &start)) return false;
  if (UINT64_MAX - length < start) return false;
  if (start < mobj->local_address) return false;
  return start + length <= mobj->local_address + mobj->length;
}

void* BCpmcrash_async_mobject_remap_address(const pmcrash_async_mobject_t* mobj, pm_vm_address_t task_address,
                                            pm_vm_off_t offset, size_t length) {
  // Translate first; an address below the window cannot be represented as a local pointer.
  pm_vm_address_t task_start;
  if (!BCpmcrash_async_address_apply_offset(task_address, offset, &task_start)) return nullptr;
  if (task_start < mobj->task_address) return nullptr;
  // The same distance from the window start on both sides. With task_address 0x1234, a request for
  // 0x3230 becomes local_address + 0x1ffc; reading 8 bytes there ends at 0x2004, past length
  // 0x2000, so verify rejects it. The check after guards against the addition wrapping.
  pm_vm_address_t local = mobj->local_address + (task_start - mobj->task_address);
  if (local < mobj->local_address) return nullptr;
  if (!BCpmcrash_async_mobject_verify_local_pointer(mobj, local, 0, length)) return nullptr;
  return reinterpret_cast<void*>(local);
}

namespace {
// Copies through BCpmcrash_async_memcpy, so the address need not be aligned for T. Returns INVAL
// and leaves result untouched unless all sizeof(T) bytes lie inside the window.
template <typename T>
pmcrash_error_t read_value(const pmcrash_async_mobject_t* mobj, pm_vm_address_t address, pm_vm_off_t offset,
                           T* result) {
  void* p = BCpmcrash_async_mobject_remap_address(mobj, address, offset, sizeof(T));
  if (p == nullptr) return PMCRASH_ERR_INVAL;
  BCpmcrash_async_memcpy(result, p, sizeof(T));
  return PMCRASH_ERR_NONE;
}
}  // namespace

pmcrash_error_t BCpmcrash_async_mobject_read_uint8(const pmcrash_async_mobject_t* mobj, pm_vm_address_t address,
                                                   pm_vm_off_t offset, uint8_t* result) {
  return read_value(mobj, address, offset, result);
}

pmcrash_error_t BCpmcrash_async_mobject_read_uint16(const pmcrash_async_mobject_t* mobj,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, uint16_t* result) {
  // Bytes are read in stored order and then passed through byteorder, so the target's byte order
  // decides the value; on failure result is left as it was.
  pmcrash_error_t err = read_value(mobj, address, offset, result);
  if (err == PMCRASH_ERR_NONE) *result = byteorder->swap16(*result);
  return err;
}

pmcrash_error_t BCpmcrash_async_mobject_read_uint32(const pmcrash_async_mobject_t* mobj,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, uint32_t* result) {
  pmcrash_error_t err = read_value(mobj, address, offset, result);
  if (err == PMCRASH_ERR_NONE) *result = byteorder->swap32(*result);
  return err;
}

pmcrash_error_t BCpmcrash_async_mobject_read_uint64(const pmcrash_async_mobject_t* mobj,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, uint64_t* result) {
  pmcrash_error_t err = read_value(mobj, address, offset, result);
  if (err == PMCRASH_ERR_NONE) *result = byteorder->swap64(*result);
  return err;
}

// Releases the whole mapped pages rather than just the usable window, then the send right taken by
// init.
void BCpmcrash_async_mobject_free(pmcrash_async_mobject_t* mobj) {
  kern_return_t kr = mach_vm_deallocate(mach_task_self(), mobj->mapped_address, mobj->mapped_length);
  if (kr != KERN_SUCCESS) PMCR_LOG("vm_deallocate() failure: %d", kr);
  mach_port_mod_refs(mach_task_self(), mobj->task, MACH_PORT_RIGHT_SEND, -1);
}
