#include "platform/app/spawn_program.h"

#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace platform {

namespace {
constexpr int kFirstUnsharedDescriptor = 3;  // the one after standard input, output and error
}  // namespace

SpawnedProgram spawnProgram(const std::vector<std::string>& argv) {
  SpawnedProgram spawned;
  if (argv.empty()) {
    spawned.error = EINVAL;
    return spawned;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    spawned.error = error;
    return spawned;
  }
  // Every descriptor from 3 up is closed in the child before the program starts (close_range there),
  // whoever opened it: no list of them is needed, and none opened meanwhile by another thread slips by.
  spawned.error = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstUnsharedDescriptor);
  if (spawned.error == 0)
    spawned.error = ::posix_spawnp(&spawned.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned.error != 0) spawned.pid = 0;
  return spawned;
}

}  // namespace platform
