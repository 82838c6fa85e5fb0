/*
 * Watches a folder with inotify and runs a callback after each batch of events, through a State
 * shared by the watch and its run-loop callback. rearm() puts a single watch on the folder, or on
 * its nearest existing ancestor while the folder is missing. The callback holds only a weak
 * reference to the State. It drains the descriptor, keeps events of the current watch alone, and
 * re-arms when the watched folder goes or when something appears in a watched ancestor.
 */
#include "platform/app/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/app/unique_fd.h"
#include "platform/exec/executor.h"

namespace fs = std::filesystem;

namespace platform {

struct FolderWatch::State {
  fs::path folder;
  std::function<void()> onChange;
  UniqueFd fd;
  int wd = -1;
  bool watchingFolderItself = false;
  FdSource source;

  void rearm() {
    if (wd >= 0) inotify_rm_watch(fd.get(), wd);
    wd = -1;
    fs::path target = folder;
    std::error_code ec;
    // Walks up until a directory is found: for "/a/b/c" where only "/a" exists, the target goes
    // "/a/b/c", "/a/b", "/a". At the root, which is its own parent, the loop stops.
    while (!target.empty() && !fs::is_directory(target, ec)) {
      if (target == target.parent_path()) break;
      target = target.parent_path();
    }
    // When false, a new entry in the ancestor may be the folder or a step towards it, so creations
    // there trigger a re-arm.
    watchingFolderItself = target == folder;
    const uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    wd = inotify_add_watch(fd.get(), target.c_str(), mask);
  }
};

FolderWatch::FolderWatch(fs::path folder, std::function<void()> onChange) : state_(std::make_shared<State>()) {
  state_->folder = folder.lexically_normal();
  state_->onChange = std::move(onChange);
  state_->fd.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state_->fd) return;
  state_->rearm();
  std::weak_ptr<State> weak = state_;
  // A weak capture lets a callback that arrives after the watch is destroyed do nothing.
  state_->source = Executor::shared().addFdSource(state_->fd.get(), POLLIN, [weak](short) {
    auto s = weak.lock();
    if (!s) return;
    alignas(inotify_event) char buffer[4096];
    bool any = false, rearm = false;
    ssize_t n;
    // The descriptor is non-blocking, so reading continues until read fails, with no more events
    // queued, and the whole backlog becomes one batch.
    while ((n = ::read(s->fd.get(), buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // A removed watch reports IN_IGNORED, our own removals included: only events of the
        // current watch count, or re-arming would feed itself.
        if (event->wd == s->wd && !(event->mask & IN_IGNORED)) {
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) rearm = true;
          if (!s->watchingFolderItself && (event->mask & (IN_CREATE | IN_MOVED_TO))) rearm = true;
          any = true;
        }
        // Each record is the fixed header followed by len bytes of name.
        p += sizeof(inotify_event) + event->len;
      }
    }
    // Re-arming happens once per batch, however many events asked for it, and before the callback
    // runs.
    if (rearm) s->rearm();
    if (any && s->onChange) s->onChange();
  });
}

FolderWatch::~FolderWatch() {
  // The source is removed before the descriptor is closed, so the run loop never polls a closed or
  // reused number.
  state_->source.remove();
  state_->fd.reset();
}

bool FolderWatch::isWatching() const { return state_->fd && state_->wd >= 0; }

}  // namespace platform
