#include "PMCrashReporter/Source/pmcrash_image_list.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Allocation failure while the list grows is fatal, as for any loader bookkeeping.
void* allocate_zeroed(size_t size, const char* where) {
  void* p = calloc(1, size);
  if (p == nullptr) {
    fprintf(stderr, "%s: assertion \"ptr != __null\" failed\n", where);
    abort();
  }
  return p;
}

void spin_lock(int* lock) {
  while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
  }
}
void spin_unlock(int* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

template <typename T>
bool cas_ptr(T** where, T* expected, T* desired) {
  return __atomic_compare_exchange_n(where, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

template <typename T>
T* load_ptr(T* const* where) {
  return __atomic_load_n(where, __ATOMIC_ACQUIRE);
}

template <typename T>
void store_ptr(T** where, T* value) {
  __atomic_store_n(where, value, __ATOMIC_RELEASE);
}

void nasync_append(PMCrashAsyncLinkedList* list, BCpmcrash_nasync_macho_t* value) {
  spin_lock(&list->lock);
  PMCrashAsyncListNode* node = list->free_list;
  if (node != nullptr) {
    list->free_list = node->next;
    if (list->free_list != nullptr) list->free_list->prev = nullptr;
  } else {
    node = static_cast<PMCrashAsyncListNode*>(allocate_zeroed(sizeof(PMCrashAsyncListNode), "operator new"));
  }
  store_ptr(&node->value, value);
  node->prev = nullptr;
  store_ptr(&node->next, static_cast<PMCrashAsyncListNode*>(nullptr));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // contents visible before the node is linked

  if (list->tail != nullptr) {
    if (!cas_ptr(&list->tail->next, static_cast<PMCrashAsyncListNode*>(nullptr), node)) {
      PMCR_LOG("Failed to append to image list despite holding lock");
    }
    node->prev = list->tail;
    list->tail = node;
  } else {
    list->tail = node;
    if (!cas_ptr(&list->head, static_cast<PMCrashAsyncListNode*>(nullptr), node)) {
      PMCR_LOG("An async image head was set with tail == NULL despite holding lock.");
    }
  }
  spin_unlock(&list->lock);
}

void nasync_remove_node(PMCrashAsyncLinkedList* list, PMCrashAsyncListNode* deleted) {
  spin_lock(&list->lock);
  PMCrashAsyncListNode* item = list->head;
  while (item != nullptr && item != deleted) item = item->next;
  if (item == nullptr) {
    spin_unlock(&list->lock);
    return;
  }
  PMCrashAsyncListNode* next = deleted->next;
  if (deleted == list->head) {
    if (!cas_ptr(&list->head, deleted, next)) PMCR_LOG("Failed to remove image list head despite holding lock");
  } else if (!cas_ptr(&deleted->prev->next, deleted, next)) {
    PMCR_LOG("Failed to remove image list item despite holding lock");
  }
  if (next != nullptr) next->prev = deleted->prev;
  if (deleted == list->tail) list->tail = deleted->prev;

  if (__atomic_load_n(&list->_refcount, __ATOMIC_SEQ_CST) >= 1) {
    // A reader may stand on the node: park it. Its `next` now leads into the free list.
    deleted->prev = nullptr;
    store_ptr(&deleted->next, list->free_list);
    if (list->free_list != nullptr) list->free_list->prev = deleted;
    list->free_list = deleted;
  } else {
    free(deleted);
  }
  spin_unlock(&list->lock);
}

}  // namespace

void BCpmcrash_nasync_image_list_init(BCpmcrash_nasync_image_list_t* image_list, task_t task) {
  image_list->list = static_cast<PMCrashAsyncLinkedList*>(allocate_zeroed(sizeof(PMCrashAsyncLinkedList), "operator new"));
  image_list->task = task;
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
}

void BCpmcrash_nasync_image_list_append(BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t header_address,
                                        const char* name) {
  auto* image = static_cast<BCpmcrash_nasync_macho_t*>(allocate_zeroed(sizeof(BCpmcrash_nasync_macho_t), "operator new"));
  pmcrash_error_t err = BCpmcrash_nasync_macho_init(image, image_list->task, name, header_address);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("Unexpected failure initializing Mach-O structure for %s: %d", name, err);
    free(image);
    return;
  }
  nasync_append(image_list->list, image);
}

void BCpmcrash_nasync_image_list_remove(BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t header_address) {
  PMCrashAsyncLinkedList* list = image_list->list;
  BCpmcrash_nasync_image_list_set_reading(image_list, true);
  for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next)) {
    BCpmcrash_nasync_macho_t* image = load_ptr(&node->value);
    if (image != nullptr && image->header_address == header_address) {
      nasync_remove_node(list, node);
      // Retire the record: released with the list, never under a reader.
      spin_lock(&list->lock);
      image->retired_next = list->retired;
      list->retired = image;
      spin_unlock(&list->lock);
      BCpmcrash_nasync_image_list_set_reading(image_list, false);
      return;
    }
  }
  PMCR_LOG("Can't find header addr=%llu in Mach-O image list.", (unsigned long long)header_address);
  BCpmcrash_nasync_image_list_set_reading(image_list, false);
}

void BCpmcrash_nasync_image_list_set_reading(BCpmcrash_nasync_image_list_t* image_list, bool enable) {
  __atomic_add_fetch(&image_list->list->_refcount, enable ? 1 : -1, __ATOMIC_SEQ_CST);
}

BCpmcrash_nasync_macho_t* BCpmcrash_nasync_image_list_next(BCpmcrash_nasync_image_list_t* image_list,
                                                           BCpmcrash_nasync_macho_t* current) {
  PMCrashAsyncLinkedList* list = image_list->list;
  if (__atomic_load_n(&list->_refcount, __ATOMIC_SEQ_CST) <= 0) {
    fprintf(stderr, "next: assertion \"_refcount > 0\" failed\n");
    abort();
  }
  PMCrashAsyncListNode* node;
  if (current == nullptr) {
    node = load_ptr(&list->head);
  } else {
    PMCrashAsyncListNode* at = load_ptr(&current->list_node);
    node = at != nullptr ? load_ptr(&at->next) : load_ptr(&list->head);
  }
  if (node == nullptr) return nullptr;
  BCpmcrash_nasync_macho_t* image = load_ptr(&node->value);
  if (image == nullptr) return nullptr;
  cas_ptr(&image->list_node, static_cast<PMCrashAsyncListNode*>(nullptr), node);
  return image;
}

BCpmcrash_nasync_macho_t* BCpmcrash_nasync_image_list_image_containing_address(
    BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t address) {
  BCpmcrash_nasync_macho_t* image = nullptr;
  while ((image = BCpmcrash_nasync_image_list_next(image_list, image)) != nullptr) {
    if (BCpmcrash_async_macho_contains_address(image, address)) return image;
  }
  return nullptr;
}

void BCpmcrash_nasync_image_list_free(BCpmcrash_nasync_image_list_t* image_list) {
  PMCrashAsyncLinkedList* list = image_list->list;
  for (PMCrashAsyncListNode* node = list->head; node != nullptr;) {
    PMCrashAsyncListNode* next = node->next;
    BCpmcrash_nasync_macho_free(node->value);
    free(node->value);
    free(node);
    node = next;
  }
  for (PMCrashAsyncListNode* node = list->free_list; node != nullptr;) {
    PMCrashAsyncListNode* next = node->next;
    free(node);
    node = next;
  }
  for (BCpmcrash_nasync_macho_t* image = list->retired; image != nullptr;) {
    BCpmcrash_nasync_macho_t* next = image->retired_next;
    BCpmcrash_nasync_macho_free(image);
    free(image);
    image = next;
  }
  free(list);
  image_list->list = nullptr;
  mach_port_mod_refs(mach_task_self(), image_list->task, MACH_PORT_RIGHT_SEND, -1);
}
