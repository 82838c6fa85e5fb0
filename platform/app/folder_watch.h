#pragma once
// Watching one folder for entries made, changed, moved or removed (inotify), with the callback
// on the main run loop. The folder need not exist yet: its nearest existing ancestor is watched
// until it appears. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>

namespace platform {

class FolderWatch {
 public:
  // The callback runs once per batch of changes read.
  FolderWatch(std::filesystem::path folder, std::function<void()> onChange);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool isWatching() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
