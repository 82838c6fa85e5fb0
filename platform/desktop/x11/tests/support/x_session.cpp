/*
 * Runs a private X display for tests, in a fixed order. start() launches Xvfb and learns its
 * display number through a pipe. It then connects with xcb, settles the keymap, defines any RandR
 * monitors and launches the chosen window manager, waiting until that manager maps a probe window.
 * Every program is launched through spawn() and ended through stopProcess(). Clients stay owned in
 * clients_, and their output is read line by line from a pipe through readLine(). The destructor
 * stops all clients, the window manager and Xvfb, then restores $DISPLAY. Most queries are
 * blocking xcb round trips on connection_, so start() must have succeeded before they are used.
 */
#include "platform/desktop/x11/tests/support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace kx_test {

namespace {
using SteadyClock = std::chrono::steady_clock;

// openbox with no key bindings of its own and one mouse binding, a person's first: a press on a
// window's title bar focuses the window and raises it. New windows take the focus.
constexpr const char* kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard>%KEYS%</keyboard>
  <mouse><context name="Titlebar"><mousebind button="Left" action="Press"><action name="Focus"/>
    <action name="Raise"/></mousebind></context></mouse>
</openbox_config>
)";
}  // namespace

XSession::XSession() = default;

XSession::~XSession() {
  // Clients reaped by waitExit() have pid 0, which stopProcess() skips.
  for (auto& c : clients_) {
    stopProcess(c->pid);
    if (c->out >= 0) ::close(c->out);
  }
  if (connection_) xcb_disconnect(connection_);
  if (openbox_ > 0) ::kill(openbox_, SIGCONT);  // a paused one stops as any other
  stopProcess(openbox_);
  stopProcess(xvfb_);
  if (savedDisplay_)
    ::setenv("DISPLAY", savedDisplay_->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

// Returns the child's pid, or 0 when fork fails. A child whose exec fails exits with 127, so that
// failure only shows later, as an exit or a silent pipe.
pid_t XSession::spawn(const std::vector<std::string>& argv, int stdoutFd, int extraFd, bool mergeStderr) {
  // Everything is prepared before the fork; the child only calls what is safe there.
  std::vector<std::string> paths;
  // A name with a slash is run as given; otherwise each PATH entry is tried in order, like a shell
  // lookup.
  if (argv[0].find('/') != std::string::npos) {
    paths.push_back(argv[0]);
  } else {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With `<=`, a trailing colon still yields an empty last entry. For example, "/usr/bin:" gives
    // "/usr/bin/Xvfb" and then "/Xvfb".
    while (start <= list.size()) {
      const size_t colon = list.find(':', start);
      paths.push_back(list.substr(start, colon == std::string::npos ? std::string::npos : colon - start) + "/" +
                      argv[0]);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Opened before the fork because the child must not allocate. It takes stdin, and stdout and
  // stderr when no pipe is given.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that crashes or is killed still takes its X server and clients with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, in which case no signal would ever come.
    // A changed parent pid shows that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(devnull, 0);
    ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    if (stdoutFd < 0) ::dup2(devnull, 2);  // clients keep stderr: their complaints show in the test log
    // Stderr joins the same pipe as stdout, so startProgram() reads both from one fd.
    if (mergeStderr) ::dup2(stdoutFd, 2);
    // Pipes here are made with O_CLOEXEC. Clearing the flag on extraFd alone lets Xvfb keep the
    // -displayfd write end across exec.
    if (extraFd >= 0) ::fcntl(extraFd, F_SETFD, 0);
    // execve returns only on failure, so the next candidate path is tried.
    for (const auto& p : paths) ::execve(p.c_str(), args.data(), environ);
    ::_exit(127);
  }
  ::close(devnull);
  return pid > 0 ? pid : 0;
}

// Gives the process 3 s to end after SIGTERM, checking every 5 ms, then kills it and reaps it
// blocking. A waitpid error also ends the wait.
void XSession::stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = SteadyClock::now() + std::chrono::seconds(3);
  while (SteadyClock::now() < deadline) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string XSession::start(int width, int height, const std::vector<Monitor>& monitors) {
  if (!folder_.created()) return "no temporary folder";
  int pipeFds[2];
  // Xvfb writes its display number and a newline to pipeFds[1]. The number is a free display that
  // Xvfb picks itself.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "no pipe";
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                 "-noreset", "+extension", "RANDR"},
                -1, pipeFds[1]);
  ::close(pipeFds[1]);
  if (!xvfb_) {
    ::close(pipeFds[0]);
    return "Xvfb could not be started (is xvfb installed? tools/install-deps.sh installs it)";
  }
  std::string number;
  pollfd p{pipeFds[0], POLLIN, 0};
  const auto deadline = SteadyClock::now() + kWaitBound;
  // Reads until a newline arrives, the wait bound passes, or Xvfb closes the pipe. Each poll waits
  // at most 100 ms, so the deadline is rechecked often.
  while (SteadyClock::now() < deadline && number.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
  }
  ::close(pipeFds[0]);
  if (number.find('\n') == std::string::npos) return "Xvfb did not report its display";
  // For example, "3\n" becomes ":3".
  display_ = ":" + number.substr(0, number.find('\n'));
  // Kept so the destructor can put back the caller's $DISPLAY, or unset it when there was none.
  if (const char* old = std::getenv("DISPLAY")) savedDisplay_ = old;
  ::setenv("DISPLAY", display_.c_str(), 1);

  connection_ = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) return "cannot connect to " + display_;
  // The root window of the server's first screen, which is the only one Xvfb is given.
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  // The XKB extension must be set up on this connection before keymap_ can load from it.
  xkb_x11_setup_xkb_extension(connection_, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                              nullptr);
  if (!keymap_.load(connection_)) return "no keymap on " + display_;
  // The first key sent through XTest moves the server onto the XTest keyboard, whose keymap is
  // then copied in, and every client hears of a keymap change: a window manager lets go of all its
  // keys and grabs them anew, whenever it gets to it. Sent now, before any client, that change
  // comes where nobody can meet it half done.
  keyAt("LFSH", true);
  keyAt("LFSH", false);
  sync();
  // Loaded again because the XTest keystroke above replaced the server's keymap.
  if (!keymap_.load(connection_)) return "no keymap on " + display_;
  // Monitors go in before the window manager starts, so it sees them from its first placement.
  if (!monitors.empty())
    if (std::string error = setMonitors(monitors); !error.empty()) return error;

  if (windowManager_ == "fluxbox") {
    // Its own settings, keys and home, so nothing of the user's (or of an earlier run) counts and
    // nothing is left behind; no toolbar of its own.
    const auto home = folder_.path() / "fluxbox-home";
    std::filesystem::create_directories(home / ".fluxbox");
    const auto init = home / ".fluxbox" / "init", keys = home / ".fluxbox" / "keys";
    // Written before init names it; fluxbox reads all these files when it starts.
    std::ofstream(keys) << windowManagerKeys_ << "\n";
    std::ofstream(home / ".fluxbox" / "apps") << "";
    std::ofstream(home / ".fluxbox" / "menu") << "[begin] (fluxbox)\n[end]\n";
    // The current version of its settings, or it upgrades them and says so in a window.
    std::ofstream(init) << "session.configVersion: 13\n"
                        << "session.menuFile: " << (home / ".fluxbox" / "menu").string() << "\n"
                        << "session.styleFile: /usr/share/fluxbox/styles/Squared_for_Debian\n"
                        << "session.keyFile: " << keys.string() << "\n"
                        << "session.appsFile: " << (home / ".fluxbox" / "apps").string() << "\n"
                        << "session.screen0.toolbar.visible: false\n"
                        << "session.screen0.workspaces: 1\n"
                        // It focuses a new window at a moment of its own choosing, after any
                        // event a test could wait for: that late focus would land between a test's
                        // own activations. The tests activate what they need, unless one asks
                        // for fluxbox's own default.
                        << "session.screen0.focusNewWindows: " << (fluxboxFocusesNew_ ? "true" : "false") << "\n"
                        << "session.screen0.focusModel: ClickFocus\n";
    // Its wallpaper helper would find no program to set one and say so in a window of its own:
    // one that does nothing comes first on its path.
    std::filesystem::create_directories(home / "bin");
    std::ofstream(home / "bin" / "fbsetbg") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(home / "bin" / "fbsetbg", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // env sets HOME and PATH for fluxbox alone; this process's environment is left as it was.
    // openbox_ holds whichever window manager runs.
    openbox_ = spawn(
        {"env", "HOME=" + home.string(), "PATH=" + (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
         "fluxbox", "-rc", init.string()},
        -1);
    if (!openbox_) return "fluxbox could not be started (is fluxbox installed? tools/install-deps.sh installs it)";
  } else if (windowManager_ == "metacity") {
    // Its settings from memory, none of the user's; no compositing (Xvfb has no GL), and no session
    // manager to ask.
    openbox_ = spawn({"env", "GSETTINGS_BACKEND=memory", "metacity", "--sm-disable", "--no-composite"}, -1);
    if (!openbox_) return "metacity could not be started (is metacity installed? tools/install-deps.sh installs it)";
  } else {
    const auto config = folder_.path() / "rc.xml";
    std::string text = kOpenboxConfig;
    // 6 is the length of "%KEYS%", which is replaced by the caller's openbox <keybind> elements.
    text.replace(text.find("%KEYS%"), 6, windowManagerKeys_);
    std::ofstream(config) << text;
    openbox_ = spawn({"openbox", "--config-file", config.string(), "--sm-disable"}, -1);
    if (!openbox_) return "openbox could not be started (is openbox installed? tools/install-deps.sh installs it)";
  }
  // openbox is up once it announces itself on the root window.
  const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
  const bool up = waitFor(
      [&] {
        auto* r = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root_, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        // A single window value means the window manager has set its check window.
        const bool ok = r && r->value_len == 1;
        std::free(r);
        return ok;
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  if (!up) return windowManager_ + " did not start on " + display_;
  // The property comes before openbox serves map requests: it is ready once it maps a window.
  const xcb_window_t probe = xcb_generate_id(connection_);
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // StructureNotify on the probe itself makes its MapNotify reach this connection, whoever does
  // the mapping.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  bool mapped = false;
  const auto probeDeadline = SteadyClock::now() + kWaitBound;
  while (!mapped && SteadyClock::now() < probeDeadline) {
    // The window manager intercepts the map. If no MapNotify comes within 300 ms, the probe is
    // unmapped and mapped again, so a request made too early is repeated.
    xcb_map_window(connection_, probe);
    xcb_flush(connection_);
    const auto retry = SteadyClock::now() + std::chrono::milliseconds(300);
    while (!mapped && SteadyClock::now() < retry) {
      if (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
        // Masking with 0x7F drops the bit marking sent events. Every other event is read and
        // thrown away here.
        mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
        std::free(e);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    if (!mapped) xcb_unmap_window(connection_, probe);
  }
  xcb_destroy_window(connection_, probe);
  xcb_flush(connection_);
  if (!mapped) return windowManager_ + " on " + display_ + " never mapped a window";
  return {};
}

void XSession::pauseWindowManager(bool paused) {
  // A paused manager queues client requests without dying. The destructor resumes it before
  // stopping it.
  if (openbox_ > 0) ::kill(openbox_, paused ? SIGSTOP : SIGCONT);
}

void XSession::stopServer() {
  stopProcess(xvfb_);
  // Zeroed so the destructor does not stop it a second time.
  xvfb_ = 0;
}

xcb_atom_t XSession::atom(const char* name) {
  // only_if_exists is 0, so the server creates the atom when it is new. XCB_ATOM_NONE is returned
  // only when no reply came.
  auto* r =
      xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

XSession::Client* XSession::startProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto client = std::make_unique<Client>();
  // The pipe gets both stdout and stderr (mergeStderr). The parent closes its write end at once,
  // so the read end sees end of file when the program exits.
  client->pid = spawn(argv, fds[1], -1, true);
  ::close(fds[1]);
  client->out = fds[0];
  if (!client->pid) return nullptr;
  // Owned by clients_ from here; the destructor stops the program and closes the pipe.
  clients_.push_back(std::move(client));
  return clients_.back().get();
}

XSession::Client* XSession::startClient(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> argv{KX_X11_TEST_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  auto client = std::make_unique<Client>();
  client->pid = spawn(argv, fds[1]);
  ::close(fds[1]);
  client->out = fds[0];
  if (!client->pid) {
    ::close(fds[0]);
    return nullptr;
  }
  Client* c = client.get();
  // Kept in clients_ before the ready check, so a client that never reports ready is still stopped
  // by the destructor.
  clients_.push_back(std::move(client));
  const auto line = readLine(*c, kWaitBound);
  // The client first prints "ready", followed by the ids of its mapped windows in decimal.
  if (!line || line->rfind("ready", 0) != 0) return nullptr;
  // strtoul skips the space before each id. For "ready 41 42", at goes 5, then 8 (reading 42),
  // then npos.
  size_t at = 5;
  while (at < line->size()) {
    c->windows.push_back(static_cast<xcb_window_t>(std::strtoul(line->c_str() + at, nullptr, 10)));
    at = line->find(' ', at + 1);
    if (at == std::string::npos) break;
  }
  return c;
}

bool XSession::readUntil(Client& client, const std::string& prefix, std::string& output,
                         std::chrono::milliseconds perLine) {
  // Every line read is appended, the matching one included. Lines that do not match are not put
  // back.
  while (auto line = readLine(client, perLine)) {
    output += *line + "\n";
    if (line->rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string XSession::readRest(Client& client, std::chrono::milliseconds quiet) {
  std::string out;
  while (auto line = readLine(client, quiet)) out += *line + "\n";
  return out;
}

std::array<int, 4> XSession::rootRect(xcb_window_t window) {
  // The root position of the window's (0,0) gives its top-left corner. The size comes from
  // GetGeometry, which sends a separate request.
  auto* t = xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, window, root(), 0, 0),
                                            nullptr);
  auto* g = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
  std::array<int, 4> r{-1, -1, 0, 0};
  // Both replies are needed; otherwise x and y stay -1 and the size stays 0.
  if (t && g) r = {t->dst_x, t->dst_y, g->width, g->height};
  std::free(t);
  std::free(g);
  return r;
}

bool XSession::keyFreeAt(const std::string& xkbName, uint16_t modifiers) {
  const xcb_keycode_t key = keycodeAt(xkbName);
  // Asked and let go with the server held: a client grabbing its keys anew in that instant (a
  // window manager does on a keymap change) does not lose them to the question.
  xcb_grab_server(connection_);
  const auto cookie =
      xcb_grab_key_checked(connection_, 0, root(), modifiers, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_ungrab_key(connection_, key, root(), modifiers);
  xcb_ungrab_server(connection_);
  // The check comes after the server is released; it waits for the reply to the grab sent earlier.
  xcb_generic_error_t* e = xcb_request_check(connection_, cookie);
  const bool isFree = e == nullptr;
  std::free(e);
  return isFree;
}

std::optional<std::string> XSession::readLine(Client& client, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  // `pending` holds bytes past the last full line between calls, so a read that returns several
  // lines serves the later calls too.
  while (client.pending.find('\n') == std::string::npos) {
    // Looks at least once, however short the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{client.out, POLLIN, 0};
    // The remaining time is clamped at 0, so a spent timeout still polls once without blocking.
    if (::poll(&p, 1, int(std::max<long long>(left, 0))) <= 0) {
      // Ends the wait only when time has run out; an early poll return, such as from a signal,
      // goes round again.
      if (left <= 0) return std::nullopt;
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(client.out, buf, sizeof buf);
    // End of file or a read error gives nullopt; an unfinished last line stays in pending.
    if (n <= 0) return std::nullopt;
    client.pending.append(buf, size_t(n));
  }
  const size_t nl = client.pending.find('\n');
  std::string line = client.pending.substr(0, nl);
  client.pending.erase(0, nl + 1);
  return line;
}

bool XSession::waitExit(Client& client, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    int status = 0;
    if (::waitpid(client.pid, &status, WNOHANG) == client.pid) {
      // Pid 0 marks the client as reaped, so the destructor leaves it alone.
      client.pid = 0;
      client.status = status;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void XSession::key(platform::CGKeyCode key, bool press) {
  // Uses the first keycode the keymap gives for the key; a key absent from the current layout
  // sends nothing.
  const auto codes = keymap_.keycodesOf(key);
  if (codes.empty()) return;
  xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, codes.front(), XCB_CURRENT_TIME, XCB_NONE,
                      0, 0, 0);
  xcb_flush(connection_);
}

void XSession::keyAt(const std::string& xkbName, bool press) {
  const xcb_keycode_t code = keycodeAt(xkbName);
  if (!code) return;
  xcb_test_fake_input(connection_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(connection_);
}

// GetInputFocus has a reply, and waiting for it means the server has handled every earlier
// request.
void XSession::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

bool XSession::setLayout(const std::string& layout) {
  const pid_t pid = spawn({"setxkbmap", "-display", display_, layout}, -1);
  if (!pid) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  keymap_.load(connection_);
  return ok;
}

xcb_window_t XSession::activeWindow() {
  auto* r = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
  xcb_window_t w = 0;
  // The first 32-bit word of _NET_ACTIVE_WINDOW; 0 when the property is absent or has no single
  // value.
  if (r && r->value_len == 1) w = *static_cast<uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  return w;
}

uint32_t XSession::wmState(xcb_window_t window) {
  const xcb_atom_t state = atom("WM_STATE");
  // WM_STATE has the type WM_STATE; its first word is the state.
  auto* r = xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, state, state, 0, 2), nullptr);
  uint32_t v = 0;
  if (r && r->value_len >= 1 && r->format == 32) v = *static_cast<uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  return v;
}

bool XSession::takesInput(xcb_window_t window) {
  auto* r = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr);
  constexpr uint32_t kInputHint = 1;
  bool takes = true;
  // Word 0 of WM_HINTS holds the flags, word 1 the input field. Flags 1 with input 0 gives false;
  // flags 0 gives true whatever the input is.
  if (r && r->format == 32 && r->value_len >= 2) {
    const auto* hints = static_cast<const uint32_t*>(xcb_get_property_value(r));
    takes = !(hints[0] & kInputHint) || hints[1] != 0;
  }
  std::free(r);
  return takes;
}

bool XSession::activateAndWait(xcb_window_t window) {
  const auto aMoment = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  if (!waitFor([&] { return takesInput(window); }, aMoment)) return false;
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = window;
  e.type = atom("_NET_ACTIVE_WINDOW");
  // In EWMH, source indication 2 means a pager, which window managers obey without checking focus
  // stealing.
  e.data.data32[0] = 2;
  // EWMH root-window requests are sent to the root with both substructure masks, so the window
  // manager receives them.
  xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  xcb_flush(connection_);
  return waitFor([&] { return activeWindow() == window; }, aMoment);
}

std::string XSession::setMonitors(const std::vector<Monitor>& monitors) {
  xcb_connection_t* c = connection_;
  auto* version = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
  // SetMonitor exists only from RandR 1.5 onward.
  const bool recent = version && (version->major_version > 1 || version->minor_version >= 5);
  std::free(version);
  if (!recent) return "the X server on " + display_ + " has no RandR 1.5 (monitors)";
  auto* resources =
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root_), nullptr);
  xcb_randr_output_t output = 0;
  if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
    output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
  std::free(resources);
  // Monitors from an earlier call are deleted first, so the call replaces them rather than adding.
  for (xcb_atom_t name : monitorNames_) xcb_randr_delete_monitor(c, root_, name);
  monitorNames_.clear();
  std::vector<xcb_void_cookie_t> cookies;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    const std::string name = "KX-" + std::to_string(i);
    // The request by hand: the library's own form of it miscounts its length and aborts.
    struct {
      uint8_t major, minor;
      uint16_t length;
      xcb_window_t window;
      xcb_randr_monitor_info_t info;
      xcb_randr_output_t outputs[1];
    } request{};
    request.window = root_;
    request.info.name = atom(name.c_str());
    request.info.primary = m.primary;
    request.info.nOutput = (i == 0 && output) ? 1 : 0;
    request.info.x = int16_t(m.x);
    request.info.y = int16_t(m.y);
    request.info.width = uint16_t(m.width);
    request.info.height = uint16_t(m.height);
    // Assumes 4 px per millimetre; for example, 1440 px wide gives 360 mm.
    request.info.width_in_millimeters = uint32_t(m.width / 4);
    request.info.height_in_millimeters = uint32_t(m.height / 4);
    request.outputs[0] = output;
    // 8 bytes of header (opcodes, length, window) plus 24 of monitor info plus one 4-byte output.
    static_assert(sizeof request == 8 + 24 + 4);
    // xcb_send_request may use the two iovecs before the one it is given, so the request sits in
    // parts[2]. xcb fills in the opcodes and the length from the iovec size.
    struct iovec parts[3];
    parts[2].iov_base = &request;
    // Without an output, the trailing 4 bytes are left off, giving 32 bytes instead of 36, so the
    // length matches nOutput.
    parts[2].iov_len = sizeof request - (request.info.nOutput ? 0 : 4);
    xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    cookies.push_back(xcb_void_cookie_t{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)});
    monitorNames_.push_back(request.info.name);
  }
  // All requests are sent first, then checked, so the server handles them in one go. Only the
  // first refusal is reported.
  for (auto cookie : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
      const int code = e->error_code;
      std::free(e);
      return "RandR refused a monitor on " + display_ + " (X error " + std::to_string(code) + ")";
    }
  return {};
}

void XSession::rootMessage(const char* type, uint32_t value) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = root_;
  e.type = atom(type);
  e.data.data32[0] = value;
  xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&e));
  // The round trip makes sure the window manager can already have read the message when this
  // returns.
  sync();
}

std::vector<uint32_t> XSession::rootCardinals(const char* property) {
  auto* r = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_CARDINAL, 0, 1024), nullptr);
  std::vector<uint32_t> out;
  if (r && r->format == 32) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
    out.assign(v, v + r->value_len);
  }
  std::free(r);
  return out;
}

void XSession::warpPointer(int x, int y) {
  // No source window, so the pointer moves to absolute root coordinates.
  xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, int16_t(x), int16_t(y));
  sync();
}

bool XSession::ownSelection(const std::string& name, bool own) {
  // Created once, on first use: a 1×1 input-only window off screen that only serves as a selection
  // owner.
  if (!selectionWindow_) {
    selectionWindow_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, selectionWindow_, root_, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  }
  const xcb_atom_t selection = atom(name.c_str());
  const xcb_window_t owner = own ? selectionWindow_ : xcb_window_t(XCB_NONE);
  xcb_set_selection_owner(connection_, owner, selection, XCB_CURRENT_TIME);
  auto* r = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
  // Reads the owner back, because SetSelectionOwner has no reply to tell whether it took effect.
  const bool ok = r && r->owner == owner;
  std::free(r);
  return ok;
}

bool XSession::windowExists(xcb_window_t window) {
  xcb_generic_error_t* error = nullptr;
  // A gone window yields an error and no reply; the error is freed unread.
  auto* r = xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), &error);
  std::free(error);
  const bool there = r != nullptr;
  std::free(r);
  return there;
}

std::optional<XSession::Placement> XSession::placement(xcb_window_t window) {
  xcb_generic_error_t* e1 = nullptr;
  xcb_generic_error_t* e2 = nullptr;
  xcb_generic_error_t* e3 = nullptr;
  // All three requests are sent before any reply is awaited, so they cost one round trip together.
  auto geometryCookie = xcb_get_geometry(connection_, window);
  auto originCookie = xcb_translate_coordinates(connection_, window, root_, 0, 0);
  auto attributesCookie = xcb_get_window_attributes(connection_, window);
  auto* geometry = xcb_get_geometry_reply(connection_, geometryCookie, &e1);
  auto* origin = xcb_translate_coordinates_reply(connection_, originCookie, &e2);
  auto* attributes = xcb_get_window_attributes_reply(connection_, attributesCookie, &e3);
  std::optional<Placement> out;
  if (geometry && origin && attributes)
    out =
        Placement{origin->dst_x, origin->dst_y, geometry->width, geometry->height, geometry->depth, attributes->visual};
  // free of a null pointer does nothing, so missing replies and absent errors are freed alike.
  for (void* p : {static_cast<void*>(geometry), static_cast<void*>(origin), static_cast<void*>(attributes),
                  static_cast<void*>(e1), static_cast<void*>(e2), static_cast<void*>(e3)})
    std::free(p);
  return out;
}

bool XSession::waitFor(const std::function<bool()>& done, const std::function<void()>& step,
                       std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  // done() is checked before each step(), so nothing waits when it already holds. A step() that
  // runs long can overrun the deadline by its own length.
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    step();
  }
  return true;
}

}  // namespace kx_test
