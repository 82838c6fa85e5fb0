// The engine's own list of loaded images, each parsed into an image reader. Writers (the image
// tracker's add and remove callbacks) serialise on a spin lock and publish every link with an
// atomic compare-and-swap; crash-time readers take no lock, announce themselves with a reader
// count and follow `next` links. Nodes unlinked while a reader is announced are parked on a free
// list and reused by later appends, never freed under a reader.
#pragma once

#include "PMCrashReporter/Source/pmcrash_macho.h"

typedef struct PMCrashAsyncListNode {
  BCpmcrash_nasync_macho_t* value;    // owned by the list
  struct PMCrashAsyncListNode* prev;  // writers only
  struct PMCrashAsyncListNode* next;  // readers follow only this
} PMCrashAsyncListNode;

struct PMCrashAsyncCrashTimeImages;  // pmcrash_image_list.cpp

typedef struct PMCrashAsyncLinkedList {
  int lock;  // spin lock, writers only
  PMCrashAsyncListNode* head;
  PMCrashAsyncListNode* tail;
  int32_t _refcount;  // announced readers
  PMCrashAsyncListNode* free_list;
  BCpmcrash_nasync_macho_t* retired;  // removed images, released when the list is freed
  // Room, made in advance, for the images a crash finds in the loader's list but not in this one
  // (null unless the list follows the loader); and the first of them, walked after the tail.
  struct PMCrashAsyncCrashTimeImages* crash_time;
  PMCrashAsyncListNode* crash_time_head;
} PMCrashAsyncLinkedList;

typedef struct BCpmcrash_nasync_image_list {
  task_t task;
  PMCrashAsyncLinkedList* list;
} BCpmcrash_nasync_image_list_t;

void BCpmcrash_nasync_image_list_init(BCpmcrash_nasync_image_list_t* image_list, task_t task);
void BCpmcrash_nasync_image_list_append(BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t header_address,
                                        const char* name);
void BCpmcrash_nasync_image_list_remove(BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t header_address);
void BCpmcrash_nasync_image_list_set_reading(BCpmcrash_nasync_image_list_t* image_list, bool enable);
BCpmcrash_nasync_macho_t* BCpmcrash_nasync_image_list_next(BCpmcrash_nasync_image_list_t* image_list,
                                                           BCpmcrash_nasync_macho_t* current);
BCpmcrash_nasync_macho_t* BCpmcrash_nasync_image_list_image_containing_address(
    BCpmcrash_nasync_image_list_t* image_list, pm_vm_address_t address);
void BCpmcrash_nasync_image_list_free(BCpmcrash_nasync_image_list_t* image_list);

// The list of the process's own images, fed by the loader tracker at ordinary times, misses what
// was opened or closed since its last refresh. A list marked here (at ordinary time: it allocates
// the room) is brought up to date at crash time from the loader's own list, without allocating:
// images the loader no longer has are passed over by the walk, and the ones it has beyond the list
// are read into the room made here and walked after the list's tail.
void BCpmcrash_nasync_image_list_follow_loader(BCpmcrash_nasync_image_list_t* image_list);
// Crash time, once the other threads are stopped: brings a following list up to date and tells
// how many images were added and passed over. False (nothing done) for another list, or while
// another writer's update is in place (a live report beside a crash).
bool BCpmcrash_nasync_image_list_update_from_loader(BCpmcrash_nasync_image_list_t* image_list, size_t* added,
                                                    size_t* passed_over);
// Undoes an update that was made, so the tracker's next refresh finds the list as it left it.
void BCpmcrash_nasync_image_list_update_end(BCpmcrash_nasync_image_list_t* image_list);
