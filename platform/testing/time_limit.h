#pragma once
// For tests whose failure mode is a deadlock: runs the body on a thread of its own and, when it has
// not finished within the limit, ends the test program at once with a message naming the case,
// so a regression fails quickly instead of hanging until the test runner gives up.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace kx_test {

inline void withinTimeLimit(const char* what, std::chrono::seconds limit, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return;
  std::fprintf(stderr, "FAILED: %s did not finish within %lld s (a deadlock?)\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace kx_test
