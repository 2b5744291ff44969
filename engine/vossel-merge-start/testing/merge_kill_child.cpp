// The process the merge kill test kills: merges a branch into an instance
// that already exists, as a user's merge start would, leaving the result
// staged (no automatic commit).
//
//   merge_kill_child <working copy> <source branch, 32 hex>
//
// Writes "go\n" once the repository is open and "<staged id, 64 hex> done\n"
// after the merge. Exit status: 0 done, 2 bad arguments, 3 open, 4 merge.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "call_context.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/call_scope.hpp"

namespace {

void say(const std::string& line) { [[maybe_unused]] auto n = ::write(1, line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vossel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <working copy> <source branch>\n", argv[0]);
    return 2;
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
    say(error_set::to_lower_hex(merged->id.data(), merged->id.size()) + " done\n");
    co_return 0;
  }());
}
