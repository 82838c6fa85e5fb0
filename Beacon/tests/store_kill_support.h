#pragma once
// Kills a saving process in the middle of its work: the forked child runs `saveRound(round)` for
// round 0, 1, 2, ... and acknowledges each round that returned through a pipe; after
// `minRounds` acknowledgements the parent sends SIGKILL. The answer is the last acknowledged
// round, or nullopt (with a test failure) when the child stopped by itself or saved too little.
// Fork happens before the test starts any thread of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>

inline std::optional<std::uint32_t> lastRoundBeforeSigkill(const std::function<bool(std::uint32_t)>& saveRound,
                                                           std::uint32_t minRounds) {
  int acks[2];
  if (::pipe(acks) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return std::nullopt;
  }
  if (child == 0) {
    ::close(acks[0]);
    for (std::uint32_t round = 0;; ++round) {
      if (!saveRound(round)) ::_exit(3);
      if (::write(acks[1], &round, sizeof round) != sizeof round) ::_exit(4);
    }
  }
  ::close(acks[1]);
  std::uint32_t last = 0, n = 0, value;
  while (n < minRounds && ::read(acks[0], &value, sizeof value) == sizeof value) last = value, ++n;
  ::kill(child, SIGKILL);
  while (::read(acks[0], &value, sizeof value) == sizeof value) last = value, ++n;
  ::close(acks[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child stopped by itself: " << status;
    return std::nullopt;
  }
  if (n < minRounds) {
    ADD_FAILURE() << "only " << n << " rounds were saved before the kill";
    return std::nullopt;
  }
  return last;
}
