// The Vossel steps of the main module's commands on real repositories:
// finishing a merge once its conflicts are resolved, and viewing a branch
// other than the checked-out one (a local one, and one the server alone has).

#include "bridge_command_fixture.hpp"
#include "tw2/commands/branches/branch_commands.hpp"
#include "tw2/git_service/repo_state.hpp"

namespace tw2::vossel_bridge::bridge_main_steps_test {
namespace {

using namespace bridge_fixture;
using git_service::SliceKind;

// What the finalisation asked of its registration, and whether the back
// end still held it when it answered.
struct Registrations {
  int begun = 0;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  std::optional<std::string> refusal;

  VosselBridge::RegisterOperation callback() {
    return [this]() -> std::expected<std::shared_ptr<void>, std::string> {
      ++begun;
      if (refusal) return std::unexpected(*refusal);
      return std::shared_ptr<void>(alive);
    };
  }
  bool held() const { return alive.use_count() > 1; }
};

using Answer = std::expected<bool, std::string>;
Answer answer_of(const std::expected<bool, vcs::VcsError>& r) {
  if (!r) return std::unexpected(r.error().display());
  return *r;
}

// The files of the project's loaded tree, sorted.
std::vector<std::string> tree_files(const VosselBridge& bridge, const std::string& project) {
  std::vector<std::string> out;
  auto slots = bridge.tree_slots(project);
  EXPECT_TRUE(slots) << "project " << project << " is not open";
  if (!slots) return out;
  slots->tree->with_value([&](const git_service::ArenaTree& tree) {
    for (const auto& node : tree.nodes)
      if (node.parent && node.kind == git::TreeNodeKind::File) out.push_back(node.path);
  });
  std::sort(out.begin(), out.end());
  return out;
}

class BridgeMainSteps : public BridgeCommandFixture {
 protected:
  BridgeMainSteps() {
    commands::branches::install_branch_commands(h.dispatcher(), vcs_env);
    put_file(folder / "a.txt", "one\n");
    put_file(folder / "c.txt", "base\n");
    commit(id, "first", {"a.txt", "c.txt"});
    main_branch = bridge.side->current_branch(handle_of(id)).value_or("");
  }
  void switch_to(const std::string& name) { h.ok("checkout_branch", {{"projectId", id}, {"name", name}}); }
  // "feature" and main, each with its own c.txt, merged: c.txt conflicts.
  void conflicted_merge() {
    h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
    put_file(folder / "c.txt", "feature's\n");
    commit(id, "feature side", {"c.txt"});
    switch_to(main_branch);
    put_file(folder / "c.txt", "main's\n");
    commit(id, "main side", {"c.txt"});
    const json merged = h.ok("merge_branch", {{"projectId", id}, {"source", "feature"}, {"strategy", "merge"}});
    ASSERT_EQ(merged.value("hasConflicts", false), true) << merged.dump();
  }
  std::string head_message() {
    auto history = bridge.side->history_page(handle_of(id), 0, 1);
    EXPECT_TRUE(history && !history->empty());
    return history && !history->empty() ? history->front().commit.message : std::string();
  }
  std::vector<std::string> tree_paths(const std::string& project) { return tree_files(bridge, project); }
  // Views `branch` and returns the slices it published, in order.
  using Viewed = std::expected<std::vector<std::uint8_t>, std::string>;
  Viewed view(const std::string& project,
                                                             const std::optional<std::string>& branch) {
    std::vector<std::uint8_t> published;
    auto shown = bridge.set_viewed_branch(project, branch, [&](std::uint8_t slice) { published.push_back(slice); });
    if (!shown) return std::unexpected(shown.error().user_message());
    return published;
  }

  fs::path folder = work / "local";
  std::string id = create_local(folder);
  std::string main_branch;
};

const std::vector<std::uint8_t> kViewSlices = {
    static_cast<std::uint8_t>(SliceKind::Changes), static_cast<std::uint8_t>(SliceKind::History),
    static_cast<std::uint8_t>(SliceKind::Tree), static_cast<std::uint8_t>(SliceKind::PullState),
    static_cast<std::uint8_t>(SliceKind::Branches)};

TEST_F(BridgeMainSteps, NothingInProgressIsNothingToFinish) {
  Registrations registrations;
  EXPECT_EQ(answer_of(bridge.finalize_if_resolved(id, registrations.callback())), Answer(false));
  EXPECT_EQ(head_message(), "first");
  EXPECT_FALSE(registrations.held());
  EXPECT_EQ(answer_of(bridge.finalize_if_resolved("66666666-7777-4888-9999-aaaaaaaaaaaa", registrations.callback())),
            Answer(std::unexpected("project 66666666-7777-4888-9999-aaaaaaaaaaaa is not open")));
}

TEST_F(BridgeMainSteps, AMergeIsFinishedOnlyOnceItsConflictsAreResolved) {
  conflicted_merge();
  Registrations registrations;
  // A conflict left: nothing is committed and the merge stays in progress.
  EXPECT_EQ(answer_of(bridge.finalize_if_resolved(id, registrations.callback())), Answer(false));
  EXPECT_EQ(head_message(), "main side");
  EXPECT_EQ(registrations.begun, 1) << "the finalisation runs as the project's operation";

  git::ConflictResolution resolution;
  resolution.kind = git::ConflictResolution::Kind::Resolved;
  resolution.content = "both\n";
  commands::OperationContext context;
  ASSERT_TRUE(bridge.side->resolve_conflict(handle_of(id), "c.txt", resolution, context));
  // Another operation of the project running: refused before anything is
  // committed, and the merge can still be finished afterwards.
  registrations.refusal = "Another operation is running in this project (Sync). Try again when it has finished.";
  auto refused = bridge.finalize_if_resolved(id, registrations.callback());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), *registrations.refusal);
  EXPECT_EQ(head_message(), "main side");

  registrations.refusal.reset();
  EXPECT_EQ(answer_of(bridge.finalize_if_resolved(id, registrations.callback())), Answer(true));
  EXPECT_FALSE(registrations.held()) << "the registration ends with the finalisation";
  auto history = bridge.side->history_page(handle_of(id), 0, 1);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.message, "Merge feature");
  EXPECT_EQ(history->front().commit.parents.size(), 2u);
  EXPECT_EQ(file_text(folder / "c.txt"), "both\n");
  // The merge is over: there is nothing left to finish.
  EXPECT_EQ(answer_of(bridge.finalize_if_resolved(id, registrations.callback())), Answer(false));
  EXPECT_EQ(head_message(), "Merge feature");
}

TEST_F(BridgeMainSteps, AnotherLocalBranchIsShownWithoutSwitchingToIt) {
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  put_file(folder / "f.txt", "feature\n");
  commit(id, "feature work", {"f.txt"});
  switch_to(main_branch);
  ASSERT_EQ(tree_paths(id), (std::vector<std::string>{"a.txt", "c.txt"}));

  EXPECT_EQ(view(id, "feature"), Viewed(kViewSlices));
  EXPECT_EQ(tree_paths(id), (std::vector<std::string>{"a.txt", "c.txt", "f.txt"}));
  EXPECT_EQ(head_message(), "feature work");
  EXPECT_FALSE(fs::exists(folder / "f.txt")) << "the working copy stays on its branch";

  // A branch that cannot be resolved leaves the view as it was.
  const Viewed missing = view(id, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "branch `nope` not found");
  EXPECT_EQ(tree_paths(id), (std::vector<std::string>{"a.txt", "c.txt", "f.txt"}));

  // No branch: the checked-out branch is shown again.
  EXPECT_EQ(view(id, std::nullopt), Viewed(kViewSlices));
  EXPECT_EQ(tree_paths(id), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(head_message(), "first");
}

// The history's checkout is the working copy's: while another branch is
// viewed none of its revisions is offered, even one of that branch.
TEST_F(BridgeMainSteps, CheckoutIsOfferedOnlyWhileNoOtherBranchIsViewed) {
  auto history = bridge.side->history_page(handle_of(id), 0, 1);
  ASSERT_TRUE(history && !history->empty());
  const std::string first = history->front().commit.id;
  h.ok("create_branch", {{"projectId", id}, {"name", "feature"}, {"checkout", true}});
  put_file(folder / "f.txt", "feature\n");
  const std::string feature_work = commit(id, "feature work", {"f.txt"});
  switch_to(main_branch);
  const json offered = {{"canDissolve", false}, {"canUndo", true}, {"canCheckout", true}, {"checkoutDisabledReason", nullptr}};
  const json not_offered = {{"canDissolve", false}, {"canUndo", true}, {"canCheckout", false}, {"checkoutDisabledReason", nullptr}};
  struct Case {
    std::optional<std::string> viewed;
    std::vector<std::string> selected;
    json expected;
  };
  for (const Case& c : {Case{std::nullopt, {first}, offered}, Case{std::nullopt, {first, first}, offered},
                        Case{"feature", {feature_work}, not_offered}, Case{"feature", {first}, not_offered},
                        Case{main_branch, {first}, not_offered}, Case{std::nullopt, {first}, offered}}) {
    ASSERT_EQ(view(id, c.viewed), Viewed(kViewSlices)) << c.viewed.value_or("(none)");
    EXPECT_EQ(h.ok("get_history_actions", {{"projectId", id}, {"selected", c.selected}}), c.expected)
        << "viewing " << c.viewed.value_or("(none)") << ", " << c.selected.size() << " selected";
  }
}

class BridgeMainStepsWithServer : public BridgeCommandFixture {
 protected:
  BridgeMainStepsWithServer() { commands::branches::install_branch_commands(h.dispatcher(), vcs_env); }
  std::string remote_of(const std::string& id) {
    auto row = h.context.db->get_project_by_id(id);
    return row && *row && (*row)->remote_url ? *(*row)->remote_url : std::string();
  }

  ::vossel::host::HostProcess host{VOSSEL_HOST_PROGRAM, work / "host"};
};

TEST_F(BridgeMainStepsWithServer, ABranchTheServerAloneHasIsShownAndListed) {
  const fs::path film = work / "film";
  const std::string id = create({{"name", "Film"}, {"path", film.string()}, {"serverUrl", host.grpc_url()}});
  put_file(film / "a.txt", "shot one\n");
  commit(id, "first shot", {"a.txt"});
  ASSERT_EQ(h.ok("push", {{"projectId", id}}), json(nullptr));
  // A second copy makes a branch and pushes it; the first copy has never seen it.
  const fs::path copy = work / "copy";
  const std::string other = create({{"name", "Copy"}, {"path", copy.string()}, {"remoteUrl", remote_of(id)}});
  h.ok("create_branch", {{"projectId", other}, {"name", "elsewhere"}, {"checkout", true}});
  put_file(copy / "b.txt", "made elsewhere\n");
  commit(other, "made elsewhere", {"b.txt"});
  ASSERT_EQ(h.ok("push", {{"projectId", other}}), json(nullptr));

  auto tree_paths = [&] { return tree_files(bridge, id); };
  ASSERT_EQ(tree_paths(), (std::vector<std::string>{"a.txt"}));
  // Offline, the server cannot be asked: the view stays.
  tw2::vossel::set_machine_offline_for_testing(true);
  auto offline = bridge.set_viewed_branch(id, std::string("elsewhere"), {});
  tw2::vossel::set_machine_offline_for_testing(false);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().user_message(), "No network connection");
  EXPECT_EQ(tree_paths(), (std::vector<std::string>{"a.txt"}));

  std::vector<std::uint8_t> published;
  auto shown = bridge.set_viewed_branch(id, std::string("elsewhere"), [&](std::uint8_t s) { published.push_back(s); });
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(published, kViewSlices);
  EXPECT_EQ(tree_paths(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_FALSE(fs::exists(film / "b.txt"));
  // Its history is the server's.
  auto history = bridge.side->history_page(handle_of(id), 0, 2);
  ASSERT_TRUE(history && !history->empty());
  EXPECT_EQ(history->front().commit.message, "made elsewhere");
  // The branch list now holds the server's branch, marked as the server's.
  bool listed = false;
  for (const auto& b : h.ok("list_branches", {{"projectId", id}}))
    if (b.value("name", std::string()) == "elsewhere") listed = b.value("is_remote", false);
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace tw2::vossel_bridge::bridge_main_steps_test
