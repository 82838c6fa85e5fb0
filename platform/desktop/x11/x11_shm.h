#pragma once
// Pixels that cross to and from the X server through shared memory (MIT-SHM) instead of the
// socket: one segment, a memfd mapped here and handed to the server, kept from use to use and
// made anew only when a larger picture needs it. The socket stays the way when the server lacks
// the extension or cannot take a descriptor (a remote display), or KESTRIX_X11_NO_SHM=1 is set.

#include <xcb/xcb.h>
#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>

namespace platform::x11 {

class SharedPixels {
 public:
  explicit SharedPixels(xcb_connection_t* connection) : connection_(connection) {}
  ~SharedPixels();
  SharedPixels(const SharedPixels&) = delete;
  SharedPixels& operator=(const SharedPixels&) = delete;

  // Asks the server whether it takes segments by descriptor; the answer is read on first use, so
  // the question travels with the others sent while connecting.
  void ask();
  // Whether the segment can be used at all (false for good once attaching failed).
  bool usable();
  // Makes the segment ready for pictures of this many bytes ahead of its first use, its pages
  // mapped in and written once, so the first panel pays for neither (mapped in alone, the first
  // picture written into them still cost milliseconds).
  void prepare(size_t bytes);

  // Reads w×h pixels of the drawable at (x, y) in Z format, 32 bits each. Points at them in the
  // segment, rows of w*4 bytes, valid until the next read or write; nullptr when it cannot.
  const uint32_t* read(xcb_drawable_t drawable, int x, int y, int w, int h);
  // Copies w×h pixels (32 bits each, rows `stride` bytes apart) into the segment and from there
  // into the drawable at (0, 0). False when the segment cannot be had.
  bool write(xcb_drawable_t drawable, xcb_gcontext_t gc, uint8_t depth, const uint8_t* data, int stride, int w, int h);
  // read() in two halves, so the trip to the server overlaps other work: askRead() sends the
  // request, takeRead() waits for its answer and points at the pixels as read() does (nullptr when
  // it cannot, or nothing was asked). One read is outstanding at a time; any other use of the
  // segment first waits for it, as the server writes into the segment when it gets to the request.
  bool askRead(xcb_drawable_t drawable, int x, int y, int w, int h);
  const uint32_t* takeRead();

 private:
  bool reserve(size_t bytes);
  void release();
  // The server may still be reading the last picture put from the segment: any reply to a later
  // request means it is done, as it handles one client's requests in order. A question is sent
  // right behind each put for that; awaitPut() takes its answer, forgetPut() drops it once another
  // reply said as much.
  void awaitPut();
  void forgetPut();
  // Waits for an outstanding read and drops its pixels.
  void settleRead();

  xcb_connection_t* connection_;
  xcb_shm_query_version_cookie_t asked_{0};
  enum class State { Unknown, Usable, Unusable } state_ = State::Unknown;
  xcb_shm_seg_t segment_ = 0;
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
  bool putPending_ = false;
  xcb_get_input_focus_cookie_t putDone_{0};
  xcb_shm_get_image_cookie_t readAsked_{0};
  size_t readBytes_ = 0;
};

}  // namespace platform::x11
