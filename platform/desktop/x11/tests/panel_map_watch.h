#pragma once
// For the tests that time the switcher's panel from outside: another client of the X server that
// sees the override-redirect windows (panels) mapped on the root.

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace kx_test {

class PanelMapWatch {
 public:
  explicit PanelMapWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~PanelMapWatch() { xcb_disconnect(c_); }
  PanelMapWatch(const PanelMapWatch&) = delete;
  PanelMapWatch& operator=(const PanelMapWatch&) = delete;

  bool ok() const { return !xcb_connection_has_error(c_); }
  // True when such a window was mapped since the last call (reads what has come, waits 10 ms).
  bool panelMapped() {
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, 10);
    return readMaps();
  }
  // Waits for one, up to the timeout.
  bool waitForPanel(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (readMaps()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ok()) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
  }

 private:
  bool readMaps() {
    bool mapped = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY &&
          reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect)
        mapped = true;
      std::free(e);
    }
    return mapped;
  }

  xcb_connection_t* c_;
};

}  // namespace kx_test
