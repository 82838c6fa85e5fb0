// Objective-C metadata reader. Both runtimes' layouts are read: the legacy module list
// (__OBJC,__module_info, 32-bit images) and the modern class and category lists. Current
// linkers put the lists in __DATA_CONST, older ones in __DATA: both are looked at, in that order.
#include "PMCrashReporter/Source/pmcrash_objc.h"

#include <atomic>

namespace {

// Extracts the class pointer from a non-pointer isa on arm64 images; set before any parsing.
uint64_t g_class_mask = 0x1fffffff8ull;
// When set, cache_set takes KERN_NO_SPACE instead of allocating. The class cache then keeps size
// 0, every lookup misses, and each class's data is read again from the task.
// pm_async_objc_set_cache_allocation_failure sets it.
std::atomic<bool> g_fail_cache_allocation{false};

// These flags are tested in the first 32-bit word found at a class's data address in
// read_class_ro. Without kRealized, the class is reported as NOTFOUND and skipped. With kCopiedRo,
// the read-only data is read from the task instead of the __objc_const mapping.
constexpr uint32_t kRealized = 1u << 31;
constexpr uint32_t kCopiedRo = 1u << 27;
// Number of slots in the direct-mapped class cache. Keys and values share one allocation of 1024 *
// 2 addresses, which is 16 KiB with 8-byte addresses.
constexpr size_t kClassCacheSlots = 1024;

struct Words {
  bool m64;
  size_t word() const { return m64 ? 8 : 4; }
};

// Reads one word in the image's width: 8 bytes when m64, otherwise 4. It converts the word from
// the image's byte order, and a 32-bit word is zero-extended. Every pointer field in the ObjC2
// structures goes through here, so one routine covers both widths.
uint64_t read_word(const BCpmcrash_nasync_macho_t* image, const void* p) {
  if (image->m64) {
    uint64_t v;
    BCpmcrash_async_memcpy(&v, p, 8);
    return image->byteorder->swap64(v);
  }
  uint32_t v;
  BCpmcrash_async_memcpy(&v, p, 4);
  return image->byteorder->swap32(v);
}

// Always reads 4 bytes, whatever the image's word width. Used for fixed 32-bit fields: flags,
// counts, entry sizes, and every field of the 32-bit legacy layout.
uint32_t read_u32(const BCpmcrash_nasync_macho_t* image, const void* p) {
  uint32_t v;
  BCpmcrash_async_memcpy(&v, p, 4);
  return image->byteorder->swap32(v);
}

uint16_t read_u16(const BCpmcrash_nasync_macho_t* image, const void* p) {
  uint16_t v;
  BCpmcrash_async_memcpy(&v, p, 2);
  return image->byteorder->swap16(v);
}

// A section of the Objective-C metadata, from __DATA_CONST when the linker put it there.
pmcrash_error_t map_data_section(BCpmcrash_nasync_macho_t* image, const char* section, pmcrash_async_mobject_t* mobj) {
  // Only NOTFOUND falls through to __DATA. Any other error from __DATA_CONST is returned without
  // trying __DATA, and a section found in __DATA_CONST hides a same-named one in __DATA.
  pmcrash_error_t err = BCpmcrash_async_macho_map_section(image, "__DATA_CONST", section, mobj);
  if (err != PMCRASH_ERR_NOTFOUND) return err;
  return BCpmcrash_async_macho_map_section(image, "__DATA", section, mobj);
}

// Frees only the mappings whose flags are set, then clears all four flags and last_image. A second
// call therefore frees nothing, and the next map_sections maps everything afresh.
void free_mappings(BCpmcrash_async_objc_cache_t* cache) {
  if (cache->objc_const_mapped) BCpmcrash_async_mobject_free(&cache->objc_const);
  if (cache->classlist_mapped) BCpmcrash_async_mobject_free(&cache->classlist);
  if (cache->catlist_mapped) BCpmcrash_async_mobject_free(&cache->catlist);
  if (cache->objc_data_mapped) BCpmcrash_async_mobject_free(&cache->objc_data);
  cache->objc_const_mapped = cache->classlist_mapped = cache->catlist_mapped = cache->objc_data_mapped = false;
  cache->last_image = nullptr;
}

// Maps __objc_const, __objc_classlist, __objc_catlist and __objc_data into the cache, in that
// order, and reuses them while the same image pointer is passed again. last_image is set only
// after every required section has mapped. Any failure frees what was already mapped, so a later
// call retries from scratch. NOTFOUND is returned without a log, so an image with no ObjC2
// metadata stays quiet.
pmcrash_error_t map_sections(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache) {
  // The reuse test compares only the image pointer. Two passes over one image, as in
  // BCpmcrash_async_objc_find_method, map the sections once.
  if (image == cache->last_image) return PMCRASH_ERR_NONE;
  free_mappings(cache);

  pmcrash_error_t err = map_data_section(image, "__objc_const", &cache->objc_const);
  if (err != PMCRASH_ERR_NONE) {
    if (err != PMCRASH_ERR_NOTFOUND) {
      PMCR_LOG("pm_async_macho_map_section(%p, %s, %s, %p) failure %d", static_cast<void*>(image), "__DATA",
               "__objc_const", static_cast<void*>(&cache->objc_const), err);
    }
    // free_mappings already ran above and nothing has been mapped yet, so there is nothing to
    // release on this path.
    return err;
  }
  cache->objc_const_mapped = true;

  err = map_data_section(image, "__objc_classlist", &cache->classlist);
  if (err != PMCRASH_ERR_NONE) {
    if (err != PMCRASH_ERR_NOTFOUND) {
      PMCR_LOG("pm_async_macho_map_section(%s, %s, %s, %p) failure %d", image->name, "__DATA", "__objc_classlist",
               static_cast<void*>(&cache->classlist), err);
    }
    free_mappings(cache);
    return err;
  }
  cache->classlist_mapped = true;

  // An image with classes but no categories is common: a missing category list means none.
  err = map_data_section(image, "__objc_catlist", &cache->catlist);
  if (err == PMCRASH_ERR_NONE) {
    cache->catlist_mapped = true;
  } else if (err != PMCRASH_ERR_NOTFOUND) {
    PMCR_LOG("pm_async_macho_map_section(%s, %s, %s, %p) failure %d", image->name, "__DATA", "__objc_catlist",
             static_cast<void*>(&cache->catlist), err);
    free_mappings(cache);
    return err;
  }

  err = map_data_section(image, "__objc_data", &cache->objc_data);
  if (err != PMCRASH_ERR_NONE) {
    if (err != PMCRASH_ERR_NOTFOUND) {
      PMCR_LOG("pm_async_macho_map_section(%s, %s, %s, %p) failure %d", image->name, "__DATA", "__objc_data",
               static_cast<void*>(&cache->objc_data), err);
    }
    free_mappings(cache);
    return err;
  }
  cache->objc_data_mapped = true;
  cache->last_image = image;
  return PMCRASH_ERR_NONE;
}

// Allocates the cache block on first use, zeroes it, and gives the first half to keys and the
// second half to values. A key of 0 marks an empty slot. The table is direct-mapped and the first
// key to land in a slot keeps it. A later key that collides is not stored and simply misses on
// every lookup. If the allocation fails, size stays 0 and the next call tries, and logs, again.
void cache_set(BCpmcrash_async_objc_cache_t* cache, pm_vm_address_t key, pm_vm_address_t value) {
  if (cache->class_cache_size == 0) {
    mach_vm_address_t block = 0;
    size_t bytes = kClassCacheSlots * 2 * sizeof(pm_vm_address_t);
    kern_return_t kr = g_fail_cache_allocation.load()
                           ? KERN_NO_SPACE
                           : mach_vm_allocate(mach_task_self(), &block, bytes, VM_FLAGS_ANYWHERE);
    if (kr != KERN_SUCCESS) {
      PMCR_LOG(
          "vm_allocate failed with error %x, the class cache could not be initialized and ObjC parsing will be "
          "substantially slower",
          kr);
      return;
    }
    BCpmcrash_async_memset(reinterpret_cast<void*>(block), 0, bytes);
    cache->class_cache_keys = reinterpret_cast<pm_vm_address_t*>(block);
    cache->class_cache_values = cache->class_cache_keys + kClassCacheSlots;
    cache->class_cache_size = kClassCacheSlots;
  }
  // Class data addresses are 4-byte aligned, so the low two bits are dropped before taking the
  // modulus. For example, 0x1000 gives 0x400 % 1024 = slot 0, and 0x2000 gives 0x800 % 1024 = slot
  // 0 as well, so the second key collides.
  size_t slot = (key >> 2) % cache->class_cache_size;
  if (cache->class_cache_keys[slot] == 0) {
    cache->class_cache_keys[slot] = key;
    cache->class_cache_values[slot] = value;
  }
}

// Returns 0 both when no block exists and on a miss, so a stored value of 0 cannot be told apart
// from an absent one. read_class_ro treats 0 as a miss.
pm_vm_address_t cache_get(const BCpmcrash_async_objc_cache_t* cache, pm_vm_address_t key) {
  if (cache->class_cache_size == 0) return 0;
  size_t slot = (key >> 2) % cache->class_cache_size;
  return cache->class_cache_keys[slot] == key ? cache->class_cache_values[slot] : 0;
}

// Copies `size` bytes at `address`, from the mapping when they lie there, else from the task.
bool copy_from(const pmcrash_async_mobject_t* mobj, bool mapped, task_t task, pm_vm_address_t address, void* out,
               size_t size) {
  // The mapping is tried first. If the section is not mapped or the range falls outside it (remap
  // returns null), the bytes are read from the task. The result is true only when one of the two
  // copies succeeded.
  if (mapped) {
    if (void* p = BCpmcrash_async_mobject_remap_address(mobj, address, 0, size)) {
      BCpmcrash_async_memcpy(out, p, size);
      return true;
    }
  }
  return BCpmcrash_async_task_memcpy(task, address, 0, out, size) == PMCRASH_ERR_NONE;
}

// Reads the list header from the __objc_const mapping: an entry size with its low two bits masked
// off, then a count. The entries follow at list + 8. Each entry gives its name word at offset 0
// and its implementation word at 2 * word. The callback sees each method in turn, and each
// method-name string is freed right after its call. The first string error stops the walk, after
// earlier methods have already been reported.
pmcrash_error_t parse_method_list(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                                  pmcrash_async_macho_string_t* class_name, bool is_class_method, pm_vm_address_t list,
                                  pmcrash_async_objc_found_method_cb callback, void* ctx) {
  // Callers check for a zero address before calling, so reaching this branch counts as an internal
  // error rather than bad data.
  if (list == 0) {
    PMCR_LOG("assertion \"method_list_addr != 0\" failed");
    return PMCRASH_ERR_INTERNAL;
  }
  const uint8_t* header =
      static_cast<const uint8_t*>(BCpmcrash_async_mobject_remap_address(&cache->objc_const, list, 0, 8));
  if (header == nullptr) {
    PMCR_LOG("pmcrash_async_mobject_remap_address in objCConstMobj failed to map methods pointer 0x%llx",
             (unsigned long long)list);
    return PMCRASH_ERR_INVALID_DATA;
  }
  // The low two bits of the first header word are not part of the size and are masked off. For
  // example, 0x1b reads as an entry size of 24.
  uint32_t entry_size = read_u32(image, header) & ~3u;
  uint32_t count = read_u32(image, header + 4);
  // Each entry is read as three words: a smaller entry size would read past it (and 0 would
  // never advance).
  uint64_t word = image->m64 ? 8 : 4;
  if (entry_size < 3 * word) {
    PMCR_LOG("Method list at 0x%llx has entry size %u, below the %llu bytes of a method", (unsigned long long)list,
             entry_size, (unsigned long long)(3 * word));
    return PMCRASH_ERR_INVALID_DATA;
  }
  // The multiplication is done in 64 bits so a count near 2^32 times the entry size cannot wrap.
  // The whole table must lie inside the __objc_const mapping, or the list is rejected as
  // INVALID_DATA. For example, 64-bit with count 3 and entry size 24 maps 72 bytes starting at
  // list + 8.
  uint64_t total = static_cast<uint64_t>(count) * entry_size;
  const uint8_t* entries =
      static_cast<const uint8_t*>(BCpmcrash_async_mobject_remap_address(&cache->objc_const, list, 8, total));
  if (entries == nullptr) {
    PMCR_LOG("pmcrash_async_mobject_remap_address at 0x%llx length %llu returned NULL", (unsigned long long)(list + 8),
             (unsigned long long)total);
    return PMCRASH_ERR_INVALID_DATA;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + static_cast<uint64_t>(i) * entry_size;
    pm_vm_address_t name = read_word(image, entry);
    pm_vm_address_t imp = read_word(image, entry + 2 * word);
    pmcrash_async_macho_string_t method_name;
    pmcrash_error_t err = pmcrash_async_macho_string_init(&method_name, image, name);
    if (err != PMCRASH_ERR_NONE) {
      PMCR_LOG("pmcrash_async_macho_string_init at 0x%llx error %d", (unsigned long long)name, err);
      return err;
    }
    callback(is_class_method, class_name, &method_name, imp, ctx);
    pmcrash_async_macho_string_free(&method_name);
  }
  return PMCRASH_ERR_NONE;
}

// Finds a class's read-only data and starts a string reader on its name; `base_methods` gets
// the class's own method list.
pmcrash_error_t read_class_ro(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                              pm_vm_address_t data_word, pmcrash_async_macho_string_t* class_name,
                              pm_vm_address_t* base_methods) {
  // The offsets of the name word and the base-methods word inside the read-only data depend on
  // width: 24 and 32 on 64-bit, 16 and 20 on 32-bit. ro is sized for the larger 72-byte read.
  const bool m64 = image->m64;
  const size_t ro_size = m64 ? 72 : 40;
  const size_t name_at = m64 ? 24 : 16;
  const size_t methods_at = m64 ? 32 : 20;
  uint8_t ro[72];
  // The data word carries flag bits in its low two bits, which are cleared before the word is used
  // as an address. This cleared address is also the cache key.
  pm_vm_address_t data = data_word & ~static_cast<pm_vm_address_t>(3);

  pm_vm_address_t cached = cache_get(cache, data);
  if (cached != 0) {
    // A cache hit skips the flags check and the read of the data header. The cached address may
    // lie outside __objc_const, so copy_from falls back to the task.
    if (!copy_from(&cache->objc_const, cache->objc_const_mapped, image->task, cached, ro, ro_size)) {
      PMCR_LOG("Failed to read validated class_ro data at 0x%llx", (unsigned long long)cached);
      return PMCRASH_ERR_INVALID_DATA;
    }
  } else {
    uint8_t rw[16];
    size_t rw_size = m64 ? 16 : 12;
    // On a miss, the header at the data address is read from the task: a 32-bit flags word at
    // offset 0 and the read-only pointer word at offset 8. That is 16 bytes on 64-bit and 12 on
    // 32-bit.
    pmcrash_error_t err = BCpmcrash_async_task_memcpy(image->task, data, 0, rw, rw_size);
    if (err != PMCRASH_ERR_NONE) {
      PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)data, err);
      return PMCRASH_ERR_INVALID_DATA;
    }
    uint32_t flags = read_u32(image, rw);
    if (!(flags & kRealized)) return PMCRASH_ERR_NOTFOUND;
    pm_vm_address_t ro_address = read_word(image, rw + 8);
    // When the data is not copied and lies in this image, it must be found in the __objc_const
    // mapping, or the read fails. Otherwise it is read from task memory.
    if (!(flags & kCopiedRo) && BCpmcrash_async_macho_contains_address(image, ro_address)) {
      void* p = BCpmcrash_async_mobject_remap_address(&cache->objc_const, ro_address, 0, ro_size);
      if (p == nullptr) {
        PMCR_LOG("pmcrash_async_mobject_remap_address at 0x%llx returned NULL", (unsigned long long)ro_address);
        return PMCRASH_ERR_INVALID_DATA;
      }
      BCpmcrash_async_memcpy(ro, p, ro_size);
    } else if (BCpmcrash_async_task_memcpy(image->task, ro_address, 0, ro, ro_size) != PMCRASH_ERR_NONE) {
      PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx returned NULL", (unsigned long long)ro_address);
      return PMCRASH_ERR_INVALID_DATA;
    }
    // An address is cached only after its read-only data was read, so failed lookups are retried
    // the next time. Unrealized classes return before this point and are never cached.
    cache_set(cache, data, ro_address);
  }

  pm_vm_address_t name = read_word(image, ro + name_at);
  *base_methods = read_word(image, ro + methods_at);
  // class_name is set up only on success. Callers free it only when this returns PMCRASH_ERR_NONE.
  pmcrash_error_t err = pmcrash_async_macho_string_init(class_name, image, name);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_macho_string_init at 0x%llx error %d", (unsigned long long)name, err);
    return PMCRASH_ERR_INVALID_DATA;
  }
  return PMCRASH_ERR_NONE;
}

// One class or metaclass: its own methods.
pmcrash_error_t parse_objc2_class(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                                  const uint8_t* cls, bool is_class_method, pmcrash_async_objc_found_method_cb callback,
                                  void* ctx) {
  // The fifth word of the class structure, at offset 32 on 64-bit or 16 on 32-bit, is the data
  // word handed to read_class_ro. A class with no base method list produces no callbacks and
  // returns NONE.
  size_t word = image->m64 ? 8 : 4;
  pm_vm_address_t data_word = read_word(image, cls + 4 * word);
  pmcrash_async_macho_string_t class_name;
  pm_vm_address_t methods = 0;
  pmcrash_error_t err = read_class_ro(image, cache, data_word, &class_name, &methods);
  if (err != PMCRASH_ERR_NONE) return err;
  if (methods != 0) err = parse_method_list(image, cache, &class_name, is_class_method, methods, callback, ctx);
  pmcrash_async_macho_string_free(&class_name);
  return err;
}

pmcrash_error_t parse_objc2(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                            pmcrash_async_objc_found_method_cb callback, void* ctx) {
  // A NOTFOUND from mapping means the image lacks one of the required sections. It is passed up
  // without a log, so pm_async_objc_parse can return it quietly.
  pmcrash_error_t err = map_sections(image, cache);
  if (err == PMCRASH_ERR_NOTFOUND) return err;
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("Unable to map relevant sections for ObjC2 class parsing, error %d", err);
    return err;
  }
  const size_t word = image->m64 ? 8 : 4;
  // Only the first five words of a class are mapped, enough to reach the data word. A category is
  // mapped as six words, of which words 1 to 3 are read.
  const size_t class_size = 5 * word;
  const size_t category_size = 6 * word;

  // Classes and their metaclasses.
  uint64_t class_count = cache->classlist.length / word;
  const uint8_t* class_ptrs = static_cast<const uint8_t*>(
      BCpmcrash_async_mobject_remap_address(&cache->classlist, cache->classlist.task_address, 0, class_count * word));
  if (class_ptrs == nullptr) {
    PMCR_LOG("pmcrash_async_mobject_remap_address in objcConstMobj for pointer %llx returned NULL",
             (unsigned long long)cache->classlist.task_address);
    return PMCRASH_ERR_INVALID_DATA;
  }
  for (uint64_t i = 0; i < class_count; ++i) {
    pm_vm_address_t class_ptr = read_word(image, class_ptrs + i * word);
    auto* cls =
        static_cast<const uint8_t*>(BCpmcrash_async_mobject_remap_address(&cache->objc_data, class_ptr, 0, class_size));
    if (cls == nullptr) {
      PMCR_LOG("pmcrash_async_mobject_remap_address in objcDataMobj for pointer %llx returned NULL",
               (unsigned long long)class_ptr);
      return PMCRASH_ERR_INVALID_DATA;
    }
    err = parse_objc2_class(image, cache, cls, false, callback, ctx);
    if (err == PMCRASH_ERR_NOTFOUND) continue;  // not realized: neither it nor its metaclass
    if (err != PMCRASH_ERR_NONE) {
      PMCR_LOG("pm_async_objc_parse_objc2_class error %d while parsing class", err);
      return err;
    }
    pm_vm_address_t isa = read_word(image, cls);
    // On arm64, an isa with bit 0 set is masked with g_class_mask to get the metaclass address.
    // For example, 0x100008001 & 0x1fffffff8 gives 0x100008000.
    if (BCpmcrash_async_macho_cpu_type(image) == PM_CPU_TYPE_ARM64 && (isa & 1)) isa &= g_class_mask;
    auto* meta =
        static_cast<const uint8_t*>(BCpmcrash_async_mobject_remap_address(&cache->objc_data, isa, 0, class_size));
    if (meta == nullptr) {
      PMCR_LOG("pmcrash_async_mobject_remap_address in objcDataMobj for pointer %llx returned NULL",
               (unsigned long long)isa);
      return PMCRASH_ERR_INVALID_DATA;
    }
    // Here a NOTFOUND from the metaclass is a failure, unlike for its class, so an unrealized
    // metaclass ends the parse.
    err = parse_objc2_class(image, cache, meta, true, callback, ctx);
    if (err != PMCRASH_ERR_NONE) {
      PMCR_LOG("pm_async_objc_parse_objc2_class error %d while parsing metaclass", err);
      return err;
    }
  }

  // Categories.
  if (cache->catlist_mapped) {
    uint64_t category_count = cache->catlist.length / word;
    const uint8_t* category_ptrs = static_cast<const uint8_t*>(
        BCpmcrash_async_mobject_remap_address(&cache->catlist, cache->catlist.task_address, 0, category_count * word));
    if (category_ptrs == nullptr) {
      PMCR_LOG("pmcrash_async_mobject_remap_address in catMobj for pointer %llx returned NULL",
               (unsigned long long)cache->catlist.task_address);
      return PMCRASH_ERR_INVALID_DATA;
    }
    for (uint64_t i = 0; i < category_count; ++i) {
      pm_vm_address_t category_ptr = read_word(image, category_ptrs + i * word);
      auto* category = static_cast<const uint8_t*>(
          BCpmcrash_async_mobject_remap_address(&cache->objc_const, category_ptr, 0, category_size));
      if (category == nullptr) {
        PMCR_LOG("pmcrash_async_mobject_remap_address in objcDataMobj for pointer %llx returned NULL",
                 (unsigned long long)category_ptr);
        return PMCRASH_ERR_INVALID_DATA;
      }
      // Word 1 of a category is its class, word 2 its instance-method list and word 3 its
      // class-method list. The class may belong to another image, so copy_from falls back to the
      // task when the class lies outside __objc_data.
      pm_vm_address_t cls_ptr = read_word(image, category + word);
      uint8_t cls[40];
      if (!copy_from(&cache->objc_data, true, image->task, cls_ptr, cls, class_size)) {
        PMCR_LOG_AS("pm_async_objc_parse_objc2_category_methods",
                    "pmcrash_async_task_memcpy() for pointer %llx returned NULL", (unsigned long long)cls_ptr);
        return PMCRASH_ERR_INVALID_DATA;
      }
      pmcrash_async_macho_string_t class_name;
      pm_vm_address_t unused_methods = 0;
      err = read_class_ro(image, cache, read_word(image, cls + 4 * word), &class_name, &unused_methods);
      // Categories whose class is not realized are skipped, as unrealized classes are above.
      if (err == PMCRASH_ERR_NOTFOUND) continue;
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pm_async_objc_parse_objc2_class error %d while parsing class", err);
        return err;
      }
      pm_vm_address_t instance_methods = read_word(image, category + 2 * word);
      pm_vm_address_t class_methods = read_word(image, category + 3 * word);
      if (instance_methods != 0)
        err = parse_method_list(image, cache, &class_name, false, instance_methods, callback, ctx);
      // The class-method list is walked only if the instance-method list succeeded or was absent.
      // class_name is freed on both paths before the error check.
      if (err == PMCRASH_ERR_NONE && class_methods != 0) {
        err = parse_method_list(image, cache, &class_name, true, class_methods, callback, ctx);
      }
      pmcrash_async_macho_string_free(&class_name);
      if (err != PMCRASH_ERR_NONE && err != PMCRASH_ERR_NOTFOUND) {
        PMCR_LOG("pm_async_objc_parse_objc2_class error %d while parsing class", err);
        return err;
      }
    }
  }
  // Set only after a complete ObjC2 pass. pm_async_objc_parse then skips the legacy attempt on
  // every later call with this cache.
  cache->got_objc2_info = true;
  return PMCRASH_ERR_NONE;
}

// Legacy runtime: one class (instance methods) or metaclass (class methods).
pmcrash_error_t parse_obj1_class(BCpmcrash_nasync_macho_t* image, const uint8_t* cls, bool is_class_method,
                                 pmcrash_async_objc_found_method_cb callback, void* ctx) {
  // Reads the 32-bit legacy layout: the name at offset 8, the info word at 16 and the method-lists
  // word at 28. When info has 0x4000 set, the method-lists word is a single list. Otherwise it
  // points at an array of list pointers that ends at a word of 0 or 0xFFFFFFFF. Every read after
  // the class bytes comes from the task.
  pm_vm_address_t name = read_u32(image, cls + 8);
  uint32_t info = read_u32(image, cls + 16);
  pm_vm_address_t method_lists = read_u32(image, cls + 28);
  pmcrash_async_macho_string_t class_name;
  pmcrash_error_t err = pmcrash_async_macho_string_init(&class_name, image, name);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("pmcrash_async_macho_string_init at 0x%llx error %d", (unsigned long long)name, err);
    return err;
  }
  // A list is an 8-byte header with its count at offset 4, followed by 12-byte entries. Each entry
  // has its name pointer at 0 and its implementation at 8. The first failed read stops the walk
  // and its error is returned.
  auto walk_list = [&](pm_vm_address_t list) -> pmcrash_error_t {
    uint8_t header[8];
    pmcrash_error_t e = BCpmcrash_async_task_memcpy(image->task, list, 0, header, sizeof header);
    if (e != PMCRASH_ERR_NONE) {
      PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)list, e);
      return e;
    }
    uint32_t count = read_u32(image, header + 4);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t method[12];
      pm_vm_address_t at = list + 8 + static_cast<uint64_t>(i) * 12;
      e = BCpmcrash_async_task_memcpy(image->task, at, 0, method, sizeof method);
      if (e != PMCRASH_ERR_NONE) {
        PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)at, e);
        return e;
      }
      pmcrash_async_macho_string_t method_name;
      pmcrash_async_macho_string_init(&method_name, image, read_u32(image, method));
      callback(is_class_method, &class_name, &method_name, read_u32(image, method + 8), ctx);
      pmcrash_async_macho_string_free(&method_name);
    }
    return PMCRASH_ERR_NONE;
  };
  if (info & 0x4000) {
    if (method_lists != 0) err = walk_list(method_lists);
  } else if (method_lists != 0) {
    for (pm_vm_address_t at = method_lists;; at += 4) {
      uint32_t list;
      err = BCpmcrash_async_task_memcpy(image->task, at, 0, &list, 4);
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)at, err);
        break;
      }
      list = image->byteorder->swap32(list);
      if (list == 0 || list == 0xFFFFFFFFu) break;
      err = walk_list(list);
      if (err != PMCRASH_ERR_NONE) break;
    }
  }
  pmcrash_async_macho_string_free(&class_name);
  return err;
}

// Walks the 16-byte entries of __module_info. The symtab pointer is at offset 12 of each entry. A
// symtab has a 12-byte header with a 16-bit class count at offset 8, followed by 32-bit class
// pointers. For each class, the class and then its isa metaclass are parsed from 40-byte reads.
// Any error ends both loops, because the outer loop also checks err, and the error is returned
// after the section is freed.
pmcrash_error_t parse_obj1(BCpmcrash_nasync_macho_t* image, pmcrash_async_objc_found_method_cb callback, void* ctx) {
  pmcrash_async_mobject_t modules;
  pmcrash_error_t err = BCpmcrash_async_macho_map_section(image, "__OBJC", "__module_info", &modules);
  if (err != PMCRASH_ERR_NONE) return err;
  uint64_t count = modules.length / 16;
  // An unreadable first module yields NOTFOUND, so pm_async_objc_parse goes on to try ObjC2.
  if (count > 0 && BCpmcrash_async_mobject_remap_address(&modules, modules.task_address, 0, 16) == nullptr) {
    PMCR_LOG("Failed to obtain pointer from %s memory object", "__module_info");
    BCpmcrash_async_mobject_free(&modules);
    return PMCRASH_ERR_NOTFOUND;
  }
  err = PMCRASH_ERR_NONE;
  for (uint64_t m = 0; m < count && err == PMCRASH_ERR_NONE; ++m) {
    auto* module = static_cast<const uint8_t*>(
        BCpmcrash_async_mobject_remap_address(&modules, modules.task_address, static_cast<pm_vm_off_t>(m * 16), 16));
    if (module == nullptr) break;
    pm_vm_address_t symtab = read_u32(image, module + 12);
    // A module without a symtab has no classes and is passed over.
    if (symtab == 0) continue;
    uint8_t symtab_header[12];
    err = BCpmcrash_async_task_memcpy(image->task, symtab, 0, symtab_header, sizeof symtab_header);
    if (err != PMCRASH_ERR_NONE) {
      PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)symtab, err);
      break;
    }
    uint16_t class_count = read_u16(image, symtab_header + 8);
    for (uint16_t c = 0; c < class_count; ++c) {
      uint32_t class_ptr;
      pm_vm_address_t at = symtab + 12 + c * 4ull;
      err = BCpmcrash_async_task_memcpy(image->task, at, 0, &class_ptr, 4);
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)at, err);
        break;
      }
      class_ptr = image->byteorder->swap32(class_ptr);
      uint8_t cls[40];
      err = BCpmcrash_async_task_memcpy(image->task, class_ptr, 0, cls, sizeof cls);
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)class_ptr, err);
        break;
      }
      err = parse_obj1_class(image, cls, false, callback, ctx);
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pm_async_parse_obj1_class error %d while parsing class", err);
        break;
      }
      pm_vm_address_t isa = read_u32(image, cls);
      uint8_t meta[40];
      err = BCpmcrash_async_task_memcpy(image->task, isa, 0, meta, sizeof meta);
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pmcrash_async_task_memcpy at 0x%llx error %d", (unsigned long long)isa, err);
        break;
      }
      err = parse_obj1_class(image, meta, true, callback, ctx);
      if (err != PMCRASH_ERR_NONE) {
        PMCR_LOG("pm_async_parse_obj1_class error %d while parsing metaclass", err);
        break;
      }
    }
  }
  BCpmcrash_async_mobject_free(&modules);
  return err;
}

// pc is the address being looked up. best is the highest implementation address seen so far that
// is not above pc, with 0 meaning none yet. callback and ctx belong to the caller and are used
// only in the second pass.
struct BestMatch {
  pm_vm_address_t pc;
  pm_vm_address_t best;
  pmcrash_async_objc_found_method_cb callback;
  void* ctx;
};

void best_match_callback(bool, pmcrash_async_macho_string_t*, pmcrash_async_macho_string_t*, pm_vm_address_t imp,
                         void* ctx) {
  auto* match = static_cast<BestMatch*>(ctx);
  // For example, with pc 0x1050 and implementations 0x1000, 0x1040 and 0x1060 in that order, best
  // becomes 0x1000 and then 0x1040. 0x1060 is above pc and is ignored.
  if (imp >= match->best && imp <= match->pc) match->best = imp;
}

void call_match_callback(bool is_class_method, pmcrash_async_macho_string_t* class_name,
                         pmcrash_async_macho_string_t* method_name, pm_vm_address_t imp, void* ctx) {
  auto* match = static_cast<BestMatch*>(ctx);
  // The second pass forwards only the first method whose implementation equals best. It relies on
  // the two parses visiting methods in the same order.
  if (imp == match->best && match->callback != nullptr) {
    match->callback(is_class_method, class_name, method_name, imp, match->ctx);
    match->callback = nullptr;  // later methods at the same address are ignored
  }
}

}  // namespace

// Only the class cache's later first allocations see this flag. A block that already exists keeps
// working.
void pm_async_objc_set_cache_allocation_failure(bool fail) { g_fail_cache_allocation.store(fail); }

pmcrash_error_t BCpmcrash_async_objc_cache_init(BCpmcrash_async_objc_cache_t* cache) {
  // Zeroing leaves class_cache_size at 0 with no block, no mappings, no last image and
  // got_objc2_info false, which is the state every other function takes as empty.
  BCpmcrash_async_memset(cache, 0, sizeof *cache);
  return PMCRASH_ERR_NONE;
}

void BCpmcrash_async_objc_cache_free(BCpmcrash_async_objc_cache_t* cache) {
  free_mappings(cache);
  // The block is released with the same size it was allocated with: class_cache_size slots times
  // two arrays. The size is then reset so a later cache_set allocates again.
  if (cache->class_cache_size > 0) {
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(cache->class_cache_keys),
                       cache->class_cache_size * 2 * sizeof(pm_vm_address_t));
    cache->class_cache_size = 0;
    cache->class_cache_keys = cache->class_cache_values = nullptr;
  }
}

pmcrash_error_t pm_async_objc_parse(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                                    pmcrash_async_objc_found_method_cb callback, void* ctx) {
  // Every parser needs the cache, so a null cache fails at once with ACCESS, before any image data
  // is read.
  if (cache == nullptr) return PMCRASH_ERR_ACCESS;
  if (!cache->got_objc2_info) {
    // The legacy layout is tried first until an ObjC2 pass has succeeded on this cache. Any legacy
    // result other than NOTFOUND is returned, success included, so ObjC2 is not tried for images
    // that have a module list.
    pmcrash_error_t err = parse_obj1(image, callback, ctx);
    if (err != PMCRASH_ERR_NOTFOUND) return err;
  }
  return parse_objc2(image, cache, callback, ctx);
}

pmcrash_error_t BCpmcrash_async_objc_find_method(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                                                 pm_vm_address_t pc, pmcrash_async_objc_found_method_cb callback,
                                                 void* ctx) {
  // Runs two passes. The first only records the best implementation address at or below pc. The
  // second reports the method at that address to the caller. The second pass reuses the mappings
  // because the image pointer matches last_image.
  BestMatch match{pc, 0, callback, ctx};
  pmcrash_error_t err = pm_async_objc_parse(image, cache, best_match_callback, &match);
  if (err != PMCRASH_ERR_NONE) {
    if (err != PMCRASH_ERR_NOTFOUND) {
      PMCR_LOG("pm_async_objc_parse(%p, 0x%llx, %p, %p) failure %d", static_cast<void*>(image), (unsigned long long)pc,
               reinterpret_cast<void*>(callback), ctx, err);
    }
    return err;
  }
  // best starts at 0, so no method at or below pc gives NOTFOUND. An implementation at address 0
  // looks the same as finding none.
  if (match.best == 0) return PMCRASH_ERR_NOTFOUND;
  return pm_async_objc_parse(image, cache, call_match_callback, &match);
}
