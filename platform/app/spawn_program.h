#pragma once
// Starting another program (an opener, a copy tool) as a child of this process. The child gets
// this process's environment and its standard input, output and error, and no other descriptor:
// sockets, pipes and files this process holds (its own, or a library's that never asked for
// close-on-exec) stay here, and do not live on in the child and whatever it starts in turn.

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct SpawnedProgram {
  pid_t pid = 0;  // the child, once started (the caller reaps it)
  int error = 0;  // else the errno of the failure (ENOENT: no such program)
};

// Starts argv[0], looked up on PATH when it holds no slash, with these arguments. The call
// returns once the program runs in the child (or failed to), without waiting for it to end.
SpawnedProgram spawnProgram(const std::vector<std::string>& argv);

}  // namespace platform
