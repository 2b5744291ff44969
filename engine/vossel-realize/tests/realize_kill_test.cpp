// Killing a process that realizes a stored state must never leave a partly
// written file under its final name: every file there holds exactly the
// state's content for its path (temporary files of interrupted writes may
// stay beside them), and a rerun over what the killed run left completes the
// realization. The kill lands at a random one of the steps a whole
// realization takes to make its writes durable: the child parks there and
// says so, so the point does not depend on the machine's speed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <random>

#include "realize_test_trees.hpp"
#include "state_test_support.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/test_support.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::realize {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

struct Child {
  explicit Child(const std::vector<std::string>& args) : process([&] {
    vossel::testing::ChildOptions o;
    o.exe = vossel::testing::test_program(VOSSEL_REALIZE_KILL_CHILD);
    o.args = args;
    return o;
  }()) {}
  vossel::testing::ChildProcess process;
};

// Runs the child to its end; what it wrote when it did not finish. The first
// run's step count goes to `steps` (later ones run over what a kill left).
std::string realize_to_the_end(const std::vector<std::string>& args, long& steps) {
  Child child(args);
  std::string text;
  const bool done = child.process.read_until(text, "go\n", minutes(2)) &&
                    child.process.read_until(text, "done\n", minutes(2));
  const int status = child.process.wait();
  const auto steps_at = text.find("steps ");
  if (!done || status != 0 || steps_at == std::string::npos)
    return "status " + std::to_string(status) + ": " + text;
  const long took = std::strtol(text.c_str() + steps_at + 6, nullptr, 10);
  if (steps == 0) steps = took;
  return {};
}

// What a killed run left that breaks the rule: a file under its final name
// whose bytes are not the state's, or anything the state does not hold.
std::vector<std::string> partly_written(const fs::path& folder, const test::Tree& tree, int& temporaries) {
  std::map<std::string, const test::TreeEntry*> by_path;
  for (const auto& [k, e] : tree) by_path[test::display_path(tree, k)] = &e;
  std::vector<std::string> wrong;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (test::is_temp_name(it->path())) {
      ++temporaries;
      continue;
    }
    const std::string rel = fs::relative(it->path(), folder).generic_string();
    auto found = by_path.find(rel);
    const bool folder = found != by_path.end() && (found->second->folder || found->second->link);
    if (found == by_path.end() || folder != it->is_directory()) {
      wrong.push_back(rel + " is not in the state");
    } else if (!it->is_directory() && test::read_whole(it->path()) != found->second->content) {
      wrong.push_back(rel + " holds other bytes");
    }
  }
  return wrong;
}

TEST(RealizeKill, AKilledRealizationLeavesNoPartlyWrittenFileAndARerunCompletesIt) {
  const int wanted_kills = vossel::testing::kill_rounds(50);
  vossel::testing::TempDir dir;
  const std::string root = (dir / "store").string();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  test::TreeMaker maker(seed, 256 * 1024);
  test::Tree tree = maker.base(2);
  // Enough files that a kill mostly lands among writes.
  for (int extra = 0; extra < 24; ++extra) maker.add_file(tree, "");
  std::string address;
  {
    test::StateBuilder states(state::test::open_store(root), test::kTreeRepository);
    auto built = state::test::run_on_pool(states.build(tree));
    ASSERT_TRUE(built) << built.error().display();
    auto stored = state::test::run_on_pool(state::store_state(**built, *states.access()));
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(state::test::run_on_pool(states.access()->store->flush_store(1, 0)));
    address = state::hex_lower(*stored);
  }
  const fs::path work = dir / "work";
  const std::vector<std::string> args{root, address, work.string()};

  fs::create_directory(work);
  // How many durable steps writing into an empty folder takes once the child
  // has begun: the range the kills fall in.
  long steps = 0;
  ASSERT_EQ(realize_to_the_end(args, steps), "");
  ASSERT_GT(steps, 1);
  ASSERT_EQ(test::disk_image(work), test::expected_image(tree));

  int kills = 0, rounds = 0, temporaries = 0;
  while (kills < wanted_kills && rounds < 4 * wanted_kills) {
    ++rounds;
    fs::remove_all(work);
    fs::create_directory(work);
    {
      std::vector<std::string> stopping = args;
      stopping.push_back(std::to_string(1 + rng() % static_cast<unsigned long>(steps)));
      Child child(stopping);
      std::string text;
      ASSERT_TRUE(child.process.read_until(text, "go\n", minutes(2))) << text;
      // A run that took fewer steps ends without stopping: not a kill.
      if (!child.process.read_until(text, "stop\n", minutes(2))) {
        ASSERT_NE(text.find("done\n"), std::string::npos) << "round " << rounds << ": " << text;
      }
      const int status = child.process.kill_and_wait();
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
    }
    const auto wrong = partly_written(work, tree, temporaries);
    ASSERT_TRUE(wrong.empty()) << "round " << rounds << ": " << ::testing::PrintToString(wrong);
    ASSERT_EQ(realize_to_the_end(args, steps), "") << "round " << rounds;
    ASSERT_EQ(test::disk_image(work, true), test::expected_image(tree)) << "round " << rounds;
  }
  EXPECT_EQ(kills, wanted_kills);
  std::cout << kills << " kills in " << rounds << " rounds, " << steps << " steps to realize, "
            << temporaries << " temporary files left by kills\n";
}

}  // namespace
}  // namespace vossel::realize
