#pragma once
// ViewController: the base of the application's screen controllers. Its viewWillAppear() runs
// the controller's own "will appear" step and then a process-wide hook, installed at most once,
// that observers (page tracking) use to learn which controller is about to appear. A subclass
// that overrides viewWillAppear() without calling the base never reaches the hook.

#include <functional>
#include <string>

namespace platform {

class ViewController {
 public:
  using AppearHook = std::function<void(ViewController&)>;

  virtual ~ViewController() = default;
  // The controller's exact class name (module-qualified names keep their "Module." prefix).
  virtual std::string className() const = 0;
  // Called when the controller's view is about to appear: willAppear(), then the hook.
  virtual void viewWillAppear();

  // Installs the process-wide hook; only the first call takes effect (true for that call).
  static bool installAppearHook(AppearHook hook);
  static bool isAppearHookInstalled();

 protected:
  // The controller's own behaviour before appearing.
  virtual void willAppear() {}
};

}  // namespace platform
