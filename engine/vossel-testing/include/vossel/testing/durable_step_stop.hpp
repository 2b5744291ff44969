#pragma once
// For a child process a kill test kills: stops it at a chosen point of its
// work however fast the machine is. A step is a call that makes writes
// durable (rename, renameat, renameat2, fsync, fdatasync); while counting,
// the stop step and every later one write "stop\n" to stdout (once) and park
// their thread until the process is killed.
//
// Defines those calls for the whole program, so the libraries it links reach
// them through it: include from exactly one source file of a child program,
// never from a test binary or a library.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace vossel::testing::durable_steps {

inline std::atomic<bool> counting{false};
inline std::atomic<long> taken{0};
inline long stop_at = 0;  // 0: never stop

// Counts from zero; `stop_step` 0 only counts.
inline void start(long stop_step) {
  stop_at = stop_step;
  taken = 0;
  counting = true;
}
// Ends the count; the steps taken since start.
inline long finish() {
  counting = false;
  return taken.load();
}

inline void step() {
  if (!counting.load()) return;
  const long n = taken.fetch_add(1) + 1;
  if (stop_at == 0 || n < stop_at) return;
  if (n == stop_at) {
    [[maybe_unused]] auto w = ::write(1, "stop\n", 5);
  }
  for (;;) ::pause();
}

template <class F>
F real_call(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

}  // namespace vossel::testing::durable_steps

extern "C" int rename(const char* from, const char* to) noexcept {
  namespace d = vossel::testing::durable_steps;
  static const auto real = d::real_call<int (*)(const char*, const char*)>("rename");
  d::step();
  return real(from, to);
}
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  namespace d = vossel::testing::durable_steps;
  static const auto real = d::real_call<int (*)(int, const char*, int, const char*)>("renameat");
  d::step();
  return real(from_dir, from, to_dir, to);
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  namespace d = vossel::testing::durable_steps;
  static const auto real = d::real_call<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  d::step();
  return real(from_dir, from, to_dir, to, flags);
}
extern "C" int fsync(int fd) {
  namespace d = vossel::testing::durable_steps;
  static const auto real = d::real_call<int (*)(int)>("fsync");
  d::step();
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  namespace d = vossel::testing::durable_steps;
  static const auto real = d::real_call<int (*)(int)>("fdatasync");
  d::step();
  return real(fd);
}
