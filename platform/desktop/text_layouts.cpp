#include "platform/desktop/text_layouts.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <vector>

namespace platform::detail {

namespace {

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using LayoutRef = std::unique_ptr<PangoLayout, GObjectUnref>;
using ContextRef = std::unique_ptr<PangoContext, GObjectUnref>;

// Metrics depend on the transformation's scale and rotation, not on where the text is moved to.
using Transform = std::array<double, 4>;

// Layouts laid out under one transformation, with a Pango context of their own that is matched
// to the canvas once: updating a context on every drawing makes Pango lay its layouts out anew.
struct LayoutSet {
  Transform transform;
  ContextRef context;
  std::unordered_map<std::string, LayoutRef> layouts;
};

// Bounds on what a thread keeps; a full cache starts again empty rather than growing.
constexpr size_t kMaxSets = 8;
constexpr size_t kMaxLayoutsPerSet = 512;

std::string keyFor(const TextLayoutRequest& r) {
  std::string key;
  key.reserve(r.text.size() + 48);
  key.append(std::to_string(r.font.size)).push_back(r.font.bold ? 'b' : 'r');
  key.append(std::to_string(r.width)).push_back(char('0' + int(r.alignment)));
  key.push_back(r.ellipsizeEnd ? 'e' : '-');
  key.push_back(r.paragraphs ? 'p' : '-');
  key.push_back('|');
  key.append(r.text);
  return key;
}

LayoutSet& setFor(cairo_t* cr) {
  thread_local std::vector<std::unique_ptr<LayoutSet>> sets;
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  const Transform transform{m.xx, m.yx, m.xy, m.yy};
  for (auto& s : sets)
    if (s->transform == transform) return *s;
  if (sets.size() >= kMaxSets) sets.clear();
  auto set = std::make_unique<LayoutSet>();
  set->transform = transform;
  set->context.reset(pango_cairo_create_context(cr));
  sets.push_back(std::move(set));
  return *sets.back();
}

PangoLayout* newLayout(PangoContext* context, const TextLayoutRequest& r) {
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, systemFontFamily());
  pango_font_description_set_weight(desc, r.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_absolute_size(desc, std::max(1.0, r.font.size) * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  pango_layout_set_single_paragraph_mode(layout, r.paragraphs ? FALSE : TRUE);
  pango_layout_set_text(layout, r.text.c_str(), static_cast<int>(r.text.size()));
  pango_layout_set_width(layout, r.width);
  pango_layout_set_alignment(layout, r.alignment == TextAlignment::Center  ? PANGO_ALIGN_CENTER
                                     : r.alignment == TextAlignment::Right ? PANGO_ALIGN_RIGHT
                                                                           : PANGO_ALIGN_LEFT);
  if (r.ellipsizeEnd) pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  return layout;
}

}  // namespace

PangoLayout* layoutFor(cairo_t* cr, const TextLayoutRequest& request) {
  LayoutSet& set = setFor(cr);
  std::string key = keyFor(request);
  if (auto found = set.layouts.find(key); found != set.layouts.end()) return found->second.get();
  if (set.layouts.size() >= kMaxLayoutsPerSet) set.layouts.clear();
  PangoLayout* layout = newLayout(set.context.get(), request);
  set.layouts.emplace(std::move(key), LayoutRef(layout));
  return layout;
}

}  // namespace platform::detail
