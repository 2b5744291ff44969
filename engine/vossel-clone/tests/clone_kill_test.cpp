// A tree clone killed at random moments and started again (with the call's
// force switch, as a user repeating it would) ends with the same working
// copy as one that ran through. The child process is this test binary in
// the role "clone": it clones the server's committed tree into the target.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "call_context.hpp"
#include "repository_fixture.hpp"
#include "stage_and_commit.hpp"
#include "vossel/clone/clone_tree.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/working_copy/fs/filesystem_provider.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/child_process.hpp"
#include "vossel/testing/kill_rounds.hpp"

namespace vossel::clone {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;

// The test puts this name and kRole into ChildOptions and kCloneChild passes the same pair to
// run_child_role, so parent and child must keep agreeing on both strings.
constexpr const char* kRoleVariable = "VOSSEL_CLONE_KILL_ROLE";
constexpr const char* kRole = "clone";

std::string hex_of(std::span<const std::uint8_t> bytes) { return state::hex_lower(bytes); }
// Turns two hex digits into one byte, so "4c49" gives 0x4c, 0x49 and zeros for the rest. The text
// must not be null, and std::stoul throws on a pair that does not start like a number.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_of(const char* text) {
  std::array<std::uint8_t, N> out{};
  // The first digit is tested before the second, so the loop never reads past the terminator. An
  // odd last digit is dropped.
  for (std::size_t i = 0; i < N && text[2 * i] && text[2 * i + 1]; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(text + 2 * i, 2), nullptr, 16));
  return out;
}

// The child: clones into VOSSEL_CLONE_KILL_TARGET from the server at
// VOSSEL_CLONE_KILL_SERVER, writing "s" when it starts and "d" when done.
int run_clone_child() {
  // All four variables must be set, since getenv returns null for a missing one and neither
  // fs::path nor unhex_of can take that.
  const fs::path server = std::getenv("VOSSEL_CLONE_KILL_SERVER");
  const fs::path target = std::getenv("VOSSEL_CLONE_KILL_TARGET");
  const auto signature = unhex_of<32>(std::getenv("VOSSEL_CLONE_KILL_STATE"));
  const auto id = unhex_of<16>(std::getenv("VOSSEL_CLONE_KILL_ID"));
  state::test::CallContext call;
  call.context->filter_bypass = true;
  // Whatever address and repository id the clone asks for, the session it gets serves fragments
  // out of the server folder's own immutable store. The remote name set further down therefore
  // needs no network.
  set_storage_session_opener(
      [server, id](const std::string&, const state::RepositoryId&)
          -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
        auto opened = co_await repository::open_repository_for_reading(server);
        if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
        auto fragments = std::make_shared<state::testing::FragmentServer>((*opened)->record->stores.immutable, id);
        co_return std::static_pointer_cast<session::StorageSession>(fragments);
      });
  // Sent before the write token is taken, so a kill can also land while the target is being
  // opened. Without the flush the letter could sit in the stdout buffer while the parent waits for
  // it.
  std::fputs("s", stdout);
  std::fflush(stdout);
  const bool cloned = call.run([&]() -> asio::awaitable<bool> {
    auto token = co_await repository::acquire_repository_write_token(target);
    auto opened = co_await repository::open_repository_for_call(token, target, repository::AccessMode::Write);
    if (!opened) co_return false;
    auto operation = co_await (*opened)->record->provider->start_filesystem_operation();
    if (!operation) co_return false;
    TreeCloneInputs in;
    in.repository = *opened;
    in.operation = *operation;
    in.pull_state = signature;
    in.branch = repository::BranchId{7};
    in.settings = std::make_shared<const TreeCloneSettings>();
    in.progress = std::make_shared<CloneProgress>();
    in.remote = "vossel://fake.example/repo";
    // The result is kept rather than returned at once, so that the filesystem operation is
    // finished and the stores are flushed after a failed clone too. A "d" is therefore written
    // only after both steps.
    auto result = co_await clone_repository_tree(std::move(in));
    (void)co_await working_copy::finish_filesystem_operation(*operation);
    (void)co_await repository::flush_repository_stores((*opened)->record->stores, "flushing after a clone");
    co_return result.has_value();
  }());
  std::fputs(cloned ? "d" : "f", stdout);
  std::fflush(stdout);
  return cloned ? 0 : 1;
}

// Being a namespace-scope constant, this is initialised at program start, ahead of the tests.
// Nothing reads the value.
[[maybe_unused]] const bool kCloneChild = vossel::testing::run_child_role(kRoleVariable, kRole, run_clone_child);

TEST(CloneKills, AKilledCloneStartedAgainEndsWithTheSameWorkingCopy) {
  const int kills = vossel::testing::kill_rounds(3);
  repository::test::RepositoryCall call;
  const fs::path server = call.dir / "server", target = call.dir / "target";
  fs::create_directories(server);
  ASSERT_TRUE(call.create(server).ok());
  // Gives 300 files of 1000 to 29913 bytes (1000 + 997 * 29). The size follows the file number and
  // the letter the folder number, so no two files are alike.
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(server / ("d" + std::to_string(d)));
    for (int f = 0; f < 30; ++f)
      vossel::testing::write_file(server / ("d" + std::to_string(d)) / ("f" + std::to_string(f)),
                                  std::string(1000 + 997 * f, static_cast<char>('a' + d)));
  }
  const auto committed = repository::test::stage_and_commit_all(call, server);
  ASSERT_TRUE(committed);
  const state::Hash32 signature = committed->revision;
  const state::RepositoryId id = committed->id;
  fs::create_directories(target);
  // The target is created with the server's id before any child starts, because the child only
  // opens the repository and never creates it.
  repository::VosselRepositoryCreateArgs args;
  args.id = hex_of(id);
  ASSERT_TRUE(call.create(target, args).ok());

  vossel::testing::ChildOptions options;
  options.role_variable = kRoleVariable;
  options.role = kRole;
  options.env = {"VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string(), "VOSSEL_CLONE_KILL_SERVER=" + server.string(),
                 "VOSSEL_CLONE_KILL_TARGET=" + target.string(), "VOSSEL_CLONE_KILL_STATE=" + hex_of(signature),
                 "VOSSEL_CLONE_KILL_ID=" + hex_of(id)};
  std::mt19937 rng(std::random_device{}());
  // The target is not cleaned between rounds, so each child starts from whatever the one before it
  // left behind.
  for (int kill = 0; kill < kills; ++kill) {
    vossel::testing::ChildProcess child(options);
    ASSERT_EQ(child.read_char(std::chrono::seconds(120)), 's') << "kill " << kill;
    // Waits 0 to 149 ms after the "s". A child that is already done by then does not fail the
    // round, since only its first letter is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    // Waiting for the end matters: the next child writes to the same target.
    child.kill_and_wait();
  }
  vossel::testing::ChildProcess last(options);
  ASSERT_EQ(last.read_char(std::chrono::seconds(120)), 's');
  ASSERT_EQ(last.read_char(std::chrono::seconds(300)), 'd');
  EXPECT_EQ(last.wait(), 0);
  auto listing = vossel::testing::working_tree_listing(target);
  EXPECT_EQ(listing, vossel::testing::working_tree_listing(server));
}

}  // namespace
}  // namespace vossel::clone
