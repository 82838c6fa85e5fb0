/*
 * Keeps the hooks the host application installs, and answers with them or with a default when none
 * is installed. All state lives in one function-local HostState guarded by its mutex. Setters
 * replace a member under the lock; queries that run a hook copy it out first and call it unlocked.
 * reset() puts every member back to its default.
 */
#include "platform/app/application_host.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

namespace platform {
namespace {

struct HostState {
  std::mutex lock;
  ApplicationHost::MainThreadProbe mainThreadProbe;
  ApplicationHost::HiddenProbe hiddenProbe;
  ApplicationHost::UrlOpener urlOpener;
  // Held weakly: this registry never keeps the delegate alive, and delegate() answers null once
  // its owners have released it.
  std::weak_ptr<void> delegate;
  bool installed = false;
};

HostState& host() {
  static HostState instance;
  return instance;
}

// Copies the hook under the lock and calls it outside, so a hook may call back in.
template <typename T>
T snapshot(T HostState::*member) {
  std::lock_guard<std::mutex> guard(host().lock);
  // Returns a copy, so a setter running while the hook is called cannot replace or destroy the
  // function in use.
  return host().*member;
}

}  // namespace

bool ApplicationHost::isMainThread() {
  if (MainThreadProbe probe = snapshot(&HostState::mainThreadProbe)) return probe();
  // On Linux the process's first thread has the process id as its thread id.
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

void ApplicationHost::setMainThreadProbe(MainThreadProbe probe) {
  std::lock_guard<std::mutex> guard(host().lock);
  host().mainThreadProbe = std::move(probe);
}

bool ApplicationHost::isHidden() {
  HiddenProbe probe = snapshot(&HostState::hiddenProbe);
  // With no probe installed, the application counts as not hidden.
  return probe ? probe() : false;
}

void ApplicationHost::setHiddenProbe(HiddenProbe probe) {
  std::lock_guard<std::mutex> guard(host().lock);
  host().hiddenProbe = std::move(probe);
}

std::shared_ptr<void> ApplicationHost::delegate() {
  std::lock_guard<std::mutex> guard(host().lock);
  return host().delegate.lock();
}

void ApplicationHost::setDelegate(std::weak_ptr<void> delegate) {
  std::lock_guard<std::mutex> guard(host().lock);
  host().delegate = std::move(delegate);
}

void ApplicationHost::openUrl(const std::string& url, std::function<void(bool)> done) {
  UrlOpener opener = snapshot(&HostState::urlOpener);
  if (opener) {
    // The opener receives done and decides when to call it.
    opener(url, std::move(done));
  } else if (done) {
    // An empty done is never called, so callers may pass none.
    done(false);
  }
}

void ApplicationHost::setUrlOpener(UrlOpener opener) {
  std::lock_guard<std::mutex> guard(host().lock);
  host().urlOpener = std::move(opener);
}

bool ApplicationHost::isInstalled() {
  std::lock_guard<std::mutex> guard(host().lock);
  return host().installed;
}

void ApplicationHost::setInstalled(bool installed) {
  std::lock_guard<std::mutex> guard(host().lock);
  host().installed = installed;
}

void ApplicationHost::reset() {
  std::lock_guard<std::mutex> guard(host().lock);
  host().mainThreadProbe = nullptr;
  host().hiddenProbe = nullptr;
  host().urlOpener = nullptr;
  host().delegate.reset();
  host().installed = false;
}

}  // namespace platform
