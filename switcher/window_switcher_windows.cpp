/*
 * Builds the switcher's rows from the window server's window descriptions, keeping layer-0 windows
 * whose alpha truncates to at least 1. Each row gets its owner's icon and the accessibility
 * element with the same window number, whose title becomes the row's name. reloadWindowList stores
 * the list, and switchToWindowAtIndex indexes it, so indices refer to the last reload.
 * visibleWindowsMostRecentFirst builds a fresh list instead and keeps only windows with an
 * accessibility match.
 */
#include "switcher/window_switcher_windows.h"

#include "switcher/accessibility/ua_window.h"

using namespace platform;

namespace {
// Layer 0 (at most 1000) and fully opaque: the alpha read as a whole number must be at least 1.
bool isListed(const WindowInfo& w, bool checkLayerLimit) {
  if (checkLayerLimit && w.layer > 1000) return false;
  // The cast truncates, so an alpha of 0.99 becomes 0 and the window is dropped; only an alpha of
  // 1.0 or more passes.
  return static_cast<int64_t>(w.alpha) >= 1 && w.layer == 0;
}
}  // namespace

WindowManager::Facets WindowManager::facetsOf(Desktop* desktop) {
  if (!desktop) return {};
  return {&desktop->workspace(), &desktop->windowServer()};
}

void WindowManager::reloadWindowList() {
  std::vector<std::shared_ptr<::Window>> list;
  if (facets_.windowServer) {
    for (const auto& w :
         facets_.windowServer->windowList(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements))
      if (isListed(w, true)) list.push_back(createWindow(w));
  }
  windowList_ = std::move(list);
}

std::shared_ptr<::Window> WindowManager::createWindow(const WindowInfo& description) const {
  auto app = std::make_shared<Application>();
  app->pid = description.ownerPid;
  app->name = description.ownerName;
  if (facets_.workspace)
    if (auto running = facets_.workspace->runningApplicationWithProcessIdentifier(description.ownerPid))
      app->icon = running->icon();
  auto window = std::make_shared<::Window>();
  window->application = std::move(app);
  window->accessibilityElement = AXUIElementRefByWinId(description.number, description.ownerPid);
  // The title is read only when a matching element exists, so a window whose process exposes no
  // matching accessibility window gets an empty name.
  if (window->accessibilityElement)
    window->name = UAWindow(*window->accessibilityElement).title().value_or(std::string());
  return window;
}

std::optional<AXUIElement> WindowManager::AXUIElementRefByWinId(uint32_t windowNumber, pid_t pid) {
  std::vector<AXValue> windows;
  // A failed query yields none, the same as finding no match.
  if (AXUIElementCopyAttributeValues(AXUIElementCreateApplication(pid), "AXWindows", 0, 1000, windows) !=
      kAXErrorSuccess)
    return std::nullopt;
  for (const auto& v : windows) {
    uint32_t number = 0;
    // Values that are not elements are skipped; the first element with the same window number is
    // returned.
    if (v.type == AXValue::Type::Element && _AXUIElementGetWindow(v.element, number) == kAXErrorSuccess &&
        number == windowNumber)
      return v.element;
  }
  return std::nullopt;
}

void WindowManager::switchToWindowAtIndex(size_t index) {
  if (windowList_.empty() || index >= windowList_.size()) return;
  const auto& window = windowList_[index];
  if (window->accessibilityElement) AXUIElementPerformAction(*window->accessibilityElement, "AXRaise");
  if (!facets_.workspace) return;
  // The owner comes to the front only when the workspace resolves its pid to a process.
  if (auto psn = facets_.workspace->getProcessForPID(window->application->pid))
    facets_.workspace->setFrontProcessWithOptions(*psn, 1);
}

std::vector<std::shared_ptr<::Window>> WindowManager::visibleWindowsMostRecentFirst() const {
  std::vector<std::shared_ptr<::Window>> out;
  if (!facets_.windowServer) return out;
  for (const auto& w : facets_.windowServer->windowList(kCGWindowListExcludeDesktopElements)) {
    // Unlike reloadWindowList this does not ask for on-screen windows only, and each kept window
    // is looked up twice, here and again in createWindow.
    if (!isListed(w, false) || !AXUIElementRefByWinId(w.number, w.ownerPid)) continue;
    out.push_back(createWindow(w));
  }
  return out;
}
