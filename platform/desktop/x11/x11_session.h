#pragma once
// The X11 backend: one connection to an X server, mirrored into a Desktop that the subsystems
// call as they call the simulated one.
//
// - Screens come from RandR monitors, their usable frames from _NET_WORKAREA.
// - Running applications are the client windows of _NET_CLIENT_LIST grouped by process
//   (_NET_WM_PID on this host, else the window group or client leader), named from their desktop
//   entry, WM_CLASS or title, most recently activated first.
// - Actions go to the window manager as EWMH/ICCCM requests; force-terminating kills only a
//   process of this user on this host.
// - The event tap sees the switcher's trigger through a passive grab, and every key while a switch
//   is in progress (from the trigger to the switch's end, panel or not) or one of this process's
//   panels is up through an active keyboard grab; unswallowed keys go on to the focused client.
//   Hot keys are passive grabs.
// - This process's windows are drawn with Cairo: panels and menus as override-redirect windows,
//   ordinary windows and dialogs as top-level windows the window manager frames and closes.
//
// Main thread only. The owner watches fd() and calls processEvents() when it is readable.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/data/result.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/x11/x11_display.h"
#include "platform/desktop/x11/x11_keys.h"
#include "platform/desktop/x11/x11_properties.h"

typedef struct _cairo_device cairo_device_t;

namespace platform {
struct MouseEvent;
}

namespace platform::x11 {

class SharedPixels;
class CompoundTextDecoder;
namespace detail {
struct Property;
}

class X11Session : public DesktopBackend, public X11Display {
 public:
  // Connects to the display (empty: $DISPLAY) and reads the session into a new desktop, which
  // owns the session as its backend. An error names the display when it cannot be opened.
  static Result<std::shared_ptr<Desktop>> open(const std::string& display);
  // The session behind a desktop made by open(); nullptr for any other desktop.
  static X11Session* of(const Desktop& desktop);

  ~X11Session() override;

  int fd() const;
  // Handles every event the server sent, then delivers the queued key events through the taps.
  // False once the connection is lost.
  bool processEvents();
  // True when events were read while waiting for a reply (drawing, reading the clients) and wait
  // in this process: the descriptor no longer shows them, so the owner calls processEvents().
  bool eventsWaiting();
  bool connectionLost() const;

  // The switcher's trigger: the key with these modifier flags (and with Shift added, for going
  // backwards), grabbed with every Lock and NumLock variant, in place of any trigger grabbed
  // before (let go once the new one is held). Fails, naming the combination, when another program
  // holds it; the trigger held before, if any, stays.
  Result<void> grabTrigger(CGKeyCode key, CGEventFlags modifiers);
  // Lets the trigger go (a hot key of the same combination stays grabbed).
  void releaseTrigger();
  // Lets every grab go (the trigger, hot keys, the keyboard) and unmaps this process's windows.
  void releaseGrabs();
  // What to tell the user when a combination cannot be grabbed: the combination as X names it,
  // that another program holds it (X never says which), and the remedy.
  std::string takenMessage(CGKeyCode key, CGEventFlags modifiers, const std::string& remedy);
  // What the session found out meanwhile that the user should hear (each said once): the trigger
  // grabbed, yet taken by another program before it reaches this one.
  std::vector<std::string> takeNotices();
  bool keyboardGrabbed() const { return keyboardGrabbed_; }

  // Draws the panels whose views changed since they were last drawn (processEvents does this
  // itself; call it after work that ran outside it, such as queued hot-key handlers).
  void showPanels();

  // Re-reads the clients, their windows and the order now.
  void refresh();
  // The whole screen (the root window) as the server shows it, panels included.
  std::optional<Image> screenshot();
  // Whether pixels cross to and from the server through shared memory (MIT-SHM) rather than the
  // socket: the server has the extension on a local connection and KESTRIX_X11_NO_SHM is not set.
  bool sharesMemory();
  // Runs `draw`, a panel drawn ahead of the first switch and never shown, over the screen's pixels
  // read into the screen-sized picture every switch keeps for what lies behind its panel: that
  // picture is made and its memory mapped in now, once, rather than by the first switch, and the
  // panel's drawing finds the pixels behind it without a picture of its own.
  void drawAheadOfFirstPanel(const std::function<void()>& draw);
  // How many screen-sized pictures of what lies behind the panels were made so far (one a screen,
  // again only when a screen's size changes).
  size_t backdropPicturesMade() const { return backdropPicturesMade_; }
  // The X window that shows one of this process's windows; 0 when it is not shown.
  xcb_window_t xWindowOf(const Window& window) const;
  xcb_connection_t* connection() const { return connection_; }
  // A root point in the interface's global bottom-left coordinates.
  Point pointOfRoot(int x, int y) const { return {x - originLeft_, originHeight() - y}; }
  xcb_window_t root() const { return root_; }
  // Microseconds spent in the last tap delivery (X event in, callbacks, grab bookkeeping).
  double lastDeliveryMicros() const { return lastDeliveryMicros_; }

  // ----- DesktopBackend, one part at a time (each in the file named).

  // ----- ApplicationControl (x11_workspace.cpp)
  bool activate(pid_t pid, bool allWindows) override;
  bool hide(pid_t pid) override;
  bool unhide(pid_t pid) override;
  bool terminate(pid_t pid, bool force) override;

  // ----- WindowControl (x11_window_server.cpp)
  bool raiseWindow(uint32_t number) override;
  bool setWindowMinimized(uint32_t number, bool minimized) override;
  bool setWindowBounds(uint32_t number, const Rect& topLeftBounds) override;

  // ----- KeyRouting (x11_event_input.cpp)
  void postKeyToPid(pid_t pid, const CGEvent& event) override;
  void passKeyOn(const CGEvent& event) override;
  void switchInProgressChanged(bool inProgress) override;
  void beep() override;
  // Shortcuts are named as X11 keyboards label them: Super, Ctrl, Alt, Shift.
  KeyTextStyle keyTextStyle() const override { return KeyTextStyle::Names; }
  // Read from the server's keymap through xkbcommon (Keymap::asciiCapableLayout).
  std::optional<std::string> keyCapText(CGKeyCode key) override;

  // ----- HotKeyGrabs (x11_hot_key_grabs.cpp)
  int32_t grabHotKey(uint32_t keyCode, uint32_t modifiers) override;
  void releaseHotKey(uint32_t keyCode, uint32_t modifiers) override;
  // Asks the server by grabbing the combination and letting it go again.
  std::optional<std::string> hotKeyRefusal(uint32_t keyCode, uint32_t modifiers) override;

  // ----- WindowHost (x11_own_windows.cpp)
  void windowOrderedFront(Window& window) override;
  void windowOrderedOut(Window& window) override;
  void windowFrameChanged(Window& window) override;
  // An active grab of the keyboard on the window, reporting to its own windows as usual: no
  // passive grab of another client (the window manager's bindings) takes a key meanwhile.
  void windowHoldsKeyboard(Window& window, bool hold) override;
  // The server's time now counts as the user's last action with this process.
  void userAskedNow() override;

  // ----- ScreenSource (x11_screen_pictures.cpp)
  std::optional<Image> screenPixels(const Screen& screen) override;

 private:
  struct Client;
  struct Panel;

  // ----- The connection and its events (x11_session.cpp)
  X11Session() = default;
  bool connect(const std::string& display, std::string& error);
  xcb_atom_t atom(const char* name);
  void handle(xcb_generic_event_t* event);
  void sendClientMessage(xcb_window_t window, xcb_atom_t type, uint32_t d0, uint32_t d1 = 0, uint32_t d2 = 0,
                         uint32_t d3 = 0, xcb_window_t to = 0);
  // The time of the user's last key, or the server's time now when no key came yet: the window
  // manager weighs requests by it, and "current time" tells it nothing.
  xcb_timestamp_t timestamp();

  // ----- Screens (x11_screen_layout.cpp)
  void readScreens();
  // The origin screen's bottom in root coordinates: root y = this - bottom-left y.
  double originHeight() const;
  // A bottom-left x or top y of the interface in root pixels.
  int rootX(double x) const { return int(x + originLeft_); }
  int rootY(double maxY) const { return int(originHeight() - maxY); }
  // The pointer at this root point becomes the desktop's mouse location.
  void notePointer(int rootX, int rootY);
  // The screens' bounding box, in pixels: no more of a window can be seen, so none of ours is
  // drawn larger, whatever size it is given.
  Size largestVisibleSize() const;

  // ----- Applications and their windows (x11_workspace.cpp)
  void sync();
  // A client's _NET_WM_ICON too large for one read (a 1024-pixel size first, say).
  std::optional<Image> readIconInPieces(xcb_window_t window);
  // The window manager says which window is active now (`time`: the server's time of its notice;
  // 0 when read without one).
  void noteActiveWindow(bool onlyWhenChanged = false, xcb_timestamp_t time = 0);
  // The window came to the front (the window manager said so, or this process asked it to).
  void noteActivated(xcb_window_t window);
  // Whether sync() reads this property of client windows: a change of it makes them read again.
  bool readsProperty(xcb_atom_t property);
  // A name property's text by its type (UTF8_STRING, STRING as Latin-1, COMPOUND_TEXT); the bytes
  // as they stand for a type it does not know.
  std::string textOf(const detail::Property& property);
  // Before a window on another virtual desktop is activated, that desktop is asked for, as a pager
  // does: window managers refuse to take the user elsewhere for an activation alone, and mark the
  // window as wanting attention instead. What the server says now counts, so a window that moved
  // while the panel was up is still followed.
  // True when a desktop change was asked.
  bool bringDesktopOf(xcb_window_t window);
  // One of this process's windows asked to the front comes to the desktop the user is on, as its
  // application asks (_NET_WM_DESKTOP): the user stays where they asked for it (a second launch's
  // preferences), and an alert kept in front of a window coming up there comes along with it.
  void bringToCurrentDesktop(xcb_window_t window);
  // Every activation this process asks of the window manager, of its own windows and of other
  // clients': the desktop of `front` first (bringDesktopOf; for one of this process's windows,
  // bringToCurrentDesktop), then _NET_ACTIVE_WINDOW for each of
  // `behind` (back to front) and last for `front`, each put in this session's record of activations
  // at once (the window manager may say so late), then one flush. `ownWindow`: one of this
  // process's windows, asked for as its application; the others are asked for as a pager asks.
  // A request for another client's window that repeats the one just sent for the same user action
  // is not sent again while the window manager has made no other window active since: one request
  // per user action, however many calls make it. Gone windows are the caller's to leave out.
  void askActivation(xcb_window_t front, const std::vector<xcb_window_t>& behind = {}, bool ownWindow = false);
  // Asks the window manager to minimise the window, or to bring it back from that.
  void askMinimized(xcb_window_t window, bool minimized);
  // The server's time now (one round trip; events read meanwhile wait for processEvents).
  xcb_timestamp_t serverTime();
  // The desktop changed (the root's notice at `time`): a desktop change asked for has arrived.
  void noteDesktopChanged(xcb_timestamp_t time);
  static bool onDesktop(uint32_t windowDesktop, uint32_t current) {
    return windowDesktop == current || windowDesktop == 0xFFFFFFFF || current == 0xFFFFFFFF;
  }
  std::vector<xcb_window_t> windowsOf(pid_t pid) const;  // front to back
  xcb_window_t topWindowOf(pid_t pid) const;

  // ----- The window list (x11_window_server.cpp)
  // The layer of a window of this _NET_WM_WINDOW_TYPE: 0 for an application's own windows.
  int layerOfType(xcb_atom_t type) const;

  // ----- Input (x11_event_input.cpp)
  void handleKey(bool press, xcb_keycode_t keycode, uint16_t state, xcb_timestamp_t time);
  // The active keyboard grab and the keys down once it holds: asked, then answered, so the
  // question can travel with others. Nothing is asked while the keyboard is already ours.
  struct KeyboardGrab {
    xcb_grab_keyboard_cookie_t grab;
    xcb_query_keymap_cookie_t keymap;
  };
  std::optional<KeyboardGrab> askKeyboardGrab();
  void takeKeyboardGrab(const KeyboardGrab& asked);
  // Takes the answer of the grab asked as the trigger came in, if one is outstanding.
  void takeGrabAtKey();
  // Drops what a key asked ahead and no panel took.
  void forgetAskedAtKey();
  void ungrabKeyboard();
  void sendKey(xcb_window_t window, bool press, xcb_keycode_t keycode, uint16_t state);

  // ----- Key combinations: the trigger and hot keys (x11_hot_key_grabs.cpp)
  struct Grab {
    std::vector<xcb_keycode_t> keycodes;
    uint16_t modifiers;
    CGKeyCode key;
  };
  bool grabKey(const Grab& grab);
  void ungrabKey(const Grab& grab);
  // Whether the combination could be grabbed now; nothing is kept.
  bool combinationFree(const Grab& probe);
  // Ungrabs a combination of the trigger, keeping a hot key that shares it grabbed.
  void letGo(const Grab& grab);
  // The keyboard's keymap changed (a layout, a new keyboard): read again, grabs where keys moved.
  void keymapChanged();
  // The key with these X modifiers (locks aside) is one of the trigger's grabbed combinations.
  bool isTrigger(xcb_keycode_t keycode, uint16_t state) const;
  // Follows the keyboard's raw events (XInput 2.1), which reach this process whoever grabs the
  // keyboard: the trigger pressed while its modifiers are down, and the modifiers released, with
  // no press of the trigger through its own grab in between, means another program takes it.
  void watchTriggerDelivery(bool watch);
  bool handleRawKey(xcb_generic_event_t* event);  // true when the event was a raw one
  bool triggerHeldByRawModifiers() const;

  // ----- This process's windows (x11_own_windows.cpp; other kinds than panels in
  // x11_own_windows_other_kinds.cpp)
  void drawPanel(Panel& panel);
  void destroyPanel(Panel& panel);
  void setPanelTitle(const Window& window, const Panel& panel);
  // Frees the picture of a panel whose size changed.
  void dropPanelPicture(Panel& panel);
  bool anyPanelUp() const;
  Window* ownWindowOf(xcb_window_t xWindow) const;
  // A window of ours that opened taking no input (Panel::inputWithheld) takes it from now on: once
  // the window manager has mapped it, or as it is asked to the front before that.
  void letTakeInput(xcb_window_t xWindow);
  void orderOwnWindowFront(Window& window);
  void setOwnWindowProperties(const Window& window, Panel& shown);
  // A new window of ours opens on the desktop the user is on now; a dialog is transient for its
  // window only when that window is there too (else it opens on its own).
  void chooseDesktop(const Window& window, Panel& shown);
  void setSizeHints(const Window& window, const Panel& shown);
  void grabForMenu(const Panel& menu);
  // Takes the keyboard again for the window that holds it, after a menu or a switch had it.
  void holdKeyboardAgain();
  // Another window of ours came up or to the front: every dialog that is up (an alert waiting for
  // its answer) is asked to the front again, above it; one of no window of ours is made transient
  // for it, so the window manager keeps it above that window whatever brings the window up later.
  void keepDialogsInFront(const Panel& shown);
  // The standalone dialogs transient for `from` (any when 0) become transient for `to` (for none
  // when 0).
  void moveStandaloneDialogs(xcb_window_t from, xcb_window_t to);
  // Where a dialog of no window of ours goes (root top-left of a w×h window): the middle of the
  // usable part of the screen with the pointer.
  void placeStandaloneDialog(int w, int h, int& x, int& y);
  // The screen the user works on: the one with the pointer, asked of the server now (the main one
  // when the pointer is on none).
  std::optional<Screen> pointerScreen();
  // Events about this process's own windows (close requests, moves, their keys); true when taken.
  bool handleOwnWindowEvent(xcb_generic_event_t* event);
  // Another client destroyed the X window of one of ours (its DestroyNotify, or an error naming
  // it): the window is closed as by its close button, and one still up after that (its owner kept
  // it open, or it is a kind nobody closes: a panel, a menu, a tool tip) is made again.
  void ownWindowGone(Window& window);
  bool isSentInputForOwnWindow(const xcb_generic_event_t* event) const;
  // A pointer event at (x, y) of the window's X window (top-left), in the window's base space.
  MouseEvent mouseEventIn(const Window& window, int x, int y, uint16_t state) const;

  // ----- Where this process's windows lie (x11_own_window_placement.cpp)
  // What the window manager's frame adds around a window on each side (_NET_FRAME_EXTENTS).
  struct FrameExtents {
    int left = 0, right = 0, top = 0, bottom = 0;
  };
  // The window's place is this process's choice (an ordinary window, a dialog of no window of
  // ours); the window manager places the others.
  static bool placedByUs(const Panel& shown);
  // Moves the top-left corner (root) of a w×h window so that the window with the window manager's
  // frame around it (as last known) lies inside the usable area of the screen it is most on, its
  // title bar first where it cannot fit whole.
  void keepInsideWorkArea(const Panel& shown, int w, int h, int& x, int& y);
  // The screen whose usable area a root rectangle (top-left corner, size) is most on; the main
  // one when it is on none.
  std::optional<Screen> screenMostOn(int left, int top, int width, int height) const;
  // An ordinary window of ours opens on the screen the user works on, as the alerts do: one whose
  // place (root top-left of a w×h window) is on another screen goes to the same place of that one.
  void openOnPointerScreen(int w, int h, int& x, int& y);
  // Reads what the window manager's frame adds around the window (kept for it, and as the guess
  // for the next); false when the manager has not said.
  bool readFrameExtents(Panel& shown);
  // Asks the window manager to say what its frame will add around the window before it maps it.
  void askFrameExtents(xcb_window_t window);
  // The window manager said (anew) what its frame adds around one of our windows: the first time,
  // a window that came up before that was known moves inside the usable area.
  void frameExtentsChanged(Window& window, Panel& shown);
  // The core hears that the window lies elsewhere than its frame said (root top-left x, y).
  void tellMovedTo(Window& window, int x, int y);

  // ----- What lies behind the panels (x11_screen_pictures.cpp)
  // Reads the parts of the new area a moved panel did not cover before into the backdrop.
  void extendBackdrop(int oldX, int oldY, int oldW, int oldH, int x, int y, int w, int h);
  bool composited();
  // The question behind composited(), to send along with others and answer later.
  xcb_get_selection_owner_cookie_t askComposited();
  bool compositedReply(xcb_get_selection_owner_cookie_t cookie);
  // Reads w×h root pixels at (x, y) into the picture at (intoX, intoY); false when it cannot.
  bool readRoot(int x, int y, int w, int h, Image& into, int intoX, int intoY);
  void captureBackdrop(const Screen& screen, int x, int y, int w, int h);

  // ----- State: the connection
  std::weak_ptr<Desktop> desktop_;
  int screenNumber_ = 0;  // of the display name: its compositing manager owns _NET_WM_CM_S<this>
  xcb_connection_t* connection_ = nullptr;
  struct Ewmh;
  std::unique_ptr<Ewmh> ewmh_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_visualtype_t* rootVisual_ = nullptr;
  xcb_visualtype_t* argbVisual_ = nullptr;
  uint8_t xkbEventBase_ = 0;
  uint8_t randrEventBase_ = 0;
  bool lost_ = false;
  bool dirty_ = true;
  std::string hostName_;
  std::unique_ptr<CompoundTextDecoder> compoundText_;
  std::map<std::string, xcb_atom_t> atoms_;
  // The time of the user's last action with this process: a key or click of its own, the launch,
  // another launch that reached it. A key meant for another window never counts: a request stamped
  // with it would take the focus from that window as though the user had asked.
  xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
  xcb_window_t timeWindow_ = 0;                  // its property changes tell the server's time
  std::deque<xcb_generic_event_t*> heldEvents_;  // read while waiting for the time, handled next
  bool dispatching_ = false;                     // inside a delivery through the taps
  double lastDeliveryMicros_ = 0;
  // Cairo keeps its state per connection address; it is finished before the connection closes,
  // so a later connection at the same address never meets this one's screens.
  cairo_device_t* cairoDevice_ = nullptr;

  // ----- State: screens
  // The origin screen's left edge, top and bottom in root coordinates: a top-left point is the
  // root point less (left, top); a bottom-left one counts y up from that bottom.
  double originLeft_ = 0, originTop_ = 0, originBottom_ = 0;

  // ----- State: applications and their windows
  // _NET_CURRENT_DESKTOP, or this value when none is kept or the root's names no desktop there is.
  uint32_t currentDesktop_ = 0xFFFFFFFF;
  std::map<std::string, std::optional<DesktopEntry>> entryCache_;  // by WM_CLASS
  std::vector<Client> clients_;                                    // front to back
  std::vector<xcb_window_t> activated_;                            // client windows, most recently activated first
  xcb_window_t activeWindow_ = 0;
  // The last activation asked: the windows, the user action's time, and the active window then.
  struct AskedActivation {
    xcb_window_t front = 0;
    std::vector<xcb_window_t> behind;
    xcb_timestamp_t time = 0;
    xcb_window_t activeBefore = 0;
  };
  std::optional<AskedActivation> lastAsked_;
  // A window this process asked for on another desktop, while the window manager takes the user
  // there: the focus it hands out on arrival on its own (a sticky window, the desktop's last one)
  // is not the user's use of that window. Until `window` is active, the desktop is left or the
  // server's clock passes `since` (the request, then the desktop's arrival) by a bound.
  struct Arrival {
    xcb_window_t window = 0;
    uint32_t desktop = 0;
    xcb_timestamp_t since = 0;
  };
  std::optional<Arrival> arrival_;
  std::set<xcb_window_t> watched_;                           // client windows whose properties we follow
  std::map<xcb_window_t, std::optional<Image>> icons_;       // each client window's icon, as read
  std::map<xcb_window_t, std::optional<pid_t>> serverPids_;  // the server's word on each window's client
  // What each listed client window's properties said when last read; a window goes when one of
  // them changes (its notice), so a switch after a title change reads that window, not all of them.
  struct WindowFacts;
  std::map<xcb_window_t, WindowFacts> facts_;

  // ----- State: input
  Keymap keymap_;
  bool keyboardGrabbed_ = false;
  std::set<xcb_keycode_t> passedOn_;  // keys whose press went on to the focused client
  std::set<xcb_keycode_t> keysDown_;  // modifier keys down, as this process saw them
  CGEventFlags lockFlags_ = 0;
  CGEventFlags reportedFlags_ = 0;  // the flags of the last flags-changed event the taps got
  struct LastKey {
    xcb_keycode_t keycode = 0;
    uint16_t state = 0;
    bool press = false;
  } lastKey_;

  // ----- State: key combinations
  std::vector<Grab> triggerGrabs_;
  uint8_t xinputOpcode_ = 0;  // the input extension's, once raw events were asked for
  bool watchingRaw_ = false;
  bool rawTriggerUnheard_ = false;  // the trigger went down (raw) and its grabbed press has not come
  std::set<xcb_keycode_t> rawModifiersDown_;
  std::vector<std::string> notices_;
  std::map<std::pair<uint32_t, uint32_t>, Grab> hotKeyGrabs_;

  // ----- State: this process's windows
  std::map<const Window*, std::unique_ptr<Panel>> panels_;
  // The last panel taken down, kept unmapped for the next: a compositor knows a window it has seen
  // mapped before and shows it again without setting it up anew.
  std::unique_ptr<Panel> sparePanel_;
  xcb_window_t menuGrab_ = 0;      // the open menu that holds the pointer and keyboard
  xcb_window_t keyboardHold_ = 0;  // the window that holds the whole keyboard (a recorder records)
  // What the window manager's frame added around the last of our windows it framed: the guess for
  // the next one, until it says.
  std::optional<FrameExtents> frameExtents_;

  // ----- State: what lies behind the panels
  std::map<uint32_t, Image> backdrops_;         // per display, taken when the first panel went up
  std::map<uint32_t, Image> backdropPictures_;  // screen-sized, kept from switch to switch
  size_t backdropPicturesMade_ = 0;
  bool switchComposited_ = false;  // a compositing manager ran when this switch's first panel went up
  // Asked as a key came in and answered once the panel it brings up is placed (or the pass over
  // the events ends), so one trip to the server serves them all while the switch is built: the
  // keyboard grab, whether a compositing manager runs, and the pixels where the last switch's
  // first panel stood, which the next one most often covers again (its pixels wait in the shared
  // segment).
  struct Area {
    int x = 0, y = 0, w = 0, h = 0;
    bool covers(int ox, int oy, int ow, int oh) const {
      return ox >= x && oy >= y && ox + ow <= x + w && oy + oh <= y + h;
    }
  };
  std::optional<KeyboardGrab> grabAtKey_;
  std::optional<xcb_get_selection_owner_cookie_t> compositedAtKey_;
  std::optional<Area> backdropAtKey_;
  std::optional<Area> lastPanelArea_;
  // While the backdrop is captured: the pixels read ahead and their area, else nullptr.
  const uint32_t* aheadPixels_ = nullptr;
  Area aheadArea_;
  std::unique_ptr<SharedPixels> shm_;  // the backdrop read and the panels' upload, when the server shares memory
};

}  // namespace platform::x11
