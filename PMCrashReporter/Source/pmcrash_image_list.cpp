/*
 * Keeps the engine's list of loaded images. Writers change it under a spin lock, and crash-time
 * readers walk it with no lock. An append takes a parked node, or a fresh zeroed one, and links it
 * at the tail by compare-and-swap. A removal unlinks the node, then parks it while any reader is
 * counted and frees it otherwise. The removed image record goes onto a retired chain that only the
 * free call releases. A list that follows the loader gets its room once at ordinary time. At crash
 * time update_from_loader marks listed images and chains in missing ones, and update_end undoes
 * both.
 */
#include "PMCrashReporter/Source/pmcrash_image_list.h"

#include <cstdlib>
#include <string>

#include "PMCrashReporter/Source/pmcrash_async.h"
#include "platform/app/system_log.h"
#include "platform/crash/pm_dyld.h"

// Images a crash can add from the loader's list beyond those the tracker listed; names are cut to
// the loader walk's length.
constexpr size_t kCrashTimeImages = 256;

// Fixed room filled at crash time with no allocation. Slot i holds one image record, the chain
// node that points at it and that image's copied name. Slots 0..count-1 are in use, and count
// never passes kCrashTimeImages.
struct PMCrashAsyncCrashTimeImages {
  BCpmcrash_nasync_macho_t images[kCrashTimeImages];
  PMCrashAsyncListNode nodes[kCrashTimeImages];
  // The image reader is initialised with this copy, not with the loader walk's own name buffer.
  char names[kCrashTimeImages][sizeof(pm_dyld_loaded::name)];
  size_t count;
  bool in_use;  // an update is in place
};

namespace {

// Allocation failure while the list grows is fatal, as for any loader bookkeeping.
void* allocate_zeroed(size_t size, const char* where) {
  // calloc zeroes the block, so a fresh node or list starts with null links, a zero reader count
  // and no crash-time room.
  void* p = calloc(1, size);
  if (p == nullptr) {
    // Logs and aborts, so callers never receive null.
    platform::systemLog(platform::SystemLogPriority::Critical, "PMCrashReporter",
                        std::string(where) + ": assertion \"ptr != __null\" failed");
    abort();
  }
  return p;
}

// Test-and-test-and-set. The exchange tries to take the lock. On failure the inner loop spins on a
// relaxed read with a pause until the holder stores 0, and only then retries the exchange. The
// acquire ordering pairs with the release store in spin_unlock.
void spin_lock(int* lock) {
  while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
    while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0) __builtin_ia32_pause();
  }
}
void spin_unlock(int* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

template <typename T>
bool cas_ptr(T** where, T* expected, T* desired) {
  // `expected` is a by-value copy, so the caller's value is not changed on failure. The strong
  // exchange returns true only if `*where` still held `expected`.
  return __atomic_compare_exchange_n(where, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

template <typename T>
T* load_ptr(T* const* where) {
  // Acquire load paired with store_ptr's release store: a reader that sees a pointer also sees
  // every write made before it was stored.
  return __atomic_load_n(where, __ATOMIC_ACQUIRE);
}

template <typename T>
void store_ptr(T** where, T* value) {
  __atomic_store_n(where, value, __ATOMIC_RELEASE);
}

// Takes the head of the free list if there is one, otherwise allocates a zeroed node, then links
// it at the tail. The whole step runs under the lock, so the compare-and-swaps below are expected
// always to succeed. They only log if one does not.
void nasync_append(PMCrashAsyncLinkedList* list, BCpmcrash_nasync_macho_t* value) {
  spin_lock(&list->lock);
  PMCrashAsyncListNode* node = list->free_list;
  if (node != nullptr) {
    list->free_list = node->next;
    // The new free-list head loses its back link to the node being reused.
    if (list->free_list != nullptr) list->free_list->prev = nullptr;
  } else {
    node = static_cast<PMCrashAsyncListNode*>(allocate_zeroed(sizeof(PMCrashAsyncListNode), "operator new"));
  }
  // The value and a null `next` are stored before the fence, so a reader that reaches the node
  // never finds a stale successor.
  store_ptr(&node->value, value);
  node->prev = nullptr;
  store_ptr(&node->next, static_cast<PMCrashAsyncListNode*>(nullptr));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // contents visible before the node is linked

  // `prev` and `tail` are read only by writers, so plain stores suffice. Readers see the new node
  // through `tail->next` or `head`.
  if (list->tail != nullptr) {
    if (!cas_ptr(&list->tail->next, static_cast<PMCrashAsyncListNode*>(nullptr), node)) {
      PMCR_LOG("Failed to append to image list despite holding lock");
    }
    node->prev = list->tail;
    list->tail = node;
  } else {
    // Empty list: the node becomes both tail and head, and head is published from null.
    list->tail = node;
    if (!cas_ptr(&list->head, static_cast<PMCrashAsyncListNode*>(nullptr), node)) {
      PMCR_LOG("An async image head was set with tail == NULL despite holding lock.");
    }
  }
  spin_unlock(&list->lock);
}

// Searches from head first, so a node that is no longer linked is ignored and the call returns
// after unlocking. The image record the node points at is left to the caller.
void nasync_remove_node(PMCrashAsyncLinkedList* list, PMCrashAsyncListNode* deleted) {
  spin_lock(&list->lock);
  PMCrashAsyncListNode* item = list->head;
  while (item != nullptr && item != deleted) item = item->next;
  if (item == nullptr) {
    spin_unlock(&list->lock);
    return;
  }
  PMCrashAsyncListNode* next = deleted->next;
  // The head node is unlinked by moving head, and any other node by changing its predecessor's
  // `next`.
  if (deleted == list->head) {
    if (!cas_ptr(&list->head, deleted, next)) PMCR_LOG("Failed to remove image list head despite holding lock");
  } else if (!cas_ptr(&deleted->prev->next, deleted, next)) {
    PMCR_LOG("Failed to remove image list item despite holding lock");
  }
  // Keeps the writer-only `prev` and `tail` links consistent with the new chain.
  if (next != nullptr) next->prev = deleted->prev;
  if (deleted == list->tail) list->tail = deleted->prev;

  // A reader count of 1 or more means a lock-free walker may still stand on this node, so it
  // cannot be freed yet.
  if (__atomic_load_n(&list->_refcount, __ATOMIC_SEQ_CST) >= 1) {
    // A reader may stand on the node: park it. Its `next` now leads into the free list.
    deleted->prev = nullptr;
    // Pushed onto the head of the free list, so the next append reuses it first.
    store_ptr(&deleted->next, list->free_list);
    if (list->free_list != nullptr) list->free_list->prev = deleted;
    list->free_list = deleted;
  } else {
    // No reader is counted, so the node memory is released at once.
    free(deleted);
  }
  spin_unlock(&list->lock);
}

}  // namespace

// The list starts zeroed: empty, no readers, no crash-time room. One send right on `task` is added
// here and dropped in BCpmcrash_nasync_image_list_free.
void BCpmcrash_nasync_image_list_init(BCpmcrash_nasync_image_list_t* image_list, task_t task) {
  image_list->list =
      static_cast<PMCrashAsyncLinkedList*>(allocate_zeroed(sizeof(PMCrashAsyncLinkedList), "operator new"));
  image_list->task = task;
  mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
}

// Parses the image before taking any lock. If parsing fails, the record is freed and nothing is
// appended.
void BCpmcrash_nasync_image_list_append(BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t header_address,
                                        const char* name) {
  auto* image =
      static_cast<BCpmcrash_nasync_macho_t*>(allocate_zeroed(sizeof(BCpmcrash_nasync_macho_t), "operator new"));
  pmcrash_error_t err = BCpmcrash_nasync_macho_init(image, image_list->task, name, header_address);
  if (err != PMCRASH_ERR_NONE) {
    PMCR_LOG("Unexpected failure initializing Mach-O structure for %s: %d", name, err);
    free(image);
    return;
  }
  nasync_append(image_list->list, image);
}

// Removes only the first image whose header address matches. This call counts itself as a reader
// for its walk, so the reader count is at least 1 inside nasync_remove_node. The unlinked node is
// therefore always parked there, never freed.
void BCpmcrash_nasync_image_list_remove(BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t header_address) {
  PMCrashAsyncLinkedList* list = image_list->list;
  BCpmcrash_nasync_image_list_set_reading(image_list, true);
  for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next)) {
    BCpmcrash_nasync_macho_t* image = load_ptr(&node->value);
    if (image != nullptr && image->header_address == header_address) {
      nasync_remove_node(list, node);
      // Retire the record: released with the list, never under a reader.
      spin_lock(&list->lock);
      // The record joins the retired chain, a singly linked list through `retired_next`, instead
      // of being freed while a crash-time walker might still use it.
      image->retired_next = list->retired;
      list->retired = image;
      spin_unlock(&list->lock);
      BCpmcrash_nasync_image_list_set_reading(image_list, false);
      return;
    }
  }
  // No record matched: the call only logs, and the reader count is still released on the next
  // line.
  PMCR_LOG("Can't find header addr=%llu in Mach-O image list.", (unsigned long long)header_address);
  BCpmcrash_nasync_image_list_set_reading(image_list, false);
}

// Every true call must be matched by a false one. Calls nest, since they simply add 1 or subtract
// 1.
void BCpmcrash_nasync_image_list_set_reading(BCpmcrash_nasync_image_list_t* image_list, bool enable) {
  __atomic_add_fetch(&image_list->list->_refcount, enable ? 1 : -1, __ATOMIC_SEQ_CST);
}

// Returns the image after `current`, or the first image for null, skipping records flagged
// absent_at_crash. After the main chain's tail it continues into the crash-time chain. Example:
// list A,B with B absent, crash-time C. next(null) gives A. next(A) steps to B, skips it, finds no
// successor for a non-crash-time record and continues at crash_time_head, returning C. The caller
// must hold a reader count, or the process aborts.
BCpmcrash_nasync_macho_t* BCpmcrash_nasync_image_list_next(BCpmcrash_nasync_image_list_t* image_list,
                                                           BCpmcrash_nasync_macho_t* current) {
  PMCrashAsyncLinkedList* list = image_list->list;
  if (__atomic_load_n(&list->_refcount, __ATOMIC_SEQ_CST) <= 0) {
    PMCR_LOG("assertion \"_refcount > 0\" failed");  // the crash writer walks the list: no allocation here
    abort();
  }
  PMCrashAsyncListNode* node;
  if (current == nullptr) {
    node = load_ptr(&list->head);
  } else {
    PMCrashAsyncListNode* at = load_ptr(&current->list_node);
    // A record with no node recorded restarts from the head.
    node = at != nullptr ? load_ptr(&at->next) : load_ptr(&list->head);
    // Past the tail come the images a crash added from the loader's list (their own chain).
    if (node == nullptr && at != nullptr && !current->crash_time) node = load_ptr(&list->crash_time_head);
  }
  // Empty main chain: the walk starts directly on the crash-time chain.
  if (current == nullptr && node == nullptr) node = load_ptr(&list->crash_time_head);
  while (node != nullptr) {
    BCpmcrash_nasync_macho_t* image = load_ptr(&node->value);
    // A node with no value ends the whole walk.
    if (image == nullptr) return nullptr;
    // Records this node on the image only the first time. Later calls leave an existing node in
    // place, and the stored node is what the next call steps from.
    cas_ptr(&image->list_node, static_cast<PMCrashAsyncListNode*>(nullptr), node);
    if (!__atomic_load_n(&image->absent_at_crash, __ATOMIC_ACQUIRE)) return image;
    PMCrashAsyncListNode* following = load_ptr(&node->next);
    if (following == nullptr && !image->crash_time) following = load_ptr(&list->crash_time_head);
    node = following;
  }
  return nullptr;
}

// Linear search in walk order, returning the first image that contains the address. The caller
// must hold a reader count, as BCpmcrash_nasync_image_list_next requires.
BCpmcrash_nasync_macho_t* BCpmcrash_nasync_image_list_image_containing_address(
    BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t address) {
  BCpmcrash_nasync_macho_t* image = nullptr;
  while ((image = BCpmcrash_nasync_image_list_next(image_list, image)) != nullptr) {
    if (BCpmcrash_async_macho_contains_address(image, address)) return image;
  }
  return nullptr;
}

// Takes no lock and checks no reader count, so it runs only once no writer or reader uses the
// list. Any crash-time update is undone first, so the room's records give back their load commands
// and task rights before the room itself is freed. Crash-time records live inside the room and are
// not freed one by one.
void BCpmcrash_nasync_image_list_free(BCpmcrash_nasync_image_list_t* image_list) {
  PMCrashAsyncLinkedList* list = image_list->list;
  BCpmcrash_nasync_image_list_update_end(image_list);
  free(list->crash_time);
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
  // Drops the send right added in init.
  mach_port_mod_refs(mach_task_self(), image_list->task, MACH_PORT_RIGHT_SEND, -1);
}

// --- following the loader at crash time --------------------------------------------------------

void BCpmcrash_nasync_image_list_follow_loader(BCpmcrash_nasync_image_list_t* image_list) {
  // Calling it again keeps the first room. The zeroed room is published with count 0 and in_use
  // false.
  PMCrashAsyncLinkedList* list = image_list->list;
  if (list->crash_time != nullptr) return;
  auto* room =
      static_cast<PMCrashAsyncCrashTimeImages*>(allocate_zeroed(sizeof(PMCrashAsyncCrashTimeImages), "operator new"));
  __atomic_store_n(&list->crash_time, room, __ATOMIC_RELEASE);
}

namespace {

// Shared state passed through the loader walk to visit_loaded across both passes.
struct LoaderUpdate {
  BCpmcrash_nasync_image_list_t* image_list;
  PMCrashAsyncCrashTimeImages* room;
  // Starts null, so the first image added becomes crash_time_head.
  PMCrashAsyncListNode* last;  // the last node of the crash-time chain
  bool marking;                // first pass: mark the listed images the loader still has
  // Number of images linked into the crash-time chain during the second pass.
  size_t added;
};

// Whether a listed image is the loader's object: the same header, and the same name unless the
// loader names it "" (the program itself).
bool same_object(const BCpmcrash_nasync_macho_t* image, const pm_dyld_loaded* object) {
  // The header addresses must match. An empty loader name matches a listed image of any name, or
  // of none.
  if (image->header_address != object->header_address) return false;
  return object->name[0] == '\0' || (image->name != nullptr && BCpmcrash_async_strcmp(image->name, object->name) == 0);
}

// Linear lock-free search of the main chain only, returning the first match.
BCpmcrash_nasync_macho_t* listed(PMCrashAsyncLinkedList* list, const pm_dyld_loaded* object) {
  for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next)) {
    BCpmcrash_nasync_macho_t* image = load_ptr(&node->value);
    if (image != nullptr && same_object(image, object)) return image;
  }
  return nullptr;
}

// Called for each image the loader reports. In the marking pass it clears the absent flag of a
// listed image. In the second pass it skips listed images and adds unlisted ones into the room. It
// returns false only when the room is full.
bool visit_loaded(const pm_dyld_loaded* object, void* context) {
  auto* update = static_cast<LoaderUpdate*>(context);
  PMCrashAsyncLinkedList* list = update->image_list->list;
  if (BCpmcrash_nasync_macho_t* image = listed(list, object)) {
    if (update->marking) __atomic_store_n(&image->absent_at_crash, false, __ATOMIC_RELEASE);
    return true;
  }
  if (update->marking) return true;
  PMCrashAsyncCrashTimeImages* room = update->room;
  // With 256 slots, an unlisted image that arrives when count is 256 is logged and refused.
  if (room->count == kCrashTimeImages) {
    PMCR_LOG("No room left for image %s found at crash time", object->name);
    return false;
  }
  const size_t slot = room->count;
  // Copies the whole name buffer, which is sized to the loader entry's name array.
  BCpmcrash_async_memcpy(room->names[slot], object->name, sizeof room->names[slot]);
  BCpmcrash_nasync_macho_t* image = &room->images[slot];
  // A record that cannot be read leaves count unchanged, so its slot is reused by the next image,
  // and the walk goes on.
  if (BCpmcrash_async_macho_init_at_crash(image, update->image_list->task, room->names[slot], object->header_address) !=
      PMCRASH_ERR_NONE) {
    PMCR_LOG("Could not read image %s found at crash time", room->names[slot]);
    return true;
  }
  PMCrashAsyncListNode* node = &room->nodes[slot];
  // Node and back link are filled before the fence and the publishing store below.
  node->value = image;
  node->prev = update->last;
  node->next = nullptr;
  image->list_node = node;
  room->count++;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the record is whole before a reader can reach it
  // Readers reach the new node either through crash_time_head or through the previous crash-time
  // node's `next`.
  if (update->last == nullptr)
    store_ptr(&list->crash_time_head, node);
  else
    store_ptr(&update->last->next, node);
  update->last = node;
  update->added++;
  return true;
}

}  // namespace

// Runs only on a list with a room whose in_use flag this call moves from false to true. The flag
// stays true until update_end, so a second update without update_end returns false. Both counts
// are zeroed first, so they read 0 on a false return.
bool BCpmcrash_nasync_image_list_update_from_loader(BCpmcrash_nasync_image_list_t* image_list, size_t* added,
                                                    size_t* passed_over) {
  *added = 0;
  *passed_over = 0;
  PMCrashAsyncLinkedList* list = image_list->list;
  PMCrashAsyncCrashTimeImages* room = __atomic_load_n(&list->crash_time, __ATOMIC_ACQUIRE);
  bool expected = false;
  if (room == nullptr ||
      !__atomic_compare_exchange_n(&room->in_use, &expected, true, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return false;
  BCpmcrash_nasync_image_list_set_reading(image_list, true);

  // First pass: every listed image counts as gone until the loader's list names it. Only a whole
  // list read while the loader called it stable may pass images over; the program (the first
  // image) never is.
  LoaderUpdate update = {image_list, room, nullptr, true, 0};
  // Example: list [program, libA, libB] gets flags false, true, true. If the loader then reports
  // program and libA, libB stays flagged and passed_over becomes 1.
  for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next))
    if (BCpmcrash_nasync_macho_t* image = load_ptr(&node->value))
      __atomic_store_n(&image->absent_at_crash, node != load_ptr(&list->head), __ATOMIC_RELEASE);
  bool consistent = false, complete = false;
  const bool read = pm_dyld_crash_walk(visit_loaded, &update, &consistent, &complete);
  // Unless the walk was readable, consistent and complete, every flag is cleared again and
  // passed_over ends at 0.
  if (!read || !consistent || !complete) {
    PMCR_LOG("The loader's image list is %s; no listed image is passed over",
             !read ? "unreadable" : (!consistent ? "changing" : "cut short"));
    for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next))
      if (BCpmcrash_nasync_macho_t* image = load_ptr(&node->value))
        __atomic_store_n(&image->absent_at_crash, false, __ATOMIC_RELEASE);
  }
  for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next))
    if (BCpmcrash_nasync_macho_t* image = load_ptr(&node->value))
      *passed_over += __atomic_load_n(&image->absent_at_crash, __ATOMIC_ACQUIRE) ? 1 : 0;

  // Second pass: what the loader has beyond the list. Entries of a list that is changing are
  // still taken when their header reads as an image.
  if (read) {
    update.marking = false;
    pm_dyld_crash_walk(visit_loaded, &update, &consistent, &complete);
  }
  *added = update.added;
  BCpmcrash_nasync_image_list_set_reading(image_list, false);
  return true;
}

// Does nothing unless an update is in place. crash_time_head is cleared first, so new walks stop
// reaching the room before its records are released. in_use drops last, so a later update can run
// again.
void BCpmcrash_nasync_image_list_update_end(BCpmcrash_nasync_image_list_t* image_list) {
  PMCrashAsyncLinkedList* list = image_list->list;
  PMCrashAsyncCrashTimeImages* room = __atomic_load_n(&list->crash_time, __ATOMIC_ACQUIRE);
  if (room == nullptr || !__atomic_load_n(&room->in_use, __ATOMIC_ACQUIRE)) return;
  store_ptr(&list->crash_time_head, static_cast<PMCrashAsyncListNode*>(nullptr));
  for (PMCrashAsyncListNode* node = load_ptr(&list->head); node != nullptr; node = load_ptr(&node->next))
    if (BCpmcrash_nasync_macho_t* image = load_ptr(&node->value))
      __atomic_store_n(&image->absent_at_crash, false, __ATOMIC_RELEASE);
  // Each crash-time record gives back its load commands and the send right taken on its task.
  for (size_t i = 0; i < room->count; i++) {
    BCpmcrash_async_mobject_free(&room->images[i].load_commands);
    mach_port_mod_refs(mach_task_self(), room->images[i].task, MACH_PORT_RIGHT_SEND, -1);
  }
  room->count = 0;
  __atomic_store_n(&room->in_use, false, __ATOMIC_RELEASE);
}
