// Two processes cloning into one folder at the same moment: only one of them
// may make the working copy there; the other meets it and says so. The other
// process is this test binary in the role "race-clone".

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "repository_fixture.hpp"
#include "stage_and_commit.hpp"
#include "vossel/clone/clone_entry.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/service_client/testing/fake_revision_service.hpp"
#include "vossel/state/testing/fragment_server.hpp"
#include "vossel/testing/child_process.hpp"

namespace vossel::clone::race {
namespace {

namespace fs = std::filesystem;
using repository::SharedRepository;

// The parent hands the child its role and everything it needs to clone through these variables;
// only the go signals and the answers pass over pipes.
constexpr const char* kRoleVariable = "VOSSEL_CLONE_RACE_ROLE";
constexpr const char* kServerVariable = "VOSSEL_CLONE_RACE_SERVER";
constexpr const char* kTargetsVariable = "VOSSEL_CLONE_RACE_TARGETS";
constexpr const char* kRecordVariable = "VOSSEL_CLONE_RACE_RECORD";  // id, branch, revision in hex
constexpr const char* kUrl = "vossel://server.example/team/game";

// Decodes up to N bytes, two hex digits each. Text that is too short leaves the remaining bytes
// zero, and a lone last digit is ignored: with N = 2, "0af" gives {10, 0}. Digits beyond 2 * N are
// not read.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_of(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// The server of both processes: the repository in `server`, its default
// branch at `revision`, its fragments read from its own store.
struct Server {
  // Both processes open this same folder, each through its own Server.
  fs::path folder;
  RemoteRepositoryRecord record;
  std::shared_ptr<service_client::testing::FakeRevisionService> revisions =
      std::make_shared<service_client::testing::FakeRevisionService>();

  // The opener is a process-wide setting that captures this object, so a Server must stay where it
  // was built and a process should hold one at a time. The cache is cleared first, so that no
  // session from an earlier opener is reused.
  Server(fs::path at, RemoteRepositoryRecord described, const state::Hash32& revision)
      : folder(std::move(at)), record(std::move(described)) {
    revisions->set_branch(record.default_branch, revision);
    clear_storage_session_cache();
    set_storage_session_opener(
        [this](const std::string&, const state::RepositoryId&)
            -> asio::awaitable<std::expected<std::shared_ptr<session::StorageSession>, error_set::TransportError>> {
          // Opened anew for each session. A failure reaches the clone as a lost connection.
          auto opened = co_await repository::open_repository_for_reading(folder);
          if (!opened) co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
          co_return std::static_pointer_cast<session::StorageSession>(
              std::make_shared<state::testing::FragmentServer>((*opened)->record->stores.immutable, record.id));
        });
  }
  // The opener goes first, so that nothing can call into the dying object; then the sessions it
  // opened are dropped.
  ~Server() {
    set_storage_session_opener({});
    clear_storage_session_cache();
  }

  // Answers any URL and selector with the one record. The result refers back to this Server and
  // must not outlive it.
  CloneRemote remote() {
    CloneRemote out;
    out.connection = revisions;
    out.get_repository = [this](const std::string&, const RemoteRepositorySelector&)
        -> asio::awaitable<std::expected<RemoteRepositoryRecord, error_set::TransportError>> { co_return record; };
    return out;
  }

  // Runs one whole clone and then drains the background tasks, so that none of its work is left
  // over when the folder is examined or the next round starts.
  bool clone_into(state::test::CallContext& call, const fs::path& into) {
    VosselRepositoryCloneArgs args;
    args.repository_url = kUrl;
    auto outcome = call.run(clone_repository(args, into, {}, remote()));
    (void)call.run(base::drain_background_tasks());
    return outcome.ok();
  }
};

RemoteRepositoryRecord described(const state::RepositoryId& id, const repository::BranchId& branch) {
  RemoteRepositoryRecord record;
  record.id = id;
  record.name = "team/game";
  record.default_branch = branch;
  record.default_branch_name = "main";
  return record;
}

// Clones into "<targets>/<round>" each time the parent says go, answering 'y'
// for a clone that succeeded and 'n' for one that did not.
int clone_in_rounds() {
  // The three variables read here must be set, since std::getenv returns null otherwise; the
  // parent sets them in options.env. The record is 128 digits: 32 of repository id, 32 of branch
  // id and 64 of revision.
  const std::string given = std::getenv(kRecordVariable);
  Server server(std::getenv(kServerVariable),
                described(unhex_of<16>(given.substr(0, 32)), unhex_of<16>(given.substr(32, 32))),
                unhex_of<32>(given.substr(64)));
  const fs::path targets = std::getenv(kTargetsVariable);
  state::test::CallContext call;
  char go;
  // The round number is never sent: each side counts for itself, and one byte per round keeps them
  // in step. The read returns 0 once the parent closes the pipe, which ends the loop.
  for (int round = 0; ::read(0, &go, 1) == 1; ++round)
    vossel::testing::tell_parent(server.clone_into(call, targets / std::to_string(round)) ? 'y' : 'n');
  return 0;
}

// The value is not used; its initialiser is what matters. It runs with the globals of this binary,
// so a child started in this role enters clone_in_rounds instead of running the tests.
[[maybe_unused]] const bool kRaceRole = vossel::testing::run_child_role(kRoleVariable, "race-clone", clone_in_rounds);

TEST(CloneRace, OfTwoProcessesCloningIntoOneFolderAtOnceOnlyOneSucceeds) {
  repository::test::RepositoryCall call;
  const fs::path server_folder = call.dir / "server", targets = call.dir / "targets";
  fs::create_directories(server_folder);
  fs::create_directories(targets);
  ASSERT_TRUE(call.create(server_folder).ok());
  vossel::testing::write_file(server_folder / "art" / "logo.svg", "<svg/>");
  vossel::testing::write_file(server_folder / "build.sh", "#!/bin/sh\n");
  const auto committed = repository::test::stage_and_commit_all(call, server_folder);
  ASSERT_TRUE(committed);
  const auto branch = call.with_repository<repository::BranchId>(
      server_folder, [](SharedRepository repo) -> asio::awaitable<repository::BranchId> {
        auto loaded = co_await repository::load_current_anchor_record(*repo);
        co_return loaded ? loaded->branch : repository::BranchId{};
      });
  // The lambda above returns an empty id when the anchor cannot be read, so this stops the test
  // before a clone is tried.
  ASSERT_NE(branch, repository::BranchId{});
  Server server(server_folder, described(committed->id, branch), committed->revision);
  (void)call.events();

  vossel::testing::ChildOptions options;
  options.role_variable = kRoleVariable;
  options.role = "race-clone";
  options.env = {"VOSSEL_GLOBAL_PATH=" + (call.dir / "global").string(), std::string(kServerVariable) + "=" +
                 server_folder.string(), std::string(kTargetsVariable) + "=" + targets.string(),
                 std::string(kRecordVariable) + "=" + state::hex_lower(committed->id) + state::hex_lower(branch) +
                     state::hex_lower(committed->revision)};
  vossel::testing::ChildProcess other(options);
  // The two meet in the narrow gap between the last look and the folder
  // being made only now and then; enough rounds make it all but certain.
  int rounds = 150;
  // Lets a run ask for more or fewer rounds without rebuilding.
  if (const char* asked = std::getenv("VOSSEL_CLONE_RACE_ROUNDS")) rounds = std::atoi(asked);
  for (int round = 0; round < rounds; ++round) {
    const fs::path into = targets / std::to_string(round);
    // The child is released before this process starts its own clone, and its answer is read only
    // afterwards; any other order would run the clones one after the other and there would be no
    // race.
    ASSERT_TRUE(other.write_char('g'));
    const bool mine = server.clone_into(call.call, into);
    // Blocks until the child has finished, so both clones are over before the folder is compared.
    const char theirs = other.read_char();
    // Catches a child that died or lost its pipe, which would otherwise look like a clone that
    // failed.
    ASSERT_TRUE(theirs == 'y' || theirs == 'n') << "round " << round;
    EXPECT_TRUE(mine || theirs == 'y') << "round " << round << ": neither clone succeeded";
    EXPECT_FALSE(mine && theirs == 'y') << "round " << round << ": both clones reported the working copy made";
    // The loser must not have damaged or removed the winner's files: the folder has to list
    // exactly as the server's working tree does.
    EXPECT_EQ(vossel::testing::working_tree_listing(into), vossel::testing::working_tree_listing(server_folder))
        << "round " << round;
  }
  // Closing the pipe ends the child's loop; without it the child would keep reading and wait would
  // not return.
  other.close_stdin();
  EXPECT_EQ(other.wait(), 0);
  (void)call.events();
}

}  // namespace
}  // namespace vossel::clone::race
