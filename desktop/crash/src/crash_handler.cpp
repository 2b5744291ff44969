// Everything that runs after a fatal signal sticks to async-signal-safe calls
// on memory prepared at install time: raw write(2), no allocation, no stdio.
// libunwind's local unwinding is used as its documentation allows there.
#define UNW_LOCAL_ONLY
#include "tw2/crash/crash_handler.hpp"

#include <fcntl.h>
#include <libunwind.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "tw2/logging/event.hpp"

namespace tw2::crash {
namespace fs = std::filesystem;

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

struct Prepared {
  char crash_dir[1024] = {};
  char build_id[80] = {};
  char note[1024] = {};
  int server_socket = -1;
  int server_wait_ms = 10000;
  std::atomic<bool> handling{false};
  // Other threads' stacks: the dying thread names one thread at a time in
  // `stack_target`; that thread claims the turn (negating its id), writes its
  // frames to `stack_fd` and answers on `stack_ack`.
  int stack_signal = 0;
  int stack_fd = -1;
  int stack_ack[2] = {-1, -1};
  std::atomic<long> stack_target{0};
};
Prepared g;
char g_alt_stack[64 * 1024];

// A tiny writer over a descriptor: text, decimal and hexadecimal numbers.
struct Out {
  int fd;
  void raw(const char* s, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, s, n);
      if (w <= 0) return;
      s += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  Out& operator<<(const char* s) {
    raw(s, std::strlen(s));
    return *this;
  }
  Out& dec(unsigned long long v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    raw(buf, static_cast<std::size_t>(r.ptr - buf));
    return *this;
  }
  Out& hex(unsigned long long v) {
    char buf[24] = "0x";
    auto r = std::to_chars(buf + 2, buf + sizeof buf, v, 16);
    raw(buf, static_cast<std::size_t>(r.ptr - buf));
    return *this;
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void copy_file(Out& out, const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.raw(buf, static_cast<std::size_t>(n));
  ::close(fd);
}

void write_registers(Out& out, const ucontext_t* uc) {
#if defined(__x86_64__)
  static constexpr struct {
    const char* name;
    int reg;
  } regs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
              {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
              {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
              {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
  out << "registers:";
  for (const auto& r : regs) {
    out << " " << r.name << "=";
    out.hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[r.reg]));
  }
  out << "\n";
#else
  (void)uc;
  out << "registers: (not recorded on this architecture)\n";
#endif
}

// Frames from the interrupted context `uc`, each line after `indent`.
void write_frames(Out& out, ucontext_t* uc, const char* indent) {
  unw_cursor_t cursor;
  if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(uc), UNW_INIT_SIGNAL_FRAME) != 0) {
    out << indent << "(unwinding failed)\n";
    return;
  }
  for (int frame = 0; frame < 128; ++frame) {
    unw_word_t ip = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &ip);
    char name[512];
    unw_word_t offset = 0;
    out << indent << "#";
    out.dec(static_cast<unsigned long long>(frame)) << " ";
    out.hex(ip);
    if (unw_get_proc_name(&cursor, name, sizeof name, &offset) == 0) {
      out << " " << name << "+";
      out.hex(offset);
    }
    out << "\n";
    if (unw_step(&cursor) <= 0) break;
  }
}

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Runs on each other thread when the dying thread asks for its stack.
void on_stack_request(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  long me = current_tid();
  long expected = me;
  if (g.stack_target.compare_exchange_strong(expected, -me)) {
    Out out{g.stack_fd};
    write_frames(out, static_cast<ucontext_t*>(context), "  ");
    char done = 1;
    [[maybe_unused]] auto w = ::write(g.stack_ack[1], &done, 1);
  }
  errno = saved_errno;
}

// True when thread `tid` blocks `sig` ("SigBlk:" of its status file): asking
// it would only cost the wait. Unknown counts as not blocked.
bool thread_blocks(const char* tid, int sig) {
  char path[64] = "/proc/self/task/";
  std::strncat(path, tid, 20);
  std::strcat(path, "/status");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* at = std::strstr(buf, "SigBlk:");
  if (!at) return false;
  at += 7;
  while (*at == ' ' || *at == '\t') ++at;
  unsigned long long mask = 0;
  auto r = std::from_chars(at, buf + n, mask, 16);
  return r.ec == std::errc() && sig >= 1 && sig <= 64 && (mask >> (sig - 1)) & 1;
}

// Asks thread `tid` for its stack and waits for it; a thread that blocks the
// signal or is stuck in the kernel gets a note instead.
void write_other_stack(Out& out, long tid, const char* tid_text) {
  if (g.stack_signal == 0 || g.stack_ack[0] < 0) {
    out << "  (stack not recorded)\n";
    return;
  }
  if (thread_blocks(tid_text, g.stack_signal)) {
    out << "  (blocks the stack request)\n";
    return;
  }
  // Drop answers that arrived after an earlier thread's turn had ended.
  char drain[16];
  while (::read(g.stack_ack[0], drain, sizeof drain) > 0) {
  }
  g.stack_fd = out.fd;
  g.stack_target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, g.stack_signal) != 0) {
    g.stack_target.store(0);
    out << "  (thread gone)\n";
    return;
  }
  struct pollfd p {g.stack_ack[0], POLLIN, 0};
  bool answered = ::poll(&p, 1, 500) > 0;
  long expected = tid;
  if (!answered && g.stack_target.compare_exchange_strong(expected, 0)) {
    out << "  (no answer)\n";
    return;
  }
  // The thread claimed its turn: let it finish writing.
  if (!answered) ::poll(&p, 1, 5000);
  char done;
  [[maybe_unused]] auto r = ::read(g.stack_ack[0], &done, 1);
  g.stack_target.store(0);
}

void write_threads(Out& out) {
  out << "threads:\n";
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (long n; (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0;) {
    for (long at = 0; at < n;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* e = reinterpret_cast<Entry*>(buf + at);
      at += e->reclen;
      if (e->name[0] == '.') continue;
      char path[64] = "/proc/self/task/";
      std::strncat(path, e->name, 20);
      std::strcat(path, "/comm");
      out << e->name << " ";
      copy_file(out, path);  // the name ends in a line break
      long tid = 0;
      std::from_chars(e->name, e->name + std::strlen(e->name), tid);
      if (tid == current_tid()) out << "  (the crashing thread: see stack)\n";
      else write_other_stack(out, tid, e->name);
    }
  }
  ::close(dir);
}

// Writes the dump; returns the descriptor's path length in `path` or 0.
std::size_t write_dump(int sig, siginfo_t* info, ucontext_t* uc, char* path, std::size_t cap) {
  // "<crash folder>/tw2-<pid>-<seconds>[-<k>].dmp"
  char name[96] = "/tw2-";
  std::size_t n = std::strlen(name);
  // Both numbers fit in 20 digits each; the buffer leaves room for the rest.
  auto r = std::to_chars(name + n, name + 40, static_cast<long long>(::getpid()));
  *r.ptr = '-';
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  r = std::to_chars(r.ptr + 1, name + 80, static_cast<long long>(now.tv_sec));
  char* suffix = r.ptr;
  // The folder may be shared with other users and the name is easy to
  // guess: a file already there may be someone else's, and writing into it
  // would hand them the dump. The dump takes the next free name instead.
  int fd = -1;
  for (int k = 0; k < 16 && fd < 0; ++k) {
    char* end = suffix;
    if (k > 0) {
      *end++ = '-';
      end = std::to_chars(end, name + 88, k).ptr;
    }
    std::memcpy(end, ".dmp", 5);
    if (std::strlen(g.crash_dir) + std::strlen(name) + 1 > cap) return 0;
    std::strcpy(path, g.crash_dir);
    std::strcat(path, name);
    fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return 0;
  }
  if (fd < 0) return 0;
  Out out{fd};
  out << "tw2-crash-dump 1\n";
  out << "signal: ";
  out.dec(static_cast<unsigned>(sig)) << " " << signal_name(sig) << "\n";
  out << "address: ";
  out.hex(reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr)) << "\n";
  out << "thread: ";
  out.dec(static_cast<unsigned long long>(current_tid())) << "\n";
  write_registers(out, uc);
  out << "build-id: " << g.build_id << "\n";
  if (g.note[0]) out << "note: " << g.note << "\n";
  out << "stack:\n";
  write_frames(out, uc, "");
  write_threads(out);
  out << "maps:\n";
  copy_file(out, "/proc/self/maps");
  ::fsync(fd);
  ::close(fd);
  return std::strlen(path);
}

// Like Out::raw, but a server that has gone must not turn the death into a
// SIGPIPE: the process dies of its own signal either way.
void send_all(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, s, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void hand_to_server(const char* path, std::size_t len) {
  if (g.server_socket < 0) return;
  send_all(g.server_socket, path, len);
  send_all(g.server_socket, "\n", 1);
  // The receipt says the report left; after that this process may die.
  struct pollfd p {g.server_socket, POLLIN, 0};
  if (::poll(&p, 1, g.server_wait_ms) > 0) {
    char ack[8];
    [[maybe_unused]] auto got = ::read(g.server_socket, ack, sizeof ack);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  if (!g.handling.exchange(true)) {
    char path[1200];
    std::size_t len = write_dump(sig, info, static_cast<ucontext_t*>(context), path, sizeof path);
    if (len) hand_to_server(path, len);
  }
  // Die of the original signal: a fault re-runs the faulting instruction, a
  // raised signal is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (!info || info->si_code <= 0) ::raise(sig);
}

void on_terminate() {
  // The exception's text goes into the dump that SIGABRT writes.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::strncpy(g.note, "uncaught exception: ", sizeof g.note - 1);
      std::strncat(g.note, e.what(), sizeof g.note - std::strlen(g.note) - 1);
    } catch (...) {
      std::strncpy(g.note, "uncaught exception of unknown type", sizeof g.note - 1);
    }
    for (char* c = g.note; *c; ++c)
      if (*c == '\n') *c = ' ';
  }
  std::abort();
}

int note_build_id(struct dl_phdr_info* info, size_t, void*) {
  // The first object is the executable.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    auto* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const unsigned char* name = p + sizeof(ElfW(Nhdr));
      const unsigned char* desc = name + ((nh->n_namesz + 3) & ~3u);
      if (desc + nh->n_descsz > end) break;
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        static const char digits[] = "0123456789abcdef";
        std::size_t k = 0;
        for (unsigned j = 0; j < nh->n_descsz && k + 2 < sizeof g.build_id; ++j) {
          g.build_id[k++] = digits[desc[j] >> 4];
          g.build_id[k++] = digits[desc[j] & 15];
        }
        return 1;
      }
      p = desc + ((nh->n_descsz + 3) & ~3u);
    }
  }
  return 1;
}

}  // namespace

fs::path crash_folder() {
  // A relative TMPDIR names a folder of wherever the program was started, so
  // the next start would not find the reports; one naming no folder would be
  // made anew just for them.
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  const bool usable = tmp && *tmp && fs::path(tmp).is_absolute() && fs::is_directory(tmp, ec);
  return fs::path(usable ? tmp : "/tmp") / "Crashes";
}

std::expected<void, std::string> install_crash_handler(HandlerConfig config) {
  std::error_code ec;
  fs::create_directories(config.crash_dir, ec);
  if (ec) return std::unexpected("cannot create the crash folder " + config.crash_dir.string() + ": " + ec.message());
  // Dumps hold memory contents: keep the folder to its owner. Never through
  // a link: in a shared temporary folder that could point at any folder of
  // the user's.
  fs::permissions(config.crash_dir, fs::perms::owner_all,
                  fs::perm_options::replace | fs::perm_options::nofollow, ec);
  const std::string dir = config.crash_dir.string();
  if (dir.size() >= sizeof g.crash_dir) return std::unexpected("the crash folder's path is too long");
  std::strcpy(g.crash_dir, dir.c_str());
  g.server_socket = config.server_socket;
  g.server_wait_ms = static_cast<int>(config.server_wait.count());
  dl_iterate_phdr(note_build_id, nullptr);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  if (::sigaltstack(&alt, nullptr) != 0) return std::unexpected("sigaltstack failed");
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals)
    if (::sigaction(sig, &sa, nullptr) != 0) return std::unexpected(std::string("cannot handle ") + signal_name(sig));
  // Non-blocking both ways: the dying thread polls for answers and a late
  // answer must never block the thread that gives it.
  if (g.stack_ack[0] < 0 && ::pipe2(g.stack_ack, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected("cannot create the crash handler's pipe");
  // A real-time signal that nothing else in the program uses.
  g.stack_signal = SIGRTMIN + 5;
  struct sigaction req {};
  req.sa_sigaction = on_stack_request;
  req.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&req.sa_mask);
  if (::sigaction(g.stack_signal, &req, nullptr) != 0) return std::unexpected("cannot handle the stack request signal");
  std::set_terminate(on_terminate);
  return {};
}

std::optional<std::uint64_t> force_crash_seconds(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::string_view> value;
    if (a == "--force-crash") value = i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
    else if (a.starts_with("--force-crash=")) value = a.substr(14);
    else continue;
    std::string_view v = *value;
    if (v.starts_with('+')) v.remove_prefix(1);
    std::uint64_t seconds = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    bool digits_only = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits_only || err != std::errc() || end != v.data() + v.size()) seconds = 42;
    return seconds;
  }
  return std::nullopt;
}

// The null store is the point: the sanitizer's check of it would end the
// program by its own exit instead of the fault.
[[gnu::noinline, gnu::no_sanitize("null")]] void force_native_crash(std::uint64_t seconds) {
  // Delays past the signed range of std::chrono::seconds would wrap to a
  // negative wait and crash at once; they mean "practically never".
  constexpr auto kLongest = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  std::this_thread::sleep_for(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kLongest))));
  tw2::logging::log(tw2::logging::Level::Error, "app", "--force-crash: crashing now", {});
  // A real fault, not a raised signal, so the fault path is what runs.
  *static_cast<volatile int*>(nullptr) = 42;
  std::abort();
}

}  // namespace tw2::crash
