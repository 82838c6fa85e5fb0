#include "platform/desktop/x11/x11_compound_text.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace platform::x11 {

namespace {
// A lost connection must not end the program, as libX11 would by default: the decoder only
// stops decoding.
void connectionLost(Display*, void* failed) { *static_cast<bool*>(failed) = true; }
}  // namespace

CompoundTextDecoder::CompoundTextDecoder(std::string display) : display_(std::move(display)) {}

CompoundTextDecoder::~CompoundTextDecoder() {
  if (xlib_) XCloseDisplay(xlib_);
}

bool CompoundTextDecoder::ready() {
  if (xlib_ || failed_) return !failed_;
  xlib_ = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
  if (!xlib_) {
    failed_ = true;
    return false;
  }
  XSetIOErrorExitHandler(xlib_, connectionLost, &failed_);
  // The converter looks these up on every call; from here on they come from the display's cache.
  for (const char* name : {"UTF8_STRING", "COMPOUND_TEXT"})
    if (XInternAtom(xlib_, name, False) == None) failed_ = true;
  return !failed_;
}

std::optional<std::string> CompoundTextDecoder::decode(std::string_view bytes) {
  if (!ready()) return std::nullopt;
  std::vector<unsigned char> value(bytes.begin(), bytes.end());
  value.push_back(0);
  XTextProperty property{};
  property.value = value.data();
  property.encoding = XInternAtom(xlib_, "COMPOUND_TEXT", False);
  property.format = 8;
  property.nitems = bytes.size();
  char** list = nullptr;
  int count = 0;
  // A positive answer counts the characters that did not convert (left out); a negative one
  // means nothing converted.
  const int status = Xutf8TextPropertyToTextList(xlib_, &property, &list, &count);
  if (status < 0 || !list) {
    if (list) XFreeStringList(list);
    return failed_ ? std::nullopt : std::optional<std::string>(std::string());
  }
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\0');
    out += list[i];
  }
  XFreeStringList(list);
  return out;
}

}  // namespace platform::x11
