// The process the sync kill test kills: synchronises an existing instance to
// a revision with the force switch (staged changes travel along) and local
// changes forwarded, with the engine's real sync.
//
//   sync_kill_child <working copy> <revision, 64 hex>
//
// Writes "go\n" right before the sync and "done\n" after it. Exit status: 0
// done, 2 bad arguments, 3 the sync failed.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "local_commit.hpp"
#include "vossel/testing/log_capture.hpp"

namespace {

void say_line(const std::string& line) { [[maybe_unused]] auto n = ::write(1, line.data(), line.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <working copy> <revision>\n", argv[0]);
    return 2;
  }
  const vossel::testing::LogCapture logs(vossel::base::kLogInfo);
  vossel::sync::test::LocalInstance instance{std::filesystem::path(argv[1])};
  instance.call().context->filter_bypass = true;
  vossel::sync::SyncRequest request;
  request.revision = argv[2];
  request.forward_changes = true;
  say_line("go\n");
  auto synced = instance.sync(request);
  if (!synced) {
    for (const auto& line : logs.lines()) std::fprintf(stderr, "%s %s\n", line.target.c_str(), line.text().c_str());
    std::fprintf(stderr, "sync: %s\n", synced.error().display().c_str());
    return 3;
  }
  say_line("done\n");
  return 0;
}
