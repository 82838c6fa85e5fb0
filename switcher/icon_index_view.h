#pragma once
// The small round label near a cell's bottom-right corner telling which number key selects it:
// a white number on a dark disc with a light ring. Shows nothing past 9 or with "ShowNumKeys" off.

#include <cstdint>

#include "platform/desktop/view.h"

class NumKeysTextField : public platform::TextField {
 public:
  explicit NumKeysTextField(const platform::Rect& frame);
  bool acceptsFirstResponder() const override { return false; }
};

class IconIndexView : public platform::View {
 public:
  IconIndexView(const platform::Rect& frame, uint64_t index);
  uint64_t index() const { return index_; }
  void drawRect(platform::Canvas& canvas, const platform::Rect& dirty) override;

 private:
  uint64_t index_;
};
