/*
 * Turns raw window property bytes into usable values, and finds an application's desktop entry and
 * icon from files on disk. iconFromNetWmIcon walks the packed entries, keeps the one
 * betterIconSide prefers and copies it into a premultiplied Cairo surface. windowText,
 * stringPropertyText and parseWindowClass turn names into bounded UTF-8. findDesktopEntry searches
 * each folder from applicationFolders and hands the matching file to readDesktopEntry. themeIcon
 * turns that entry's Icon value into a PNG read through readIconFile.
 */
#include "platform/desktop/x11/x11_properties.h"

#include <cairo.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/app/directories.h"
#include "platform/text/utf16.h"

namespace platform::x11 {

// A non-positive wanted counts as 1. With wanted 48, a side of 64 beats 128 because both fit and
// 64 is smaller. A side of 32 beats 16 because neither fits and 32 is larger.
bool betterIconSide(uint32_t side, uint32_t current, int wanted) {
  if (current == 0) return true;
  const uint32_t cell = uint32_t(std::max(wanted, 1));
  const bool fits = side >= cell, currentFits = current >= cell;
  if (fits != currentFits) return fits;
  return fits ? side < current : side > current;
}

std::optional<Image> iconFromNetWmIcon(const uint32_t* words, size_t count, int wanted) {
  size_t best = SIZE_MAX, bestW = 0, bestH = 0;
  uint32_t bestSide = 0;
  // For entries 16x16, 32x32 and 64x64 with wanted 48, the choice moves from 16 to 32 to 64.
  for (size_t at = 0; at + 2 <= count;) {
    const uint32_t w = words[at], h = words[at + 1];
    if (w == 0 || h == 0 || w > kMaxIconSide || h > kMaxIconSide) break;  // nothing after it can be trusted
    // The kMaxIconSide check above keeps this at most 1024×1024, so it cannot overflow.
    const size_t pixels = size_t(w) * h;
    // at + 2 <= count holds here, so the subtraction cannot wrap.
    if (pixels > count - at - 2) break;  // claims more than the property holds
    if (betterIconSide(std::max(w, h), bestSide, wanted))
      best = at + 2, bestW = w, bestH = h, bestSide = std::max(w, h);
    at += 2 + pixels;
  }
  if (best == SIZE_MAX) return std::nullopt;
  // bestW and bestH are at most kMaxIconSide, so the int casts are exact.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(bestW), int(bestH));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  // Flush before writing to the data directly, then mark_dirty afterwards so Cairo sees the new
  // pixels.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (size_t y = 0; y < bestH; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + y * size_t(stride));
    for (size_t x = 0; x < bestW; ++x) {
      const uint32_t p = words[best + y * bestW + x];
      const uint32_t a = p >> 24;
      // Cairo wants premultiplied alpha; the property holds it straight.
      const uint32_t r = ((p >> 16) & 0xFF) * a / 255, g = ((p >> 8) & 0xFF) * a / 255, b = (p & 0xFF) * a / 255;
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(surface);
  // The shared_ptr owns the surface from here and destroys it with cairo_surface_destroy.
  Image image(std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy));
  image.setSize(Size{double(bestW), double(bestH)});
  return image;
}

std::string windowText(std::string_view bytes) {
  // Sanitizing first means every multi-byte sequence is whole, so the three-byte skip below never
  // splits a character.
  const std::string text = sanitizeUtf8(bytes);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // Embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) would turn the text
    // around it in the panel; a name keeps its own order.
    if (c == 0xE2 && i + 2 < text.size()) {
      // U+202A to U+202E encode as E2 80 AA to E2 80 AE, and U+2066 to U+2069 as E2 81 A6 to E2 81
      // A9.
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  if (out.size() > 256) out = utf16Prefix(out.substr(0, 256), 256);
  return out;
}

std::string stringPropertyText(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  // Every Latin-1 byte is one character: the text grows to at most twice its size.
  iconv_t latin1 = iconv_open("UTF-8", "ISO-8859-1");
  if (latin1 == iconv_t(-1)) return sanitizeUtf8(bytes);
  std::string out(bytes.size() * 2, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size(), outLeft = out.size();
  char* to = out.data();
  // Without a NUL, the whole input is the instance and the class stays empty. "xterm\0XTerm\0"
  // gives instance "xterm" and class "XTerm".
  const size_t done = iconv(latin1, &in, &inLeft, &to, &outLeft);
  iconv_close(latin1);
  if (done == size_t(-1)) return sanitizeUtf8(bytes);
  out.resize(out.size() - outLeft);
  return out;
}

WindowClass parseWindowClass(std::string_view bytes) {
  WindowClass out;
  const size_t nul = bytes.find('\0');
  out.instance = windowText(bytes.substr(0, nul));
  if (nul != std::string_view::npos) {
    std::string_view rest = bytes.substr(nul + 1);
    out.className = windowText(rest.substr(0, rest.find('\0')));
  }
  return out;
}

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<std::filesystem::path> applicationFolders() {
  // The user folder comes first, then each listed folder in order, and an unset or empty
  // XDG_DATA_DIRS falls back to the two defaults.
  std::vector<std::filesystem::path> out{userDataDirectory() / "applications"};
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  // A trailing colon, as in "/a:", leaves start equal to the size and yields an empty piece that
  // is skipped. An empty piece from "::" is skipped the same way.
  while (start <= list.size()) {
    const size_t colon = list.find(':', start);
    const std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Only absolute folders count; a relative one would depend on where the program was started.
    if (!dir.empty() && dir[0] == '/') out.push_back(std::filesystem::path(dir) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace

std::optional<DesktopEntry> readDesktopEntry(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  // "org.example.Editor.desktop" gives the id "org.example.Editor".
  entry.id = std::filesystem::path(path).stem().string();
  std::string line, wmClass;
  bool inGroup = false;
  size_t lines = 0;
  // Reading stops after 1999 lines, which bounds the work on a huge file.
  while (std::getline(in, line) && ++lines < 2000) {
    if (!line.empty() && line[0] == '[') {
      // Any other group header ends the [Desktop Entry] group, so its keys are ignored.
      inGroup = line.rfind("[Desktop Entry]", 0) == 0;
      continue;
    }
    if (!inGroup) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // Keys must match exactly, so "Name[fr]" is not "Name". The first Name and the first Icon in
    // the group win.
    if (key == "Name" && entry.name.empty())
      entry.name = windowText(value);
    else if (key == "Icon" && entry.icon.empty())
      entry.icon = windowText(value);
  }
  if (entry.name.empty()) return std::nullopt;
  return entry;
}

namespace {
std::vector<std::filesystem::path> dataFolders() {
  std::vector<std::filesystem::path> out;
  for (const auto& apps : applicationFolders()) out.push_back(apps.parent_path());
  return out;
}

std::optional<Image> readIconFile(const std::filesystem::path& path) {
  std::error_code ec;
  // Errors from both calls land in ec, which is tested last. A file too large to stat still fails
  // the size test.
  if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > (4u << 20) || ec)
    return std::nullopt;
  auto image = Image::fromPNGFile(path.string());
  if (!image || image->pixelWidth() > int(kMaxIconSide) || image->pixelHeight() > int(kMaxIconSide))
    return std::nullopt;
  return *image;
}
}  // namespace

std::optional<Image> themeIcon(const std::string& icon) {
  if (icon.empty()) return std::nullopt;
  if (icon[0] == '/')
    return icon.size() > 4 && icon.substr(icon.size() - 4) == ".png" ? readIconFile(icon) : std::nullopt;
  // A name, never a path: nothing outside the icon folders is read.
  if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return std::nullopt;
  // The outer loop is over folders, so any size in an earlier folder wins over every size in a
  // later one. pixmaps is tried only after the hicolor folders of every data folder.
  static const char* const kSizes[] = {"128x128", "256x256", "96x96", "64x64", "512x512", "48x48", "32x32"};
  for (const auto& data : dataFolders()) {
    for (const char* size : kSizes)
      if (auto image = readIconFile(data / "icons" / "hicolor" / size / "apps" / (icon + ".png"))) return image;
  }
  for (const auto& data : dataFolders())
    if (auto image = readIconFile(data / "pixmaps" / (icon + ".png"))) return image;
  return std::nullopt;
}

std::optional<DesktopEntry> findDesktopEntry(const WindowClass& wmClass) {
  const std::string cls = lower(wmClass.className), inst = lower(wmClass.instance);
  if (cls.empty() && inst.empty()) return std::nullopt;
  std::optional<std::string> byName;
  for (const auto& folder : applicationFolders()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    // A missing or unreadable folder sets ec and is skipped. Files come in directory order, which
    // the filesystem decides.
    for (; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      if (p.extension() != ".desktop") continue;
      // StartupWMClass is the sure match; read it first.
      std::ifstream in(p);
      std::string line;
      size_t lines = 0;
      while (std::getline(in, line) && ++lines < 2000)
        if (line.rfind("StartupWMClass=", 0) == 0) {
          // 15 is the length of "StartupWMClass=".
          const std::string v = lower(line.substr(15));
          if (!v.empty() && (v == cls || v == inst)) return readDesktopEntry(p.string());
        }
      // Only the first name match is kept, but the scan goes on so a StartupWMClass match in a
      // later file can still win.
      if (!byName) {
        const std::string stem = lower(p.stem().string());
        // The last dot-separated part lets class "editor" match "org.example.Editor".
        const std::string last = stem.substr(stem.rfind('.') == std::string::npos ? 0 : stem.rfind('.') + 1);
        if (stem == cls || stem == inst || (!cls.empty() && last == cls)) byName = p.string();
      }
    }
  }
  if (byName) return readDesktopEntry(*byName);
  return std::nullopt;
}

}  // namespace platform::x11
