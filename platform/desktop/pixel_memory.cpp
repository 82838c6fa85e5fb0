#include "platform/desktop/pixel_memory.h"

#include <cairo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::detail {

namespace {

// Smaller pictures come from the allocator's own heap, which keeps its pages mapped anyway.
constexpr size_t kPooledFrom = size_t(256) << 10;
// What the pool keeps at most while nothing uses it: a few panels' worth.
constexpr size_t kKeptBuffers = 4;
constexpr size_t kKeptBytes = size_t(32) << 20;

struct Buffer {
  void* memory;
  size_t size;
};

class Pool {
 public:
  // A buffer of at least `size` bytes, taken from those kept when one fits without wasting more
  // than half of it.
  Buffer take(size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t best = kept_.size();
      for (size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].size >= size && kept_[i].size / 2 <= size &&
            (best == kept_.size() || kept_[i].size < kept_[best].size))
          best = i;
      if (best != kept_.size()) {
        const Buffer b = kept_[best];
        kept_.erase(kept_.begin() + long(best));
        keptBytes_ -= b.size;
        return b;
      }
    }
    return Buffer{std::malloc(size), size};
  }

  void give(Buffer b) {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(b);
    keptBytes_ += b.size;
    // The oldest go first.
    while (kept_.size() > kKeptBuffers || keptBytes_ > kKeptBytes) {
      std::free(kept_.front().memory);
      keptBytes_ -= kept_.front().size;
      kept_.erase(kept_.begin());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> kept_;
  size_t keptBytes_ = 0;
};

// Lives as long as the process: surfaces may be destroyed by static destructors.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

struct PooledPixels {
  Buffer buffer;
};

cairo_user_data_key_t pooledKey;

}  // namespace

cairo_surface_t* createClearSurface(int width, int height) {
  const int stride = width > 0 ? cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width) : -1;
  const size_t size = stride > 0 && height > 0 ? size_t(stride) * size_t(height) : 0;
  // Pictures larger than the pool keeps, and sizes Cairo refuses, are Cairo's own business.
  if (size < kPooledFrom || size > kKeptBytes) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  const Buffer buffer = pool().take(size);
  if (!buffer.memory) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);  // says why
  std::memset(buffer.memory, 0, size);
  cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(buffer.memory),
                                                           CAIRO_FORMAT_ARGB32, width, height, stride);
  auto* owned = new PooledPixels{buffer};
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_surface_set_user_data(s, &pooledKey, owned, [](void* p) {
                                                           auto* pixels = static_cast<PooledPixels*>(p);
                                                           pool().give(pixels->buffer);
                                                           delete pixels;
                                                         }) != CAIRO_STATUS_SUCCESS) {
    pool().give(buffer);
    delete owned;
  }
  return s;
}

}  // namespace platform::detail
