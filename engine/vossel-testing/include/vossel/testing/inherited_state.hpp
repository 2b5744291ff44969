#pragma once
// What a started child inherits from its starter: a stand-in program that
// writes down its open descriptors and its signal state, and a scope that
// gives the starting thread what a careless program would hand on.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vossel::testing {

// Writes an executable at `program` that, when run, writes to
// "<program>.report" one "<fd> -> <target>" line per open descriptor, then the
// "Sig...:" lines of its /proc/self/status. Perl, not sh: a shell clears its
// signal mask when it starts and would hide an inherited one.
inline void write_state_reporter(const std::filesystem::path& program) {
  std::ofstream(program) << "#!/usr/bin/perl\n"
                            "open(my $out, '>', \"$0.report\") or die;\n"
                            "opendir(my $fds, '/proc/self/fd') or die;\n"
                            "for (readdir $fds) { my $to = readlink(\"/proc/self/fd/$_\"); "
                            "print $out \"$_ -> $to\\n\" if defined $to; }\n"
                            "open(my $status, '<', '/proc/self/status') or die;\n"
                            "print $out grep { /^Sig/ } <$status>;\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// The report of a reporter that has ended; empty when it never wrote one.
inline std::string read_state_report(const std::filesystem::path& program) {
  std::ifstream in(program.string() + ".report");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The hexadecimal mask of one "Sig...:" line of a report; all bits set when
// the line is missing, so a missing report never passes for a clean one.
inline unsigned long long state_report_mask(const std::string& report, const std::string& name) {
  const auto at = report.find(name + ":");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(report.substr(at + name.size() + 1), nullptr, 16);
}

inline constexpr unsigned long long signal_bit(int signal) { return 1ULL << (signal - 1); }

// While alive: `held` is open without close-on-exec, SIGTERM is blocked on
// this thread and SIGPIPE is ignored, as a program with a signal thread and a
// window toolkit has them. A child started meanwhile should show none of it.
class CarelessStarterState {
 public:
  explicit CarelessStarterState(const std::filesystem::path& held) {
    std::ofstream(held) << "x";
    // Above the low numbers a starter reuses for the child's own descriptors,
    // where a leak would be overwritten rather than shown.
    const int low = ::open(held.c_str(), O_RDONLY);
    if (low >= 0) {
      fd_ = ::fcntl(low, F_DUPFD, 64);
      ::close(low);
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  CarelessStarterState(const CarelessStarterState&) = delete;
  CarelessStarterState& operator=(const CarelessStarterState&) = delete;
  ~CarelessStarterState() {
    ::signal(SIGPIPE, old_pipe_);
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    if (fd_ >= 0) ::close(fd_);
  }
  bool holds() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  sigset_t old_mask_;
  sighandler_t old_pipe_ = SIG_DFL;
};

}  // namespace vossel::testing
