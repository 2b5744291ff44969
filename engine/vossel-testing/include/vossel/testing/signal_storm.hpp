#pragma once
// A storm of signals over the whole process, so that every blocking call the
// code under test makes is interrupted again and again, as a terminal's
// Ctrl-C, an exiting child's SIGCHLD or a profiler interrupts it.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vossel::testing {

// While it lives, SIGUSR1 reaches every other thread of the process about
// once a millisecond. Its handler does nothing and is installed without
// SA_RESTART: no interrupted call is restarted by the system, each one
// returns EINTR (poll, epoll_wait, select and nanosleep do so under any
// handler). One storm at a time; not for a process that uses SIGUSR1 itself.
class SignalStorm {
 public:
  SignalStorm() {
    handled().store(0);
    struct sigaction quiet {};
    quiet.sa_handler = [](int) { handled().fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;
    ::sigaction(SIGUSR1, &quiet, &before_);
    thread_ = std::thread([this] { blow(); });
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;
  ~SignalStorm() {
    calm_.store(true);
    thread_.join();
    // Ignoring the signal discards those still pending, which the default
    // action would turn into the end of the process.
    ::signal(SIGUSR1, SIG_IGN);
    ::sigaction(SIGUSR1, &before_, nullptr);
  }

  // How many signals the handler took so far: a storm that interrupted
  // nothing proves nothing.
  static std::uint64_t handled_count() { return handled().load(); }

  // Returns once the handler has run: the storm is blowing.
  static void wait_until_handled() {
    while (handled().load() == 0) std::this_thread::yield();
  }

 private:
  static std::atomic<std::uint64_t>& handled() {
    static std::atomic<std::uint64_t> count{0};
    return count;
  }

  void blow() {
    const pid_t process = ::getpid();
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!calm_.load()) {
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        if (tid > 0 && tid != self) ::syscall(SYS_tgkill, process, tid, SIGUSR1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  struct sigaction before_ {};
  std::atomic<bool> calm_{false};
  std::thread thread_;
};

}  // namespace vossel::testing
