/*
 * Hands free heap pages back to the system through glibc's malloc_trim.
 */
#include "platform/app/free_memory.h"

#include <malloc.h>

namespace platform {

void returnFreeMemoryToSystem() { ::malloc_trim(0); }

}  // namespace platform
