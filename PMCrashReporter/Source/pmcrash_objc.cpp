#include "PMCrashReporter/Source/pmcrash_objc.h"

pmcrash_error_t BCpmcrash_async_objc_cache_init(BCpmcrash_async_objc_cache_t* cache) {
  BCpmcrash_async_memset(cache, 0, sizeof *cache);
  return PMCRASH_ERR_NONE;
}
void BCpmcrash_async_objc_cache_free(BCpmcrash_async_objc_cache_t*) {}
pmcrash_error_t BCpmcrash_async_objc_find_method(BCpmcrash_nasync_macho_t*, BCpmcrash_async_objc_cache_t*,
                                                 pm_vm_address_t, pmcrash_async_objc_found_method_cb, void*) {
  return PMCRASH_ERR_NOTFOUND;
}
