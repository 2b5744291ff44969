// The Vossel side of push and commit through the operation bodies' side:
// what the commands hand it and what they report of its answers.

#include "bodies_fixture.hpp"
#include "vcs_fixture.hpp"

namespace tw2::commands::vcs::test {
namespace {

using Scripted = tw2::operations::test::ScriptedVossel;
using Change = tw2::operations::VosselOperations::ChangeEntry;

class ScriptedSide final : public VosselCommandSide {
 public:
  explicit ScriptedSide(std::shared_ptr<Scripted> ops) : ops_(std::move(ops)) {}
  std::shared_ptr<tw2::operations::VosselOperations> operations() const override { return ops_; }

 private:
  std::shared_ptr<Scripted> ops_;
};

struct VosselOpsCommandTest : VcsCommandTest {
  std::shared_ptr<Scripted> scripted = std::make_shared<Scripted>();
  testing::CommandHarness vh;
  VosselOpsCommandTest() {
    auto side_env = make_vcs_command_env(vh.context, vh.operations, std::make_shared<ScriptedSide>(scripted));
    install_vcs_commands(vh.dispatcher(), side_env);
    auto p = std::make_shared<OpenProject>();
    p->id = kVosselProject;
    p->root = clones.tmp.path() / "film";
    p->kind = ProjectKind::Vossel;
    p->name = "Film";
    vh.context.registry->insert_if_absent(p);
  }
  ~VosselOpsCommandTest() override { vh.join(); }
  std::size_t op_events() { return count_named("op:"); }
  // The events whose name starts with `prefix`.
  std::size_t count_named(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : vh.events()) n += e.name.starts_with(prefix);
    return n;
  }
};

TEST_F(VosselOpsCommandTest, PushHandsTheChosenBranchToTheVosselSide) {
  EXPECT_EQ(vh.ok("push", {{"projectId", kVosselProject}, {"branch", "feature/x"}}), json(nullptr));
  EXPECT_EQ(vh.ok("push", {{"projectId", kVosselProject}, {"branch", nullptr}}), json(nullptr));
  EXPECT_EQ(scripted->pushed_branches,
            (std::vector<std::optional<std::string>>{std::string("feature/x"), std::nullopt}));
}

// `force` reaches the Vossel side as given; absent and null are false.
TEST_F(VosselOpsCommandTest, AWorkingCopySyncStoppedByConflictsPublishesNothing) {
  using Kind = tw2::operations::VosselOperations::SyncState::Kind;
  scripted->sync_answer = tw2::operations::VosselOperations::SyncState{Kind::Conflicts, 0, {"shots/a.txt"}};
  for (const json& force : {json(nullptr), json(true), json(false)})
    EXPECT_EQ(vh.ok("vossel_sync_working_copy", {{"projectId", kVosselProject}, {"force", force}}),
              json({{"type", "conflicts"}, {"paths", {"shots/a.txt"}}}))
        << force.dump();
  EXPECT_EQ(vh.ok("vossel_sync_working_copy", {{"projectId", kVosselProject}}),
            json({{"type", "conflicts"}, {"paths", {"shots/a.txt"}}}));
  EXPECT_EQ(scripted->sync_forces, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(count_named("op:finished"), 4u) << "conflicts are no failure";
  EXPECT_EQ(count_named("vcs://state/"), 0u);
}

// The back end hands a chosen path that no change matched on as it is; the
// command reports it as left out and commits the rest.
TEST_F(VosselOpsCommandTest, CommitReportsChosenPathsWithoutAChangeAsLeftOut) {
  struct Case {
    std::vector<std::string> chosen, resolved;
    std::vector<Change> changes;
    std::vector<std::string> committed, left_out;
  };
  const std::vector<Case> cases{
      {{"shot.exr", "notes.txt"}, {"shot.exr", "notes.txt"}, {{"shot.exr", std::nullopt, false, false, 1}},
       {"shot.exr"}, {"notes.txt"}},
      // A folder is matched by a change below it, a move by its old path.
      {{"shots", "old.exr"}, {"shots/a.exr", "new.exr", "old.exr"},
       {{"shots/a.exr", std::nullopt, false, false, 6}, {"new.exr", std::string("old.exr"), false, false, 4}},
       {"shots/a.exr", "new.exr", "old.exr"}, {}},
      // Unchanged and ignored entries are no changes.
      {{"a.txt", "b.tmp", "c.exr"}, {"a.txt", "b.tmp", "c.exr"},
       {{"a.txt", std::nullopt, false, false, 0}, {"b.tmp", std::nullopt, false, false, 7},
        {"c.exr", std::nullopt, false, false, 1}},
       {"c.exr"}, {"a.txt", "b.tmp"}},
  };
  for (const auto& c : cases) {
    scripted->paths = c.resolved;
    scripted->changes = c.changes;
    scripted->commits.clear();
    auto reply = vh.ok("commit", {{"projectId", kVosselProject},
                                  {"message", "m"},
                                  {"selection", {{"mode", "paths"}, {"paths", c.chosen}}}});
    EXPECT_EQ(reply, json({{"leftOut", c.left_out}})) << json(c.chosen).dump();
    ASSERT_EQ(scripted->commits.size(), 1u) << json(c.chosen).dump();
    EXPECT_EQ(scripted->commits[0].paths, c.committed) << json(c.chosen).dump();
  }
}

TEST_F(VosselOpsCommandTest, CommitOfChosenPathsThatAllMatchNothingIsNothingToCommit) {
  scripted->paths = {"notes.txt"};
  scripted->changes = {};
  const auto text = vh.error("commit", {{"projectId", kVosselProject},
                                        {"message", "m"},
                                        {"selection", {{"mode", "paths"}, {"paths", {"notes.txt"}}}}});
  EXPECT_EQ(json::parse(text, nullptr, false).value("category", ""), "nothing_to_commit") << text;
  EXPECT_TRUE(scripted->commits.empty());
  EXPECT_EQ(op_events(), 0u);
}

// One working copy takes one exclusive operation: a Vossel push waits for no
// sync, it is refused while one runs; a commit may start beside a push.
TEST_F(VosselOpsCommandTest, AVosselOperationIsRefusedWhileAnotherOfTheProjectRuns) {
  auto running = vh.operations->begin(
      tw2::operations::new_operation_record("sync", "sync", "Sync", kVosselProject, "Film"));
  ASSERT_TRUE(running);
  const std::string refused = vh.error("push", {{"projectId", kVosselProject}, {"branch", nullptr}});
  EXPECT_NE(refused.find("Another operation is running in this project (Sync)"), std::string::npos) << refused;
  EXPECT_TRUE(scripted->pushed_branches.empty());
  vh.operations->finish(**running);
  EXPECT_EQ(vh.ok("push", {{"projectId", kVosselProject}, {"branch", nullptr}}), json(nullptr));
}

}  // namespace
}  // namespace tw2::commands::vcs::test
