#include "platform/app/unique_fd.h"
#include "platform/desktop/x11/x11_shm.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace platform::x11 {

namespace {

constexpr size_t kGrain = size_t(1) << 20;  // segments grow in whole MiB, so a slightly larger panel fits

bool turnedOff() {
  const char* value = std::getenv("KESTRIX_X11_NO_SHM");
  return value && *value && std::string_view(value) != "0";
}

// A descriptor crosses only a local socket; over TCP the server could never map the segment.
bool localConnection(xcb_connection_t* c) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return address.ss_family == AF_UNIX;
}

}  // namespace

SharedPixels::~SharedPixels() { release(); }

void SharedPixels::ask() {
  if (state_ != State::Unknown || asked_.sequence) return;
  if (turnedOff() || !localConnection(connection_)) {
    state_ = State::Unusable;
    return;
  }
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_shm_id);
  if (!extension || !extension->present) {
    state_ = State::Unusable;
    return;
  }
  asked_ = xcb_shm_query_version(connection_);
}

bool SharedPixels::usable() {
  if (state_ == State::Unknown) {
    ask();
    if (state_ == State::Unknown) {
      auto* version = xcb_shm_query_version_reply(connection_, asked_, nullptr);
      // Segments handed over as descriptors came with version 1.2.
      const bool fds =
          version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
      std::free(version);
      state_ = fds ? State::Usable : State::Unusable;
    }
  }
  return state_ == State::Usable;
}

void SharedPixels::prepare(size_t bytes) {
  if (bytes > 0 && usable() && reserve(bytes)) std::memset(memory_, 0, size_);
}

bool SharedPixels::reserve(size_t bytes) {
  if (bytes <= size_) return true;
  release();
  const size_t size = (bytes + kGrain - 1) / kGrain * kGrain;
  UniqueFd fd(::memfd_create("kestrix-x11-pixels", MFD_CLOEXEC));
  if (!fd) {
    state_ = State::Unusable;
    return false;
  }
  void* memory = ::ftruncate(fd.get(), off_t(size)) == 0
                     ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.get(), 0)
                     : MAP_FAILED;
  if (memory == MAP_FAILED) {
    state_ = State::Unusable;
    return false;
  }
  // xcb closes the descriptor once it is sent; the mapping keeps the memory.
  const xcb_shm_seg_t segment = xcb_generate_id(connection_);
  if (xcb_generic_error_t* error =
          xcb_request_check(connection_, xcb_shm_attach_fd_checked(connection_, segment, fd.release(), 0))) {
    std::free(error);
    ::munmap(memory, size);
    state_ = State::Unusable;
    return false;
  }
  segment_ = segment;
  memory_ = static_cast<uint8_t*>(memory);
  size_ = size;
  return true;
}

void SharedPixels::release() {
  if (!memory_) return;
  if (readAsked_.sequence) xcb_discard_reply(connection_, std::exchange(readAsked_, {0}).sequence);
  // The server keeps its own mapping until it has handled the detach, which comes after every
  // put from the segment, so unmapping here cannot pull pixels from under it.
  if (!xcb_connection_has_error(connection_)) xcb_shm_detach(connection_, segment_);
  ::munmap(memory_, size_);
  forgetPut();
  segment_ = 0;
  memory_ = nullptr;
  size_ = 0;
}

void SharedPixels::awaitPut() {
  if (!putPending_) return;
  // Asked right after the put: by the next picture its answer has long come, so this seldom waits.
  std::free(xcb_get_input_focus_reply(connection_, putDone_, nullptr));
  putPending_ = false;
}

void SharedPixels::forgetPut() {
  if (!putPending_) return;
  xcb_discard_reply(connection_, putDone_.sequence);
  putPending_ = false;
}

const uint32_t* SharedPixels::read(xcb_drawable_t drawable, int x, int y, int w, int h) {
  return askRead(drawable, x, y, w, h) ? takeRead() : nullptr;
}

bool SharedPixels::askRead(xcb_drawable_t drawable, int x, int y, int w, int h) {
  settleRead();
  const size_t bytes = size_t(w) * size_t(h) * 4;
  if (w <= 0 || h <= 0 || !usable() || !reserve(bytes)) return false;
  readAsked_ = xcb_shm_get_image(connection_, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                                 XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
  readBytes_ = bytes;
  return true;
}

const uint32_t* SharedPixels::takeRead() {
  if (!readAsked_.sequence) return nullptr;
  auto* r = xcb_shm_get_image_reply(connection_, std::exchange(readAsked_, {0}), nullptr);
  // The server answered a request sent after the last put: it is done reading that picture.
  forgetPut();
  if (!r) return nullptr;
  // 24 and 32 bit deep pixels take 32 bits each in Z format; rows of those need no padding.
  const bool fits = (r->depth == 24 || r->depth == 32) && r->size >= readBytes_;
  std::free(r);
  return fits ? reinterpret_cast<const uint32_t*>(memory_) : nullptr;
}

void SharedPixels::settleRead() {
  if (readAsked_.sequence) takeRead();
}

bool SharedPixels::write(xcb_drawable_t drawable, xcb_gcontext_t gc, uint8_t depth, const uint8_t* data, int stride,
                         int w, int h) {
  const size_t row = size_t(w) * 4;
  if (w <= 0 || h <= 0 || !usable()) return false;
  settleRead();
  awaitPut();
  if (!reserve(row * size_t(h))) return false;
  if (size_t(stride) == row) {
    std::memcpy(memory_, data, row * size_t(h));
  } else {
    for (int y = 0; y < h; ++y) std::memcpy(memory_ + size_t(y) * row, data + size_t(y) * size_t(stride), row);
  }
  xcb_shm_put_image(connection_, drawable, gc, uint16_t(w), uint16_t(h), 0, 0, uint16_t(w), uint16_t(h), 0, 0, depth,
                    XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
  putDone_ = xcb_get_input_focus(connection_);
  putPending_ = true;
  return true;
}

}  // namespace platform::x11
