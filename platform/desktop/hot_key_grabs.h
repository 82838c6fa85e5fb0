#pragma once
// What a backend does for hot keys (see hot_keys.h, whose HotKeyCenter is the facet callers use):
// the first registration of a combination grabs it, the last release lets it go.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

class HotKeyGrabs {
 public:
  // Returns 0 (noErr) or eventHotKeyExistsErr when another program holds the combination.
  virtual int32_t grabHotKey(uint32_t keyCode, uint32_t modifiers) = 0;
  virtual void releaseHotKey(uint32_t keyCode, uint32_t modifiers) = 0;
  // Why the combination cannot be grabbed (another program holds it, the keyboard has no such
  // key), in words for the user; none when it can be, or when this process holds it already.
  virtual std::optional<std::string> hotKeyRefusal(uint32_t keyCode, uint32_t modifiers) = 0;

 protected:
  ~HotKeyGrabs() = default;
};

}  // namespace platform
