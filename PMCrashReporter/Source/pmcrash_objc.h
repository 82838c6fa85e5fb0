// Objective-C metadata reader: names the method whose implementation starts closest below a
// program counter, from an image's class and category lists, without heap allocation.
#pragma once

#include "PMCrashReporter/Source/pmcrash_macho.h"

typedef struct BCpmcrash_async_objc_cache {
  bool got_objc2_info;
  BCpmcrash_nasync_macho_t* last_image;
  bool objc_const_mapped;
  bool classlist_mapped;
  bool catlist_mapped;
  bool objc_data_mapped;
  pmcrash_async_mobject_t objc_const;
  pmcrash_async_mobject_t classlist;
  pmcrash_async_mobject_t catlist;
  pmcrash_async_mobject_t objc_data;
  size_t class_cache_size;  // slots; 0 until the block is allocated
  pm_vm_address_t* class_cache_keys;
  pm_vm_address_t* class_cache_values;
} BCpmcrash_async_objc_cache_t;

// is_class_method, class name, method name, implementation address, context. The strings are
// valid only during the call.
typedef void (*pmcrash_async_objc_found_method_cb)(bool is_class_method, pmcrash_async_macho_string_t* class_name,
                                                   pmcrash_async_macho_string_t* method_name, pm_vm_address_t imp,
                                                   void* ctx);

pmcrash_error_t BCpmcrash_async_objc_cache_init(BCpmcrash_async_objc_cache_t* cache);
void BCpmcrash_async_objc_cache_free(BCpmcrash_async_objc_cache_t* cache);

pmcrash_error_t BCpmcrash_async_objc_find_method(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                                                 pm_vm_address_t pc, pmcrash_async_objc_found_method_cb callback,
                                                 void* ctx);
pmcrash_error_t pm_async_objc_parse(BCpmcrash_nasync_macho_t* image, BCpmcrash_async_objc_cache_t* cache,
                                    pmcrash_async_objc_found_method_cb callback, void* ctx);

// Tests: makes the next class-cache allocations fail (to show parsing goes on without it).
void pm_async_objc_set_cache_allocation_failure(bool fail);
