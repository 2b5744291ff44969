// The process the realization kill test kills: realizes a stored state into
// a folder (the changes from the empty state to it, so a rerun over what a
// killed run left writes everything again).
//
//   realize_kill_child <store root> <state address, 64 hex> <folder> [<stop step>]
//
// Writes "go\n" once the state is open and the changes are computed, right
// before the first write, and "steps <n>\n" and "done\n" after a successful
// realization. A step is a call that makes a write durable; with a stop step
// n, the n-th such call writes "stop\n" and the realization blocks there until
// the process is killed (durable_step_stop.hpp).
// Exit status: 0 done, 2 bad arguments, 3 store, 4 state, 5 diff, 6 realize.

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "realize_test_trees.hpp"
#include "vossel/state/state.hpp"
#include "vossel/store/open_store.hpp"
#include "vossel/testing/durable_step_stop.hpp"

namespace {

using namespace vossel;

void say(const char* line) { [[maybe_unused]] auto n = ::write(1, line, std::strlen(line)); }

bool parse_hash(const std::string& text, state::Hash32& out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

asio::awaitable<int> realize_stored_state(std::string root, state::Hash32 address, std::string folder,
                                          long stop_step) {
  store::StoreOptions options{root, store::kDefaultTuning, {}};
  auto opened = co_await store::open_local_immutable_store(std::move(options));
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
    co_return 3;
  }
  opened->claim.reset();
  realize::test::StateBuilder states(opened->store, realize::test::kTreeRepository);
  auto target = co_await state::open_state_header(*states.access(), address);
  if (!target) {
    std::fprintf(stderr, "state: %s\n", target.error().display().c_str());
    co_return 4;
  }
  auto empty = co_await states.build({});
  if (!empty) co_return 4;
  auto changes = co_await states.diff(*empty, *target);
  if (!changes) {
    std::fprintf(stderr, "diff: %s\n", changes.error().display().c_str());
    co_return 5;
  }
  auto list = std::make_shared<const state::ChangeList>(std::move(*changes));
  say("go\n");
  vossel::testing::durable_steps::start(stop_step);
  const realize::ChangesRealization run = realize::test::realization_into(folder, states);
  auto realized = co_await realize::realize_changes_to_disk(run, list);
  if (!realized) {
    std::fprintf(stderr, "realize: %s\n", realized.error().display().c_str());
    co_return 6;
  }
  say(("steps " + std::to_string(vossel::testing::durable_steps::finish()) + "\n").c_str());
  say("done\n");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  state::Hash32 address{};
  if ((argc != 4 && argc != 5) || !parse_hash(argv[2], address)) {
    std::fprintf(stderr, "usage: %s <store root> <state address> <folder> [<stop step>]\n", argv[0]);
    return 2;
  }
  long stop_step = 0;
  if (argc == 5) {
    char* end = nullptr;
    stop_step = std::strtol(argv[4], &end, 10);
    if (end == argv[4] || *end != '\0' || stop_step <= 0) return 2;
  }
  asio::thread_pool pool(4);
  const int status =
      asio::co_spawn(pool, realize_stored_state(argv[1], address, argv[3], stop_step), asio::use_future).get();
  pool.join();
  return status;
}
