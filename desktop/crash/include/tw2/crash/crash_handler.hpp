#pragma once
// The in-process half of crash reporting: fatal signals (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, handled on an alternate stack) and uncaught
// exceptions write a dump into the crash folder and hand its path to the
// crash-report server process over a socket, then the process dies of the
// original signal.
//
// Dump (text): a "tw2-crash-dump 1" line, the signal and fault address, the
// crashing thread, its registers, the build id, a note (the uncaught
// exception's text), the crashing thread's stack through libunwind ("#N
// 0x<ip> <symbol>+0x<off>"), the process's threads ("<tid> <name>") each
// followed by its own stack (the same frame lines, indented by two spaces;
// every thread unwinds itself in a handler of a real-time signal, SIGRTMIN+5,
// which the program leaves to this), and the memory map.
//
// Threads: `install_crash_handler` once, on the main thread, before other
// threads start (the alternate stack is the main thread's; a crash on another
// thread runs on that thread's own stack). A thread that blocks SIGRTMIN+5
// gets "(blocks the stack request)", one that does not answer within half a
// second "(no answer)", instead of its stack.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tw2::crash {

// `TMPDIR` when it names an absolute, existing folder (else "/tmp") joined
// with "Crashes".
std::filesystem::path crash_folder();

struct HandlerConfig {
  std::filesystem::path crash_dir;
  int server_socket = -1;  // the server's end of the connection; -1 writes the dump only
  std::chrono::milliseconds server_wait{10000};  // how long the dying process waits for the server's receipt
};

// Creates the crash folder and installs the handlers. Errors name what failed.
std::expected<void, std::string> install_crash_handler(HandlerConfig config);

// The `--force-crash` delay: the first "--force-crash" (value in the next
// argument) or "--force-crash=<value>" decides; the value is an unsigned
// decimal with an optional "+"; anything else gives 42. Nothing when the
// switch is absent. `args` includes the program name.
std::optional<std::uint64_t> force_crash_seconds(std::span<const std::string> args);

// Sleeps, logs "--force-crash: crashing now" and writes through a null pointer.
[[noreturn]] void force_native_crash(std::uint64_t seconds);

}  // namespace tw2::crash
