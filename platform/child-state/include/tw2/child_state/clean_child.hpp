// Spawn settings for a child that may outlive the call that starts it: the
// browser of a sign-in, a task manager, the engine service, a tool a kill
// may not reach at once.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace tw2::child_state {

// Adds to `actions` and `attributes` (both initialised by the caller, after
// its own stream actions): every descriptor from 3 up closed, so no lock,
// socket or other child's pipe of ours stays open in the child; an empty
// signal mask and SIGPIPE at its default, whatever the calling thread
// blocked or the window toolkit ignores. `flags` are further POSIX_SPAWN_*
// flags, set together with these. 0, or the first failure's error number.
inline int set_clean_child(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes, short flags = 0) {
  int e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (e == 0) e = posix_spawnattr_setsigmask(&attributes, &empty);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (e == 0)
    e = posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  return e;
}

}  // namespace tw2::child_state
