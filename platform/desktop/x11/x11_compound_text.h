#pragma once
// COMPOUND_TEXT, the ISO 2022 encoding that older clients (xterm among them) give their names in
// whenever a name is not all Latin-1, turned into UTF-8 by libX11's own converter. That converter
// asks its display for the encodings' atoms: a display of its own is opened on first need, asked
// for them once, and then only ever answers from its cache, so nothing of it waits on the server
// afterwards, and the session's connection stays xcb's alone.

#include <optional>
#include <string>
#include <string_view>

struct _XDisplay;

namespace platform::x11 {

class CompoundTextDecoder {
 public:
  // `display` is the name the session connected with (empty: $DISPLAY).
  explicit CompoundTextDecoder(std::string display);
  ~CompoundTextDecoder();
  CompoundTextDecoder(const CompoundTextDecoder&) = delete;
  CompoundTextDecoder& operator=(const CompoundTextDecoder&) = delete;

  // The text of a COMPOUND_TEXT value as UTF-8, its elements (a value may hold several, each ended
  // by a NUL) joined by NULs; parts the converter cannot read are left out. None when there is no
  // converter (the display cannot be opened).
  std::optional<std::string> decode(std::string_view bytes);

 private:
  bool ready();
  std::string display_;
  _XDisplay* xlib_ = nullptr;
  bool failed_ = false;
};

}  // namespace platform::x11
