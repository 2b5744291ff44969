// The process the merge kill test kills: merges a branch into an instance
// that already exists, as a user's merge start would, leaving the result
// staged (no automatic commit).
//
//   merge_kill_child <working copy> <source branch, 32 hex> [<stop step>]
//
// Writes "go\n" once the repository is open, then "steps <n>\n" and
// "<staged id, 64 hex> done\n" after the merge. A step is a call the merge
// makes to make its writes durable (rename, fsync, fdatasync); with a stop
// step n, the n-th such call writes "stop\n" and the merge blocks there until
// the process is killed (durable_step_stop.hpp). Exit status: 0 done, 2 bad
// arguments, 3 open, 4 merge.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "call_context.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/testing/durable_step_stop.hpp"

namespace {

void say(const std::string& line) { [[maybe_unused]] auto n = ::write(1, line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vossel;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <working copy> <source branch> [<stop step>]\n", argv[0]);
    return 2;
  }
  long stop_step = 0;
  if (argc == 4) {
    char* end = nullptr;
    stop_step = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || stop_step <= 0) return 2;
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
    vossel::testing::durable_steps::start(stop_step);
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
    say("steps " + std::to_string(vossel::testing::durable_steps::finish()) + "\n");
    say(error_set::to_lower_hex(merged->id.data(), merged->id.size()) + " done\n");
    co_return 0;
  }());
}
