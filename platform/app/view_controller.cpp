#include "platform/app/view_controller.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace platform {

namespace {
std::once_flag installOnce;
// Set once and never replaced, so a reader needs only the pointer.
std::atomic<const ViewController::AppearHook*> installedHook{nullptr};
}  // namespace

void ViewController::viewWillAppear() {
  willAppear();
  if (const auto* hook = installedHook.load(std::memory_order_acquire)) (*hook)(*this);
}

bool ViewController::installAppearHook(AppearHook hook) {
  bool installed = false;
  std::call_once(installOnce, [&] {
    // Lives for the process, like the hook itself.
    installedHook.store(new AppearHook(std::move(hook)), std::memory_order_release);
    installed = true;
  });
  return installed;
}

bool ViewController::isAppearHookInstalled() { return installedHook.load(std::memory_order_acquire) != nullptr; }

}  // namespace platform
