// The process the commit kill test kills: stages the whole working copy of
// an instance that already exists and commits it, as a user's sync call
// would, with the engine's real staging and commit steps.
//
//   commit_kill_child <working copy> <message>
//
// Writes "go\n" right before staging, "commit\n" right before the commit and
// "<revision, 64 hex> done\n" after it. Exit status: 0 done, 2 bad arguments, 3 staging, 4 commit.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "local_commit.hpp"
#include "vossel/testing/log_capture.hpp"

namespace {

void say(const std::string& line) { [[maybe_unused]] auto n = ::write(1, line.data(), line.size()); }

// A failure's story: the engine's log lines of the run, then the error.
int fail(const vossel::testing::LogCapture& logs, int status, const std::string& what) {
  for (const auto& line : logs.lines()) std::fprintf(stderr, "%s %s\n", line.target.c_str(), line.text().c_str());
  std::fprintf(stderr, "%s\n", what.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <working copy> <message>\n", argv[0]);
    return 2;
  }
  const vossel::testing::LogCapture logs(vossel::base::kLogTrace);
  vossel::sync::test::LocalInstance instance{std::filesystem::path(argv[1])};
  say("go\n");
  if (const std::string staged = instance.stage_all(); !staged.empty()) return fail(logs, 3, "stage: " + staged);
  say("commit\n");
  auto committed = instance.commit(argv[2]);
  if (!committed) return fail(logs, 4, "commit: " + committed.error().display());
  say(vossel::error_set::to_lower_hex(committed->data(), committed->size()) + " done\n");
  return 0;
}
