// Branch work of one project against the loopback server, each step through
// the back end's own operations: the project folder made on the server, a
// submit with its commit result, branches created and switched, merges whose
// conflict is settled by mine, theirs and by content, another merge aborted,
// a revert, a checkout of an older revision, and a branch archived while the
// server cannot be reached.

#include "change_fixture.hpp"
#include "tw2/vossel/change_branch.hpp"
#include "tw2/vossel/change_branch_archive.hpp"
#include "tw2/vossel/change_commit.hpp"
#include "tw2/vossel/change_push.hpp"
#include "tw2/vossel/clone_materialize.hpp"
#include "tw2/vossel/clone_operations.hpp"
#include "tw2/vossel/files_revert.hpp"
#include "tw2/vossel/local_only.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_branches.hpp"
#include "tw2/vossel/read_history.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/read_status.hpp"
#include "tw2/vossel/resolve_flows.hpp"
#include "tw2/vossel/resolve_merge_commit.hpp"
#include "tw2/vossel/resolve_queries.hpp"
#include "vossel/grpc/channel.hpp"
#include "vossel/host/host_process.hpp"

namespace tw2::vossel::change_test {
namespace {

using ::vossel::testing::read_file;
using ::vossel::testing::write_file;

// The service as the program's would answer the merge start: the source's
// head from the local listing, the merge base from the two ancestor walks.
class BranchRoadService final : public FakeService {
 public:
  using FakeService::FakeService;

  BackendReadContext reading() const { return BackendReadContext{root_, identity, LogScope{}}; }

  std::expected<std::string, vcs::VcsError> resolve_merge_source_head(const std::string& source) override {
    auto branches = backend_branch_list(reading());
    if (!branches) return std::unexpected(branches.error());
    for (const auto& branch : *branches) {
      if (branch.name == source) return branch.latest;
    }
    return std::unexpected(vcs::VcsError::internal("no branch " + source));
  }
  std::expected<std::optional<std::string>, vcs::VcsError> merge_base_of_revisions(
      const std::string& current, const std::string& source_head) override {
    auto ours = backend_ancestors_from(reading(), current, std::nullopt);
    if (!ours) return std::unexpected(ours.error());
    auto theirs = backend_ancestors_from(reading(), source_head, std::nullopt);
    if (!theirs) return std::unexpected(theirs.error());
    for (const auto& entry : *ours) {
      for (const auto& other : *theirs) {
        if (entry.identifier == other.identifier) return std::optional<std::string>(entry.identifier);
      }
    }
    return std::optional<std::string>();
  }
};

BackendQueries branch_road_queries() {
  BackendQueries queries;
  queries.status_scanned = [](const fs::path& root, const std::string& identity,
                              const LogScope& scope) -> std::expected<ScannedStatus, vcs::VcsError> {
    auto status = backend_status(BackendReadContext{root, identity, scope}, true);
    if (!status) return std::unexpected(status.error());
    return scanned_status_of(*status);
  };
  queries.local_head = [](const fs::path& root, const std::string& identity, const std::string& revision,
                          const LogScope& scope) -> std::expected<std::string, vcs::VcsError> {
    return backend_local_head(BackendReadContext{root, identity, scope}, revision);
  };
  return queries;
}

struct BranchServerRoad : ::testing::Test {
  ::vossel::testing::TempDir dir;
  ::vossel::testing::EnvGuard env;
  ::vossel::testing::TempDir host_folder;
  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, host_folder.path()};
  fs::path work = dir / "work";
  BranchRoadService service{work};
  BackendQueries queries = branch_road_queries();

  BranchServerRoad() {
    env.set("VOSSEL_GLOBAL_PATH", (dir / "global").string());
    ::vossel::grpc::set_grpc_extra_ca_file(host.ca_file());
    service.identity = std::string(kProductIdentity);
  }
  ~BranchServerRoad() override {
    client::storage::close_all_storage_handles();
    ::vossel::grpc::set_grpc_extra_ca_file({});
  }

  std::string submit(std::vector<std::string> paths, const std::string& message) {
    CommitChangesRequest request;
    request.message = message;
    request.paths = std::move(paths);
    auto revision = run_vossel_backend_op([&] { return vossel_backend_commit_changes(service, request); });
    EXPECT_TRUE(revision) << message << ": " << (revision ? "" : revision.error().display());
    return revision ? *revision : std::string();
  }
  BackendStatus status_now() {
    auto status = backend_status(service.reading(), true);
    EXPECT_TRUE(status) << (status ? "" : status.error().display());
    return status ? *status : BackendStatus{};
  }
  std::vector<std::string> branch_names() {
    auto branches = backend_branch_list(service.reading());
    EXPECT_TRUE(branches) << (branches ? "" : branches.error().display());
    std::vector<std::string> names;
    if (branches) {
      for (const auto& b : *branches) names.push_back(b.name);
    }
    return names;
  }
  bool conflicted(const BackendStatus& status) {
    for (const auto& e : status.entries) {
      if (e.state == 8) return true;
    }
    return false;
  }
  // A branch `name` whose a.txt says `theirs`, and the main branch's a.txt
  // saying `mine`; the working copy ends on main.
  void diverge(const std::string& main, const std::string& name, const std::string& theirs, const std::string& mine) {
    ASSERT_TRUE(backend_branch_create(service, LogScope{}, name, true)) << name;
    EXPECT_EQ(status_now().branch_name, name);
    write_file(work / "a.txt", theirs);
    submit({"a.txt"}, "on " + name);
    auto back = backend_branch_switch(service, work, main, LogScope{});
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(status_now().branch_name, main);
    write_file(work / "a.txt", mine);
    submit({"a.txt"}, "on " + main + " against " + name);
  }
};

TEST_F(BranchServerRoad, BranchesMergesRevertCheckoutAndAnArchiveWithTheServerGone) {
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x60 + i);
  MaterializeRequest made;
  made.server_target = ServerTarget{host.grpcs_url() + "/branches", id};
  made.folder = work;
  made.vossel = true;
  made.identity = [] { return std::string(kProductIdentity); };
  auto materialized = materialize_project_folder(made);
  ASSERT_TRUE(materialized) << materialized.error().display();

  // The submit's result: the revision, pushed as the server's latest, no
  // server merge, and the server's number for it.
  write_file(work / "a.txt", "base");
  write_file(work / "keep.txt", "kept");
  const std::string first = submit({"a.txt", "keep.txt"}, "base");
  ASSERT_EQ(first.size(), 64u);
  auto pushed = push_and_refresh(service, PushRequest{});
  ASSERT_TRUE(pushed) << pushed.error().display();
  ASSERT_EQ(pushed->pushed.size(), 1u);
  EXPECT_EQ(pushed->pushed[0].id, first);
  EXPECT_GT(pushed->pushed[0].number, 0u);
  EXPECT_FALSE(pushed->flag);
  const std::string main = status_now().branch_name;
  ASSERT_FALSE(main.empty());

  // Branches created with and without checkout.
  ASSERT_TRUE(backend_branch_create(service, LogScope{}, "parked", false));
  EXPECT_EQ(status_now().branch_name, main);
  {
    auto names = branch_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "parked"), names.end());
  }

  // A conflict on a.txt settled three ways, each merge then committed.
  struct Settle {
    const char* branch;
    std::optional<ConflictAction> side;  // none: by content
    const char* expected;
  };
  const Settle settles[] = {{"side-mine", ConflictAction::ResolveMine, "mine 1"},
                            {"side-theirs", ConflictAction::ResolveTheirs, "theirs 2"},
                            {"side-content", std::nullopt, "written 3"}};
  int round = 0;
  for (const auto& s : settles) {
    SCOPED_TRACE(s.branch);
    ++round;
    diverge(main, s.branch, "theirs " + std::to_string(round), "mine " + std::to_string(round));
    auto started = backend_merge_start(service, LogScope{}, s.branch, merge_commit_step(queries));
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_EQ(*started, MergeStartOutcome::Conflicts);
    ASSERT_TRUE(service.active.has_value());
    EXPECT_TRUE(conflicted(status_now()));
    std::expected<void, vcs::VcsError> settled;
    if (s.side) {
      settled = run_conflict_call(ConflictOperationKind::Merge, *s.side,
                                  {service.repository_root(), service.engine_identity(), {"a.txt"}}, LogScope{});
    } else {
      settled = resolve_conflicted_path(service, queries, "a.txt",
                                        ConflictResolution{ConflictResolution::Case::Content, s.expected}, LogScope{});
    }
    ASSERT_TRUE(settled) << settled.error().display();
    auto committed = backend_merge_commit(service, queries, LogScope{});
    ASSERT_TRUE(committed) << committed.error().display();
    ASSERT_TRUE(std::holds_alternative<MergeCommitCommitted>(*committed));
    EXPECT_FALSE(service.active.has_value());
    EXPECT_EQ(read_file(work / "a.txt"), s.expected);
    const BackendStatus after = status_now();
    EXPECT_FALSE(after.merge_in_progress);
    EXPECT_TRUE(after.entries.empty());
    EXPECT_EQ(after.revision, std::get<MergeCommitCommitted>(*committed).revision);
  }

  // Another merge, aborted: the working copy is as before it.
  diverge(main, "side-abort", "theirs abort", "mine abort");
  const std::string before_abort = status_now().revision;
  auto started = backend_merge_start(service, LogScope{}, "side-abort", merge_commit_step(queries));
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_EQ(*started, MergeStartOutcome::Conflicts);
  AbortOutcome aborted = backend_merge_abort(service, queries, LogScope{});
  ASSERT_TRUE(std::holds_alternative<AbortAborted>(aborted))
      << (std::holds_alternative<AbortFailed>(aborted) ? std::get<AbortFailed>(aborted).error.display() : "blocked");
  EXPECT_FALSE(service.active.has_value());
  EXPECT_EQ(read_file(work / "a.txt"), "mine abort");
  {
    const BackendStatus after = status_now();
    EXPECT_FALSE(after.merge_in_progress);
    EXPECT_TRUE(after.entries.empty());
    EXPECT_EQ(after.revision, before_abort);
  }

  // A revert: a changed file gets its committed content back, a new one goes.
  write_file(work / "a.txt", "scribbled");
  write_file(work / "new.txt", "new");
  RevertRequest revert;
  revert.remove = {"new.txt"};
  revert.restore = {"a.txt"};
  revert.current_revision = status_now().revision;
  auto reverted = revert_paths(service, queries, revert, LogScope{});
  ASSERT_TRUE(reverted) << reverted.error().display();
  EXPECT_EQ(read_file(work / "a.txt"), "mine abort");
  EXPECT_FALSE(fs::exists(work / "new.txt"));
  EXPECT_TRUE(status_now().entries.empty());

  // A checkout of the first revision: its content, a new file kept.
  write_file(work / "untracked.txt", "mine alone");
  auto checked_out = backend_branch_reset(service, LogScope{}, first);
  ASSERT_TRUE(checked_out) << checked_out.error().display();
  EXPECT_EQ(read_file(work / "a.txt"), "base");
  EXPECT_EQ(read_file(work / "keep.txt"), "kept");
  EXPECT_EQ(read_file(work / "untracked.txt"), "mine alone");
  EXPECT_EQ(status_now().revision, first);

  // The server goes away and the project's address now leads nowhere: the
  // archive is confirmed in the local store and the server's failure is
  // handed back with it, since the server's branch stays. (A server that
  // stops under a connection the engine keeps is given up only after
  // minutes; a refused address fails at once.)
  host.stop();
  const auto remote = configured_remote_url(work);
  ASSERT_TRUE(remote.has_value());
  {
    const fs::path config = work / ".vossel" / "config.toml";
    std::string text = read_file(config);
    const auto at = text.find(*remote);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, remote->size(), "grpcs://127.0.0.1:1/branches");
    write_file(config, text);
  }
  auto archived = backend_branch_archive(service, "parked", LogScope{});
  ASSERT_TRUE(archived) << archived.error().display();
  ASSERT_TRUE(archived->remote_error.has_value());
  const auto* failure = archived->remote_error->get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(is_branch_archive_fallback_status(failure->exit_code)) << failure->exit_code;
  auto names = branch_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "parked"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), main), names.end());
}

}  // namespace
}  // namespace tw2::vossel::change_test
