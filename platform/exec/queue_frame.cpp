/*
 * Keeps a per-thread chain of frames linked through the frames themselves, so frames must end in
 * the reverse order they were made, as scoped objects do.
 */
#include "platform/exec/queue.h"

namespace platform::detail {

namespace {
thread_local QueueFrame* innermostFrame = nullptr;
}

QueueFrame::QueueFrame(const void* k) : key(k), outer(innermostFrame) { innermostFrame = this; }

QueueFrame::~QueueFrame() { innermostFrame = outer; }

bool QueueFrame::contains(const void* k) {
  // Walks outward from the innermost frame, so nested tasks of other queues still find an outer
  // queue.
  for (const QueueFrame* frame = innermostFrame; frame; frame = frame->outer)
    if (frame->key == k) return true;
  return false;
}

const void* QueueFrame::innermost() { return innermostFrame ? innermostFrame->key : nullptr; }

}  // namespace platform::detail
