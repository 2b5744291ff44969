// The process the merge kill test kills: merges a branch into an instance
// that already exists, as a user's merge start would, leaving the result
// staged (no automatic commit).
//
//   merge_kill_child <working copy> <source branch, 32 hex> [<stop step>]
//
// Writes "go\n" once the repository is open, then "steps <n>\n" and
// "<staged id, 64 hex> done\n" after the merge. A step is a call the merge
// makes to make its writes durable (rename, fsync, fdatasync); with a stop
// step n, the n-th such call and every later one write "stop\n" instead and
// block until the process is killed, so a kill lands at a chosen point of
// the merge however fast the machine is. Exit status: 0 done, 2 bad
// arguments, 3 open, 4 merge.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "call_context.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/call_scope.hpp"

namespace {

void say(const std::string& line) { [[maybe_unused]] auto n = ::write(1, line.data(), line.size()); }

std::atomic<bool> merge_counting{false};
std::atomic<long> merge_steps{0};
long merge_stop_step = 0;  // 0: never stop

// Counts a step once the merge runs; at and after the stop step, parks the
// calling thread for good.
void merge_step() {
  if (!merge_counting.load()) return;
  const long step = merge_steps.fetch_add(1) + 1;
  if (merge_stop_step == 0 || step < merge_stop_step) return;
  if (step == merge_stop_step) say("stop\n");
  for (;;) ::pause();
}

template <class F>
F real_call(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

}  // namespace

// The merge's libraries reach these through the executable's definitions.
extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = real_call<int (*)(const char*, const char*)>("rename");
  merge_step();
  return real(from, to);
}
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = real_call<int (*)(int, const char*, int, const char*)>("renameat");
  merge_step();
  return real(from_dir, from, to_dir, to);
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  static const auto real = real_call<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  merge_step();
  return real(from_dir, from, to_dir, to, flags);
}
extern "C" int fsync(int fd) {
  static const auto real = real_call<int (*)(int)>("fsync");
  merge_step();
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static const auto real = real_call<int (*)(int)>("fdatasync");
  merge_step();
  return real(fd);
}

int main(int argc, char** argv) {
  using namespace vossel;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <working copy> <source branch> [<stop step>]\n", argv[0]);
    return 2;
  }
  if (argc == 4) {
    char* end = nullptr;
    merge_stop_step = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || merge_stop_step <= 0) return 2;
  }
  merge_start::BranchId source{};
  if (!branch::decode_hex_digits(argv[2], source)) return 2;
  const std::filesystem::path work(argv[1]);
  state::test::CallContext call;
  return call.run([&]() -> asio::awaitable<int> {
    auto token = co_await repository::acquire_repository_write_token(work);
    auto opened = co_await repository::open_repository_for_call(token, work);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
      co_return 3;
    }
    say("go\n");
    merge_counting = true;
    merge_start::MergeRequest request;
    request.source_branch = source;
    request.no_commit = true;
    auto merged = co_await merge_start::run_merge_start(*opened, std::move(request));
    if (!merged) {
      std::fprintf(stderr, "merge: %s\n", merged.error().display().c_str());
      co_return 4;
    }
    auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
    if (!scope) co_return 4;
    merge_counting = false;
    say("steps " + std::to_string(merge_steps.load()) + "\n");
    say(error_set::to_lower_hex(merged->id.data(), merged->id.size()) + " done\n");
    co_return 0;
  }());
}
