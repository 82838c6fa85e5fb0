#pragma once
// A private X session for tests and benchmarks: its own Xvfb (a free display found through
// -displayfd) with openbox as the window manager (no key bindings of its own, so every
// combination is free), test clients (kx_x11_test_client) and keys injected with XTest.
// Everything it starts is stopped when it goes, also when a test fails half-way.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/event.h"
#include "platform/desktop/x11/x11_keys.h"
#include "platform/testing/temp_folder.h"

namespace kx_test {

// How long a wait for the X server, the window manager or another program may last before the
// test calls it lost. Only a failure waits this long: on a machine whose every core is busy, a
// program's start alone can take tens of seconds.
inline constexpr std::chrono::seconds kWaitBound{90};

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // A RandR monitor, in root coordinates.
  struct Monitor {
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
  };
  // The window manager start() runs: "openbox" (the default, no key bindings of its own),
  // "fluxbox", with these as its key bindings (none by default): fluxbox's key lines, or openbox's
  // <keybind> elements; or "metacity" with its stock bindings (Alt+Tab among them).
  void useWindowManager(const std::string& name, const std::string& keys = {}) {
    windowManager_ = name, windowManagerKeys_ = keys;
  }
  const std::string& windowManager() const { return windowManager_; }
  // Whether fluxbox focuses every new window as it maps it (its own default). Off unless asked:
  // that focus lands between a test's own activations.
  void fluxboxFocusesNewWindows(bool yes) { fluxboxFocusesNew_ = yes; }
  // Starts Xvfb (width × height) and the window manager and points $DISPLAY at them; the error
  // when not.
  // With monitors, they are defined before openbox starts, so it places and reserves by them.
  std::string start(int width = 1440, int height = 900, const std::vector<Monitor>& monitors = {});
  // Replaces the monitors this session defined: the first takes over the server's own output (so
  // the server's whole-screen monitor goes), the others stand alone. The error when RandR refuses.
  std::string setMonitors(const std::vector<Monitor>& monitors);
  const std::string& display() const { return display_; }
  // Stops the X server now (openbox and the clients lose it too).
  void stopServer();
  // Pauses the window manager (SIGSTOP) or lets it go on (SIGCONT): what clients ask of it
  // meanwhile waits, in the order asked, as it does while it is busy.
  void pauseWindowManager(bool paused);

  struct Client {
    pid_t pid = 0;
    int out = -1;  // its stdout
    std::vector<xcb_window_t> windows;
    std::string pending;
    int status = -1;  // the wait status once it exited
  };
  // Starts a program with its stdout and stderr on one pipe; does not wait for anything.
  Client* startProgram(const std::vector<std::string>& argv);
  // Starts a test client with these arguments and waits until its windows are mapped.
  Client* startClient(const std::vector<std::string>& args);
  // The next line the client printed, waiting up to the timeout.
  std::optional<std::string> readLine(Client& client, std::chrono::milliseconds timeout);
  // Reads the client's lines into `output` until one starts with `prefix`, each line waited for up
  // to `perLine`; false when the client falls silent or ends first.
  bool readUntil(Client& client, const std::string& prefix, std::string& output,
                 std::chrono::milliseconds perLine = std::chrono::seconds(20));
  // The lines the client still prints until it falls silent for `quiet` or ends.
  std::string readRest(Client& client, std::chrono::milliseconds quiet = std::chrono::seconds(5));
  // Whether the client exited (reaped) within the timeout.
  bool waitExit(Client& client, std::chrono::milliseconds timeout);

  // Keys through XTest, by virtual key code on the current layout.
  void key(platform::CGKeyCode key, bool press);
  void tap(platform::CGKeyCode k) { key(k, true), key(k, false); }
  // Keys through XTest by the XKB name of their place ("AD01"), whatever the layout prints on them.
  void keyAt(const std::string& xkbName, bool press);
  void tapAt(const std::string& xkbName) { keyAt(xkbName, true), keyAt(xkbName, false); }
  // The keycode at that place on the current keyboard; 0 when none.
  xcb_keycode_t keycodeAt(const std::string& xkbName) const { return keymap_.keycodeNamed(xkbName.c_str()); }
  // Whether this connection may grab the key at that place with these X modifiers (let go again at
  // once): false while another client holds the combination.
  bool keyFreeAt(const std::string& xkbName, uint16_t modifiers);
  // A window's rectangle on the root: x, y of its top-left corner, width, height; x and y are -1
  // when the window is gone.
  std::array<int, 4> rootRect(xcb_window_t window);
  void sync();  // a round trip: everything sent so far has reached the server
  // Runs setxkbmap with the layout; true when it worked.
  bool setLayout(const std::string& layout);

  xcb_connection_t* connection() const { return connection_; }
  xcb_atom_t atom(const char* name);
  xcb_window_t root() const { return root_; }
  xcb_window_t activeWindow();
  // The ICCCM WM_STATE of a client window (1 normal, 3 iconic; 0 when none).
  uint32_t wmState(xcb_window_t window);
  // Whether the window's WM_HINTS (flags, input, ...) let it take input, so that a window manager
  // gives it the focus on a click or a pager's request: a hint left out counts as yes.
  bool takesInput(xcb_window_t window);
  // Activates a client window as a pager would, once it takes input, and waits until the window
  // manager did it. A window of ours that opened unasked takes input only once its program heard
  // its own map, which a busy machine delays past the moment the window shows; a request before
  // that is refused for good.
  bool activateAndWait(xcb_window_t window);
  // Sends the window manager a request about the whole screen (e.g. "_NET_CURRENT_DESKTOP", 1).
  void rootMessage(const char* type, uint32_t value);
  // A CARDINAL property of the root window; empty when it has none.
  std::vector<uint32_t> rootCardinals(const char* property);
  // Moves the pointer to root coordinates.
  void warpPointer(int x, int y);
  // Takes a selection (such as a compositing manager's) with a window of this connection, or
  // lets it go; true when the server then names the expected owner.
  bool ownSelection(const std::string& name, bool own);
  // Whether the window still exists on the server.
  bool windowExists(xcb_window_t window);
  // The window's place on the root and its depth; none once it is gone.
  struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    uint8_t depth = 0;
    xcb_visualid_t visual = 0;
  };
  std::optional<Placement> placement(xcb_window_t window);

  // Calls step() until done() holds or the timeout passes; true when done() held.
  static bool waitFor(const std::function<bool()>& done, const std::function<void()>& step,
                      std::chrono::milliseconds timeout = kWaitBound);

 private:
  pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, int extraFd = -1, bool mergeStderr = false);
  void stopProcess(pid_t pid);

  TempFolder folder_{"kx-xsession"};
  std::string display_;
  std::optional<std::string> savedDisplay_;
  pid_t xvfb_ = 0, openbox_ = 0;  // openbox_: whichever window manager runs
  std::string windowManager_ = "openbox", windowManagerKeys_;
  bool fluxboxFocusesNew_ = false;
  std::vector<std::unique_ptr<Client>> clients_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t selectionWindow_ = 0;
  std::vector<xcb_atom_t> monitorNames_;  // the monitors this session defined
  platform::x11::Keymap keymap_;
};

}  // namespace kx_test
