// Two copies of one server project both change a file; the second pushes
// first, so the first's push is refused and its sync must merge the two
// lines and report the file in conflict, and "mine" keeps the first copy's
// version. And a push after the server was restarted goes through without
// restarting the program, also when the server went down under the last
// push.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "bridge_command_fixture.hpp"
#include "tw2/commands/merge/conflict_commands.hpp"
#include "tw2/vossel/change_stage.hpp"
#include "../src/project_service.hpp"
#include "../src/timeline_seam.hpp"
#include "vossel/grpc/channel.hpp"

namespace tw2::vossel_bridge::bridge_fixture {
namespace {

class ServerLines : public BridgeCommandFixture {
 protected:
  ServerLines() { commands::merge::install_conflict_commands(h.dispatcher(), vcs_env); }
  // The host outlives the commands' last work.
  ~ServerLines() override { h.join(); }

  std::string on_server(const fs::path& folder) {
    return create({{"name", folder.filename().string()}, {"path", folder.string()}, {"serverUrl", host->grpc_url()}});
  }

  // A project on the server with notes.txt pushed from `first`, and a second
  // copy of it in `second`: their ids.
  std::pair<std::string, std::string> two_copies(const fs::path& first, const fs::path& second) {
    const std::string a = on_server(first);
    put_file(first / "notes.txt", "one\n");
    h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", all_selection()}});
    h.ok("push", {{"projectId", a}});
    auto row = h.context.db->get_project_by_id(a);
    EXPECT_TRUE(row && *row && (*row)->remote_url);
    const std::string remote = row && *row && (*row)->remote_url ? *(*row)->remote_url : std::string();
    return {a, create({{"name", "B"}, {"path", second.string()}, {"remoteUrl", remote}})};
  }

  std::shared_ptr<BridgeProjectService> project_of(const std::string& id) {
    auto seam = std::dynamic_pointer_cast<BridgeTimelineSeam>(bridge.timeline);
    return seam ? seam->projects()->find(id) : nullptr;
  }
  std::optional<vossel_service::ActiveOp::Kind> active_op_of(const std::string& id) {
    auto project = project_of(id);
    if (!project) return std::nullopt;
    auto op = project->service().read_service_active_op();
    if (!op) return std::nullopt;
    return op->kind;
  }

  // Where, among the events from `from` on, an operation's progress first
  // switched cancelling off and first read "Updating workspace…".
  struct PullProgress {
    std::optional<std::size_t> not_cancelable, updating;
  };
  PullProgress pull_progress_since(std::size_t from) {
    PullProgress out;
    const auto events = h.events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].name != "op:progress") continue;
      const json update = events[i].payload.value("update", json::object());
      if (!out.not_cancelable && update.value("cancelable", true) == false) out.not_cancelable = i;
      if (!out.updating && update.value("description", json()) == json("Updating workspace\u2026")) out.updating = i;
    }
    return out;
  }

  std::optional<::vossel::host::HostProcess> host{std::in_place, VOSSEL_HOST_PROGRAM, work / "host"};
};

TEST_F(ServerLines, ASyncAfterARefusedPushMergesAndReportsTheConflict) {
  const fs::path first = work / "a";
  const fs::path second = work / "b";
  const auto [a, b] = two_copies(first, second);
  put_file(second / "notes.txt", "b's\n");
  h.ok("commit", {{"projectId", b}, {"message", "b"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", b}});

  put_file(first / "notes.txt", "a's\n");
  h.ok("commit", {{"projectId", a}, {"message", "a"}, {"selection", all_selection()}});
  EXPECT_FALSE(h.call("push", {{"projectId", a}}).ok) << "a push behind the server went through";
  const json synced = h.ok("vossel_sync_working_copy", {{"projectId", a}});
  EXPECT_EQ(synced.value("type", std::string()), "syncedWithConflicts") << synced.dump();
  EXPECT_EQ(synced.value("conflicted", 0), 1) << synced.dump();
  // The conflicts wait for the person as the operation in progress.
  EXPECT_EQ(active_op_of(a), vossel_service::ActiveOp::Kind::Sync);
  // Both sides are in the file for the person to settle.
  const std::string merged = file_text(first / "notes.txt");
  EXPECT_NE(merged.find("a's"), std::string::npos) << merged;
  EXPECT_NE(merged.find("b's"), std::string::npos) << merged;
  // The other copy is untouched.
  EXPECT_EQ(file_text(second / "notes.txt"), "b's\n");

  // "Mine" is this copy's own version, though the sync merged it onto the
  // server's line.
  auto taken = h.call("take_side", {{"projectId", a}, {"paths", {"notes.txt"}}, {"side", "Current"}});
  ASSERT_TRUE(taken.ok) << taken.value.dump();
  EXPECT_EQ(file_text(first / "notes.txt"), "a's\n");
}

// A staged state an earlier commit left (one cancelled after staging) does
// not stop a sync, from the working-copy sync or the pull: it is emptied
// first, the local change stays. A sync that leaves no conflict ends an
// earlier one's wait for them.
TEST_F(ServerLines, ASyncEmptiesAStagedStateFirstAndKeepsTheChange) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"vossel_sync_working_copy", "synced"},
                                                                   {"merge_or_rebase", "success"}};
  for (const auto& [command, reply] : cases) {
    SCOPED_TRACE(command);
    const fs::path first = work / command / "a";
    const fs::path second = work / command / "b";
    const auto [a, b] = two_copies(first, second);
    put_file(second / "other.txt", "b's\n");
    h.ok("commit", {{"projectId", b}, {"message", "b"}, {"selection", all_selection()}});
    h.ok("push", {{"projectId", b}});

    put_file(first / "notes.txt", "staged\n");
    ASSERT_TRUE(vossel::backend_stage(first, "", {"notes.txt"}, vossel::LogScope{}));
    auto project = project_of(a);
    ASSERT_TRUE(project);
    project->service().set_active_op(vossel_service::ActiveOp{vossel_service::ActiveOp::Kind::Sync, {}, {}});
    const json synced = h.ok(command, {{"projectId", a}});
    EXPECT_EQ(synced.value("type", std::string()), reply) << synced.dump();
    EXPECT_EQ(file_text(first / "other.txt"), "b's\n");
    EXPECT_EQ(file_text(first / "notes.txt"), "staged\n");
    EXPECT_EQ(active_op_of(a), std::nullopt);
  }
}

// The pull of two lines that changed one file: the conflict waits for the
// person as the operation in progress, the progress tells that the workspace
// is being updated (and can no longer be cancelled), and another pull is
// refused until the conflict is settled.
TEST_F(ServerLines, APullThatLeavesAConflictRecordsItAndRefusesTheNextPull) {
  const fs::path first = work / "a";
  const fs::path second = work / "b";
  const auto [a, b] = two_copies(first, second);
  put_file(second / "notes.txt", "b's\n");
  h.ok("commit", {{"projectId", b}, {"message", "b"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", b}});
  put_file(first / "notes.txt", "a's\n");
  h.ok("commit", {{"projectId", a}, {"message", "a"}, {"selection", all_selection()}});

  const std::size_t from = h.events().size();
  const json pulled = h.ok("merge_or_rebase", {{"projectId", a}});
  EXPECT_EQ(pulled.value("type", std::string()), "mergeConflicts") << pulled.dump();
  EXPECT_EQ(active_op_of(a), vossel_service::ActiveOp::Kind::Sync);
  const auto progress = pull_progress_since(from);
  ASSERT_TRUE(progress.not_cancelable && progress.updating);
  EXPECT_LE(*progress.not_cancelable, *progress.updating);

  EXPECT_EQ(message_of(h.error("merge_or_rebase", {{"projectId", a}})),
            "A merge is in progress. Resolve conflicts or abort the merge first.");
}

TEST_F(ServerLines, ASyncRefusedForAnExpiredSignInSignsInAgainOnceAndCompletes) {
  const fs::path first = work / "a";
  const std::string a = on_server(first);
  put_file(first / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", a}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", a}});
  auto row = h.context.db->get_project_by_id(a);
  ASSERT_TRUE(row && *row && (*row)->remote_url);
  const fs::path second = work / "b";
  const std::string b = create({{"name", "B"}, {"path", second.string()}, {"remoteUrl", *(*row)->remote_url}});
  put_file(second / "notes.txt", "from b\n");
  h.ok("commit", {{"projectId", b}, {"message", "b"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", b}});

  // The first copy's sign-in has expired: the server refuses its branch and
  // revision lookups as unauthenticated until the sign-in hook renews it.
  // Refusing every such call until then, not only the next one, keeps a
  // background lookup of this copy (its history after b's push) from taking
  // the only refusal; the sync asks for the branch whatever it already knows.
  auto seam = std::dynamic_pointer_cast<BridgeTimelineSeam>(bridge.timeline);
  ASSERT_TRUE(seam);
  auto project = seam->projects()->find(a);
  ASSERT_TRUE(project);
  std::atomic<int> renewals{0};
  project->set_sign_in_hooks(
      [&](bool force) -> std::expected<bool, std::string> {
        if (force && ++renewals == 1) {
          host->grpc_reset();
          host->clear_record();
        }
        // The host's refusal is lifted; no new token is minted.
        return false;
      },
      nullptr);
  for (const char* method : {"BranchGet", "RevisionList"})
    host->grpc_fault({{"method", method}, {"code", 16}, {"message", "token expired"}, {"count", -1}});
  const json synced = h.ok("vossel_sync_working_copy", {{"projectId", a}});
  EXPECT_NE(synced.value("type", std::string()), "failed") << synced.dump();
  EXPECT_EQ(file_text(first / "notes.txt"), "from b\n");
  EXPECT_EQ(renewals.load(), 1) << "signed in again exactly once";
  // The refused lookups ran again after the renewal.
  std::size_t lookups = 0;
  for (const auto& r : host->record()) {
    const auto method = r.value("method", std::string());
    lookups += method == "BranchGet" || method == "RevisionList";
  }
  EXPECT_GE(lookups, 1u);
}

TEST_F(ServerLines, APushAfterTheServerCameBackGoesThrough) {
  ::vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(50));
  const fs::path folder = work / "a";
  const std::string id = on_server(folder);
  put_file(folder / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", id}});
  put_file(folder / "notes.txt", "two\n");
  h.ok("commit", {{"projectId", id}, {"message", "second"}, {"selection", all_selection()}});
  const auto ports = host->ports();
  host.reset();
  EXPECT_FALSE(h.call("push", {{"projectId", id}}).ok) << "a push without a server went through";
  host.emplace(VOSSEL_HOST_PROGRAM, work / "host", ports);
  auto again = h.call("push", {{"projectId", id}});
  EXPECT_TRUE(again.ok) << again.value.dump();
}

TEST_F(ServerLines, APushCutInFlightGoesThroughOnceTheServerIsBack) {
  ::vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(50));
  const fs::path folder = work / "a";
  const std::string id = on_server(folder);
  put_file(folder / "notes.txt", "one\n");
  h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
  h.ok("push", {{"projectId", id}});
  put_file(folder / "notes.txt", "two\n");
  const std::string second = commit(id, "second", {"notes.txt"});
  // The server holds the push long enough to be stopped under it.
  host->grpc_fault({{"method", "BranchPush"}, {"code", 0}, {"delay_ms", 30000}});
  host->clear_record();
  auto cut = std::async(std::launch::async, [&] { return h.call("push", {{"projectId", id}}); });
  auto pushing = [&] {
    for (const auto& r : host->record())
      if (r.value("method", "") == "BranchPush") return true;
    return false;
  };
  while (!pushing()) {
    ASSERT_NE(cut.wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
        << "the push ended before it reached the server: " << cut.get().value.dump();
  }
  const auto ports = host->ports();
  host.reset();
  const auto first_try = cut.get();
  EXPECT_FALSE(first_try.ok) << "a push the server never answered went through";
  host.emplace(VOSSEL_HOST_PROGRAM, work / "host", ports);

  auto again = h.call("push", {{"projectId", id}});
  EXPECT_TRUE(again.ok) << again.value.dump();
  // The cut call was not carried out: the retry sent the revision again.
  EXPECT_TRUE(pushing()) << "the retry found the cut push already applied";
  // The server's line ends at the second commit: a second copy gets it.
  auto row = h.context.db->get_project_by_id(id);
  ASSERT_TRUE(row && *row && (*row)->remote_url);
  const fs::path copy = work / "b";
  const std::string b = create({{"name", "B"}, {"path", copy.string()}, {"remoteUrl", *(*row)->remote_url}});
  EXPECT_EQ(file_text(copy / "notes.txt"), "two\n");
  auto history = bridge.side->history_page(handle_of(b), 0, 1);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.id, second);
}

// Two projects on one server share its connection: the one whose push gave
// up on the server must not leave the other's kept clients on a dead channel.
TEST_F(ServerLines, AnotherProjectsPushGoesThroughAfterTheServerCameBack) {
  ::vossel::grpc::SharedChannel::set_reconnect_delays_for_tests(std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(50));
  const fs::path first = work / "a";
  const fs::path second = work / "b";
  const std::string a = on_server(first);
  const std::string b = on_server(second);
  for (const auto& [id, folder] : {std::pair{a, first}, std::pair{b, second}}) {
    put_file(folder / "notes.txt", "one\n");
    h.ok("commit", {{"projectId", id}, {"message", "first"}, {"selection", all_selection()}});
    h.ok("push", {{"projectId", id}});
    put_file(folder / "notes.txt", "two\n");
    h.ok("commit", {{"projectId", id}, {"message", "second"}, {"selection", all_selection()}});
  }
  const auto ports = host->ports();
  host.reset();
  EXPECT_FALSE(h.call("push", {{"projectId", a}}).ok) << "a push without a server went through";
  host.emplace(VOSSEL_HOST_PROGRAM, work / "host", ports);
  auto pushed = h.call("push", {{"projectId", b}});
  EXPECT_TRUE(pushed.ok) << pushed.value.dump();
  auto again = h.call("push", {{"projectId", a}});
  EXPECT_TRUE(again.ok) << again.value.dump();
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_fixture
