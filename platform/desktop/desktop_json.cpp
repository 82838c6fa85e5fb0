#include "platform/desktop/desktop_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

#include "platform/app/file_io.h"
#include "platform/data/json.h"

namespace platform {

namespace {

using json = nlohmann::json;

// A distinct type lets loadDesktopJSON catch the builder's own refusals apart from the JSON
// library's exceptions; any other exception is not caught there.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Joins path and problem, e.g. fail("windows[2].owner", "missing") reads "windows[2].owner:
// missing"; being noreturn, callers go on as if the check passed.
[[noreturn]] void fail(const std::string& where, const std::string& problem) {
  throw LoadError(where + ": " + problem);
}

// Also refuses a non-object, so callers may index the value afterwards; an unknown key is reported
// with its own path, e.g. "screens[0].frme: unknown key".
void onlyKeys(const json& obj, const std::string& where, std::set<std::string> allowed) {
  if (!obj.is_object()) fail(where, "expected an object");
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!allowed.count(it.key())) fail(where + "." + it.key(), "unknown key");
}

// An integer within [min, max]; anything outside is refused rather than narrowed.
int64_t integer(const json& v, const std::string& where, int64_t min, int64_t max) {
  // True for integers stored signed or unsigned; a float such as 1.0 is refused.
  if (!v.is_number_integer()) fail(where, "expected an integer");
  // Non-negative numbers arrive unsigned and may exceed what a signed 64-bit value holds.
  const bool inRange = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(max) &&
                                                    (min <= 0 || v.get<uint64_t>() >= static_cast<uint64_t>(min))
                                              : v.get<int64_t>() >= min && v.get<int64_t>() <= max;
  // Example: pid 0 with min 1 arrives unsigned, passes 0 <= max, but fails 0 >= 1 and is refused;
  // an unsigned 2^63 fails the max test before it could wrap to a negative int64.
  if (!inRange) fail(where, "out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
  // Only reached in range, so this conversion is exact.
  return v.get<int64_t>();
}

// Accepts integers and floats alike; the caller applies any range.
double number(const json& v, const std::string& where) {
  if (!v.is_number()) fail(where, "expected a number");
  return v.get<double>();
}

// The limit is in bytes, not characters; paths pass kMaxDesktopPathBytes instead of the text
// default.
std::string string(const json& v, const std::string& where, size_t maxBytes = kMaxDesktopTextBytes) {
  if (!v.is_string()) fail(where, "expected a string");
  // Read by reference so the size check runs before the one copy made on return.
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() > maxBytes) fail(where, "longer than " + std::to_string(maxBytes) + " bytes");
  return s;
}

bool boolean(const json& v, const std::string& where) {
  if (!v.is_boolean()) fail(where, "expected true or false");
  return v.get<bool>();
}

// Each element gets its own path, e.g. "bounds[2]"; a zero size passes here, callers that need
// area check it.
Rect rect(const json& v, const std::string& where) {
  if (!v.is_array() || v.size() != 4) fail(where, "expected [x, y, width, height]");
  Rect r(number(v[0], where + "[0]"), number(v[1], where + "[1]"), number(v[2], where + "[2]"),
         number(v[3], where + "[3]"));
  if (r.size.width < 0 || r.size.height < 0) fail(where, "width and height must not be negative");
  return r;
}

// A screen lies within kMaxScreenCoordinate of the origin and is at most kMaxScreenSide points
// on each side, so it can be drawn.
Rect screenRect(const json& v, const std::string& where) {
  // Adds screen bounds to rect's checks: [0, 0, 1920, 1080] passes, an x of 2e6 or a width of
  // 10000 is refused.
  const Rect r = rect(v, where);
  if (std::abs(r.origin.x) > kMaxScreenCoordinate || std::abs(r.origin.y) > kMaxScreenCoordinate)
    fail(where, "a screen lies within " + std::to_string(static_cast<int64_t>(kMaxScreenCoordinate)) +
                    " points of the origin");
  if (r.size.width > kMaxScreenSide || r.size.height > kMaxScreenSide)
    fail(where,
         "a screen is at most " + std::to_string(static_cast<int64_t>(kMaxScreenSide)) + " points wide and high");
  return r;
}

// Window edges and points beyond any screen by far are pulled in to kMaxWindowCoordinate: what
// lies out there is never seen, and the arithmetic on such values stays exact and bounded.
double clampCoordinate(double v) { return std::clamp(v, -kMaxWindowCoordinate, kMaxWindowCoordinate); }

// Clamps the edges rather than origin and size, so both edges end inside the limit: x -2e7 with
// width 3e7 gives edges -1e7 and 1e7, i.e. x -1e7, width 2e7.
Rect clampedWindowRect(const Rect& r) {
  const double x0 = clampCoordinate(r.minX()), x1 = clampCoordinate(r.maxX());
  const double y0 = clampCoordinate(r.minY()), y1 = clampCoordinate(r.maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// An empty list always passes; only the count is checked.
void atMost(const json& list, size_t count, const std::string& where, const std::string& what) {
  if (list.size() > count) fail(where, "at most " + std::to_string(count) + " " + what);
}

// Parsing is left to Color::fromHex; any text it rejects is refused with the accepted forms named.
Color color(const json& v, const std::string& where) {
  auto c = Color::fromHex(string(v, where));
  if (!c) fail(where, "expected a colour \"#rrggbb\" or \"#rrggbbaa\"");
  return *c;
}

// The lead byte gives the length: 0xF0 and up four bytes, 0xE0 three, 0xC0 two, anything else one;
// the cut stops at the end of a shorter name. An empty name gets "?".
std::string firstGlyph(const std::string& name) {
  if (name.empty()) return "?";
  // One UTF-8 character.
  size_t len = 1;
  const unsigned char c = name[0];
  if (c >= 0xF0)
    len = 4;
  else if (c >= 0xE0)
    len = 3;
  else if (c >= 0xC0)
    len = 2;
  return name.substr(0, std::min(len, name.size()));
}

// The name's hash, modulo the eight entries, picks the colour, so one name gets one colour within
// a run; std::hash values are implementation-defined, so another build may pick differently.
Color defaultIconColor(const std::string& key) {
  static const Color palette[] = {{0.20, 0.47, 0.96, 1}, {0.95, 0.42, 0.20, 1}, {0.30, 0.69, 0.31, 1},
                                  {0.61, 0.35, 0.71, 1}, {0.90, 0.22, 0.27, 1}, {0.10, 0.62, 0.66, 1},
                                  {0.96, 0.70, 0.10, 1}, {0.40, 0.45, 0.50, 1}};
  return palette[std::hash<std::string>{}(key) % (sizeof palette / sizeof *palette)];
}

// The icon files of one load: each file is decoded once, however many applications name it,
// and all of them together hold at most kMaxDesktopIconPixels pixels, so a small file cannot make
// the load decode (and keep) one large image over and over. A stand-in icon is drawn once for
// each colour and glyph and shared the same way: a thousand applications named "A..." in one of
// a few colours cost a few drawings, not a thousand.
struct IconFiles {
  std::map<std::string, Image> decoded;  // by the file's resolved path
  // Each newly decoded file's pixel count is taken off this; a repeat of a known path costs
  // nothing.
  uint64_t pixelsLeft = kMaxDesktopIconPixels;
  // Keyed by all four colour components plus the glyph, so only an exact match shares a drawing.
  std::map<std::tuple<double, double, double, double, std::string>, Image> generated;

  // Looks the pair up first and draws only on a miss, storing the drawing for later applications
  // of the same load.
  Image standIn(const Color& c, const std::string& glyph) {
    const auto key = std::make_tuple(c.red, c.green, c.blue, c.alpha, glyph);
    if (auto known = generated.find(key); known != generated.end()) return known->second;
    return generated.emplace(key, Image::generatedIcon(c, glyph)).first->second;
  }
};

Image icon(const json* v, const std::string& where, const std::string& name, const std::string& baseDir,
           IconFiles& files) {
  if (!v) return files.standIn(defaultIconColor(name), firstGlyph(name));
  if (v->is_string()) {
    std::filesystem::path p(string(*v, where, kMaxDesktopPathBytes));
    // loadDesktopFile passes the file's own directory, or "." when it has none.
    if (p.is_relative()) p = std::filesystem::path(baseDir) / p;
    // Links and "x/../" name the file they lead to; a path that does not resolve is read as it
    // stands, for the reader's own error.
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(p, ec);
    // Two spellings of one existing file share an entry; an unresolvable path keys by its joined
    // form.
    const std::string key = ec ? p.string() : resolved.string();
    if (auto known = files.decoded.find(key); known != files.decoded.end()) return known->second;
    // The reader is given only what remains of the shared budget, so the limit covers all files
    // together.
    auto img = Image::fromPNGFile(p.string(), files.pixelsLeft);
    // The reader's out-of-range error is reported as the desktop-wide budget being spent.
    if (!img && img.error().is(kDataErrorDomain, static_cast<int64_t>(DataErrorCode::OutOfRange)))
      fail(where, p.string() + ": the icon files of one desktop hold at most " + std::to_string(kMaxDesktopIconPixels) +
                      " pixels together: " + img.errorMessage());
    // The file reader's errors already name the file.
    if (!img)
      fail(where, readProblem(img.error()) != FileReadProblem::None ? img.errorMessage()
                                                                    : p.string() + ": " + img.errorMessage());
    // Charged only after a successful decode, and only once per key.
    files.pixelsLeft -= uint64_t(img->pixelWidth()) * uint64_t(img->pixelHeight());
    files.decoded.emplace(key, *img);
    // The map keeps its own stored entry; the decoded value itself is moved out to the caller.
    return std::move(img).value();
  }
  // Either key may be left out; each then defaults from the application's name, as for an absent
  // icon.
  onlyKeys(*v, where, {"color", "glyph"});
  const Color c = v->contains("color") ? color(v->at("color"), where + ".color") : defaultIconColor(name);
  const std::string glyph = v->contains("glyph") ? string(v->at("glyph"), where + ".glyph") : firstGlyph(name);
  return files.standIn(c, glyph);
}

// The section order matters: the mouse default needs a screen, windows and order check owners
// against the applications' pids, and the default order reads the windows just added.
std::shared_ptr<Desktop> build(const json& doc, const std::string& baseDir) {
  onlyKeys(doc, "desktop",
           {"screens", "mainScreen", "mouse", "trusted", "wallpaper", "applications", "windows", "order", "dock"});
  auto desktop = Desktop::create();

  if (!doc.contains("screens")) fail("screens", "missing; a desktop needs at least one screen");
  const json& screens = doc["screens"];
  if (!screens.is_array() || screens.empty()) fail("screens", "expected a non-empty array");
  atMost(screens, kMaxScreens, "screens", "screens");
  for (size_t i = 0; i < screens.size(); ++i) {
    const std::string w = "screens[" + std::to_string(i) + "]";
    onlyKeys(screens[i], w, {"frame", "visibleFrame"});
    if (!screens[i].contains("frame")) fail(w + ".frame", "missing");
    Screen s;
    s.frame = screenRect(screens[i]["frame"], w + ".frame");
    // A zero width or height is refused; without visibleFrame the whole frame is visible.
    if (s.frame.isEmpty()) fail(w + ".frame", "a screen must have a size");
    s.visibleFrame = s.frame;
    if (screens[i].contains("visibleFrame")) {
      // The visible part of a screen lies on it.
      s.visibleFrame = rect(screens[i]["visibleFrame"], w + ".visibleFrame").intersection(s.frame);
      // e.g. a visibleFrame wholly off the frame intersects to nothing and is refused.
      if (s.visibleFrame.isEmpty()) fail(w + ".visibleFrame", "must overlap the screen's frame");
    }
    desktop->addScreen(s);
  }
  if (doc.contains("mainScreen")) {
    // The full int64 range is allowed so that any index outside the list gets "no such screen":
    // with two screens, mainScreen 2 or -1 is refused.
    const int64_t m = integer(doc["mainScreen"], "mainScreen", std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
    if (m < 0 || m >= static_cast<int64_t>(screens.size())) fail("mainScreen", "no such screen");
    desktop->setMainScreenIndex(static_cast<size_t>(m));
  }
  if (doc.contains("mouse")) {
    const json& m = doc["mouse"];
    if (!m.is_array() || m.size() != 2) fail("mouse", "expected [x, y]");
    // Out-of-range coordinates are clamped, not refused; the point need not lie on any screen.
    desktop->setMouseLocation({clampCoordinate(number(m[0], "mouse[0]")), clampCoordinate(number(m[1], "mouse[1]"))});
  } else {
    // Index 0 exists because screens must be non-empty; a frame [0, 0, 1920, 1080] puts the mouse
    // at (960, 540).
    const Rect f = desktop->screenLayout().screens()[0].frame;
    desktop->setMouseLocation({f.midX(), f.midY()});
  }
  if (doc.contains("trusted")) desktop->setProcessTrusted(boolean(doc["trusted"], "trusted"));
  if (doc.contains("wallpaper")) {
    const json& w = doc["wallpaper"];
    if (!w.is_array() || w.size() != 2) fail("wallpaper", "expected [top colour, bottom colour]");
    desktop->setWallpaper(color(w[0], "wallpaper[0]"), color(w[1], "wallpaper[1]"));
  }

  // Filled by applications and read by windows and order to check owners.
  std::set<pid_t> pids;
  IconFiles iconFiles;
  if (doc.contains("applications")) {
    const json& apps = doc["applications"];
    if (!apps.is_array()) fail("applications", "expected an array");
    atMost(apps, kMaxApplications, "applications", "applications");
    for (size_t i = 0; i < apps.size(); ++i) {
      const std::string w = "applications[" + std::to_string(i) + "]";
      onlyKeys(apps[i], w,
               {"pid", "bundleIdentifier", "name", "bundlePath", "icon", "hidden", "activationPolicy", "agent"});
      const json& a = apps[i];
      ApplicationInfo entry;
      if (!a.contains("pid")) fail(w + ".pid", "missing");
      // Zero and negative ids are refused; a repeat is caught just below with its value named.
      const int64_t pid = integer(a["pid"], w + ".pid", 1, std::numeric_limits<pid_t>::max());
      entry.pid = static_cast<pid_t>(pid);
      if (!pids.insert(entry.pid).second) fail(w + ".pid", "process id " + std::to_string(pid) + " used twice");
      if (!a.contains("name")) fail(w + ".name", "missing");
      entry.name = string(a["name"], w + ".name");
      if (a.contains("bundleIdentifier"))
        entry.bundleIdentifier = string(a["bundleIdentifier"], w + ".bundleIdentifier");
      if (a.contains("bundlePath")) entry.bundlePath = string(a["bundlePath"], w + ".bundlePath", kMaxDesktopPathBytes);
      if (a.contains("hidden")) entry.hidden = boolean(a["hidden"], w + ".hidden");
      if (a.contains("agent")) entry.agent = boolean(a["agent"], w + ".agent");
      if (a.contains("activationPolicy")) {
        const json& p = a["activationPolicy"];
        const std::string where = w + ".activationPolicy";
        // An integer 0, 1 or 2 is cast straight to the enum; a string is matched by name; any
        // other type fails as "expected a string".
        if (p.is_number_integer()) {
          entry.activationPolicy = static_cast<ActivationPolicy>(integer(p, where, 0, 2));
        } else {
          const std::string s = string(p, where);
          if (s == "regular")
            entry.activationPolicy = ActivationPolicy::Regular;
          else if (s == "accessory")
            entry.activationPolicy = ActivationPolicy::Accessory;
          else if (s == "prohibited")
            entry.activationPolicy = ActivationPolicy::Prohibited;
          else
            fail(where, "expected \"regular\", \"accessory\" or \"prohibited\"");
        }
      }
      entry.icon = icon(a.contains("icon") ? &a["icon"] : nullptr, w + ".icon", entry.name, baseDir, iconFiles);
      desktop->addApplication(std::move(entry));
    }
  }

  if (doc.contains("windows")) {
    const json& wins = doc["windows"];
    if (!wins.is_array()) fail("windows", "expected an array");
    atMost(wins, kMaxWindows, "windows", "windows");
    // Window numbers must be unique among windows; they may coincide with process ids.
    std::set<uint32_t> numbers;
    for (size_t i = 0; i < wins.size(); ++i) {
      const std::string w = "windows[" + std::to_string(i) + "]";
      onlyKeys(wins[i], w, {"number", "owner", "title", "layer", "alpha", "bounds", "onScreen", "minimized"});
      const json& x = wins[i];
      WindowEntry entry;
      if (!x.contains("number")) fail(w + ".number", "missing");
      const int64_t n = integer(x["number"], w + ".number", 1, std::numeric_limits<uint32_t>::max());
      entry.number = static_cast<uint32_t>(n);
      if (!numbers.insert(entry.number).second)
        fail(w + ".number", "window number " + std::to_string(n) + " used twice");
      if (!x.contains("owner")) fail(w + ".owner", "missing");
      // The owner must be one of the applications listed above, so windows cannot precede their
      // applications.
      const int64_t owner = integer(x["owner"], w + ".owner", 1, std::numeric_limits<pid_t>::max());
      if (!pids.count(static_cast<pid_t>(owner)))
        fail(w + ".owner", "no application has process id " + std::to_string(owner));
      entry.owner = static_cast<pid_t>(owner);
      if (x.contains("title")) entry.title = string(x["title"], w + ".title");
      // Bounded by int, so the cast below cannot narrow.
      if (x.contains("layer"))
        entry.layer = static_cast<int>(
            integer(x["layer"], w + ".layer", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      if (x.contains("alpha")) {
        entry.alpha = number(x["alpha"], w + ".alpha");
        // Both 0 and 1 are accepted.
        if (entry.alpha < 0 || entry.alpha > 1) fail(w + ".alpha", "must be between 0 and 1");
      }
      if (!x.contains("bounds")) fail(w + ".bounds", "missing");
      // Negative sizes are refused first, then edges far off screen are pulled in.
      entry.bounds = clampedWindowRect(rect(x["bounds"], w + ".bounds"));
      if (x.contains("onScreen")) entry.onScreen = boolean(x["onScreen"], w + ".onScreen");
      if (x.contains("minimized")) entry.minimized = boolean(x["minimized"], w + ".minimized");
      desktop->addWindow(std::move(entry));
    }
  }

  if (doc.contains("order")) {
    const json& o = doc["order"];
    if (!o.is_array()) fail("order", "expected an array of process ids");
    // Each entry must be a listed pid; a repeat is not refused here and setApplicationOrder
    // receives the list as given.
    atMost(o, kMaxApplications, "order", "process ids");
    std::vector<pid_t> order;
    for (size_t i = 0; i < o.size(); ++i) {
      const std::string w = "order[" + std::to_string(i) + "]";
      const int64_t pid = integer(o[i], w, 1, std::numeric_limits<pid_t>::max());
      if (!pids.count(static_cast<pid_t>(pid))) fail(w, "no application has process id " + std::to_string(pid));
      order.push_back(static_cast<pid_t>(pid));
    }
    desktop->setApplicationOrder(order);
  } else {
    // Without an explicit order the applications are most recent in the order of their frontmost
    // windows, then in the order listed.
    std::vector<pid_t> order;
    // Each window contributes its owner, so an application with three windows appears three times
    // in the list passed on.
    for (const auto& w : desktop->windowServer().windowList(kCGWindowListOptionAll)) order.push_back(w.ownerPid);
    desktop->setApplicationOrder(order);
  }

  if (doc.contains("dock")) {
    const json& d = doc["dock"];
    if (!d.is_array()) fail("dock", "expected an array");
    // Only a title is required; the bundle identifier and badge stay empty when absent.
    atMost(d, kMaxApplications, "dock", "tiles");
    for (size_t i = 0; i < d.size(); ++i) {
      const std::string w = "dock[" + std::to_string(i) + "]";
      onlyKeys(d[i], w, {"title", "bundleIdentifier", "statusLabel"});
      DockItem item;
      if (!d[i].contains("title")) fail(w + ".title", "missing");
      item.title = string(d[i]["title"], w + ".title");
      if (d[i].contains("bundleIdentifier"))
        item.bundleIdentifier = string(d[i]["bundleIdentifier"], w + ".bundleIdentifier");
      if (d[i].contains("statusLabel")) item.statusLabel = string(d[i]["statusLabel"], w + ".statusLabel");
      desktop->addDockItem(std::move(item));
    }
  }
  return desktop;
}

}  // namespace

Result<std::shared_ptr<Desktop>> loadDesktopJSON(const std::string& text, const std::string& source,
                                                 const std::string& baseDir) {
  // Syntax errors, nesting past the parser's depth limit, and numbers no double holds (1e400).
  auto parsed = parseJson(text);
  // The parser's failure is named and prefixed with the source, e.g. "desktop.json: not valid
  // JSON: ...".
  if (!parsed) return dataError(source + ": not valid JSON: " + jsonParseProblem(parsed.error()));
  json doc = std::move(parsed).value();
  // The builder's checks unwind to here; nothing thrown leaves the loader.
  try {
    return build(doc, baseDir);
  } catch (const LoadError& e) {
    return dataError(source + ": " + e.what());
  } catch (const json::exception& e) {
    // Library exceptions raised while building also become error results carrying the source name.
    return dataError(source + ": " + jsonErrorText(e));
  }
}

Result<std::shared_ptr<Desktop>> loadDesktopFile(const std::string& path) {
  // Bounded by kMaxDesktopFileBytes and following a final link; the reader's error already names
  // the path, so it passes unchanged.
  auto bytes = readRegularFile(path, kMaxDesktopFileBytes, FinalLink::Followed);
  if (!bytes) return std::move(bytes).error();  // "PATH: problem"
  // A bare name such as "desktop.json" has an empty parent, hence "." so relative icon paths
  // resolve against the current directory.
  const auto base = std::filesystem::path(path).parent_path().string();
  return loadDesktopJSON(std::string(bytes->begin(), bytes->end()), path, base.empty() ? "." : base);
}

}  // namespace platform
