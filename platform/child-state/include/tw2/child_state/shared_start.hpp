// Starting a child that borrows this process's memory until it execs
// (vfork). fork copies the page tables: about 5 ms a child in a process of
// 100 MiB and 50 ms at 1 GiB, against posix_spawn's 1 ms, and git is started
// many times a refresh. A child started so may call only async-signal-safe
// functions, must leave the caller's locals alone and ends in execve or
// _exit; the calling thread waits until then. The vfork call itself stays in
// each starter: a child must not return from the function that called it.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace tw2::child_state {

// Holds every signal on the calling thread until signals_back (in the parent
// only, once the child has started), so that no handler of ours runs in the
// child on the borrowed memory before the child has put the handlers back
// (let_signals_in). `old` receives the thread's own mask. Functions rather
// than a guard: the child must not run a destructor that lets signals in.
inline void hold_signals(sigset_t& old) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
}
inline void signals_back(const sigset_t& old) { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }

// In the child: `signal` when the thread that started it ends (the program
// killed outright among the ways), and an end at once when the starter,
// `parent`, is gone already, before the request could take effect.
inline void end_with_starter(int signal, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, signal);
  if (::getppid() != parent) ::_exit(127);
}

// In the child, just before execve: every signal this process handles, and
// SIGPIPE (which the program may ignore), back to its default, ignored ones
// left ignored as an exec leaves them; then an empty mask.
inline void let_signals_in() {
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) != 0) continue;  // the C library's own
    const bool handled = (now.sa_flags & SA_SIGINFO) != 0 || (now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL);
    if (!handled && s != SIGPIPE) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(s, &plain, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace tw2::child_state
