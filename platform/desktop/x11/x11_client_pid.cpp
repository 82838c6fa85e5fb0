#include "platform/desktop/x11/x11_client_pid.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>

namespace platform::x11 {

namespace {
// The extension, spoken directly (its request is small and Debian's xcb binding of it is a library
// of its own).
xcb_extension_t xResource = {"X-Resource", 0};
constexpr uint8_t kQueryClientIds = 4;
constexpr uint32_t kClientIdPidMask = 2;
}  // namespace

bool serverKnowsClientPids(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xResource);
  return ext && ext->present;
}

unsigned askClientPid(xcb_connection_t* c, xcb_window_t window) {
  if (!serverKnowsClientPids(c)) return 0;
  struct {
    uint8_t major, minor;
    uint16_t length;
    uint32_t specs;
    uint32_t client, mask;
  } request{0, 0, 0, 1, window, kClientIdPidMask};
  struct iovec parts[3];
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  xcb_protocol_request_t protocol{1, &xResource, kQueryClientIds, 0};
  return xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol);
}

std::optional<pid_t> clientPidReply(xcb_connection_t* c, unsigned sequence) {
  if (!sequence) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  auto* reply = static_cast<uint8_t*>(xcb_wait_for_reply(c, sequence, &error));
  std::free(error);
  if (!reply) return std::nullopt;
  // 32 bytes of header (the count of ids at 8), then per id: client, mask, value length, value.
  std::optional<pid_t> pid;
  uint32_t words = 0, count = 0;
  std::memcpy(&words, reply + 4, 4);
  std::memcpy(&count, reply + 8, 4);
  const size_t size = 32 + size_t(words) * 4;
  for (size_t at = 32; count-- > 0 && at + 12 <= size;) {
    uint32_t mask = 0, length = 0;
    std::memcpy(&mask, reply + at + 4, 4);
    std::memcpy(&length, reply + at + 8, 4);
    if (length > size - at - 12) break;
    if ((mask & kClientIdPidMask) && length == 4) {
      uint32_t value = 0;
      std::memcpy(&value, reply + at + 12, 4);
      if (value > 0 && value <= 0x3FFFFFFF) pid = static_cast<pid_t>(value);
    }
    at += 12 + length;
  }
  std::free(reply);
  return pid;
}

}  // namespace platform::x11
