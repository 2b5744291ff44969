/*
 * Plans an undo from a scripted revision graph and checks the files to restore, the files at risk
 * and the text that asks for confirmation. plan_undo runs the action to its end on its own
 * io_context, while FakeUndo answers from maps that each test fills.
 */
#include "tw2/vossel_service/undo_plan.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tw2/git_service/arena_tree.hpp"

namespace tw2::vossel_service {
namespace {

class FakeUndo : public UndoProvider {
 public:
  std::map<std::string, RevisionInfo> infos;
  // A pair that is not scripted is answered with an empty list by operator[], so it means no
  // changed files; the refusal test relies on this. infos is read with at(), so an unknown
  // revision throws.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> diffs;
  std::string current = "r9";
  asio::awaitable<std::expected<RevisionInfo, vcs::VcsError>> revision_info(std::string r) override {
    co_return infos.at(r);
  }
  asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> changed_paths(std::string from,
                                                                                       std::string to) override {
    co_return diffs[{from, to}];
  }
  asio::awaitable<std::expected<std::string, vcs::VcsError>> current_revision() override { co_return current; }
};

std::expected<UndoPlan, vcs::VcsError> plan_undo(VosselService& service, FakeUndo& undo, std::vector<std::string> revs) {
  asio::io_context io;
  auto f = asio::co_spawn(io, service_undo_action(service, undo, std::move(revs)), asio::use_future);
  io.run();
  return f.get();
}

TEST(UndoPlan, EarliestTouchDecidesAndLaterWorkIsListed) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  FakeUndo undo;
  // r3 follows r2 and r5 follows r4. a.txt is changed by both r3 and r5, so the earlier one
  // decides and it is restored from r2; c.txt is first touched by r5 and comes from r4.
  undo.infos = {{"r3", {"r2", 3}}, {"r5", {"r4", 5}}};
  undo.diffs[{"r2", "r3"}] = {"a.txt", "b.txt"};
  undo.diffs[{"r4", "r5"}] = {"a.txt", "c.txt"};
  undo.diffs[{"r3", "r9"}] = {"b.txt"};
  // x.txt differs since r5, but neither chosen revision touched it, so it stays out of
  // changed_since.
  undo.diffs[{"r5", "r9"}] = {"x.txt"};
  ChangesState changes;
  std::vector<git::TreePathRecord> records(2);
  records[0].path = "c.txt";
  records[1].path = "zz.txt";
  changes.tree = git_service::arena_tree_build_from_paths(records);
  service.state().changes.update_if_changed(changes);
  auto plan = plan_undo(service, undo, {"r5", "r3"});  // chosen out of order
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan->restore_groups, (std::vector<UndoRestoreGroup>{{"r2", {"a.txt", "b.txt"}}, {"r4", {"c.txt"}}}));
  EXPECT_EQ(plan->changed_since, std::vector<std::string>{"b.txt"});
  // zz.txt is changed locally too but is not part of the undo. The 2 files in the text below are
  // b.txt and c.txt.
  EXPECT_EQ(plan->local_changes, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(describe_undo_confirmation(2, *plan),
            "This will undo 2 revisions by creating new changed files.\n\n2 files have changed since and will lose those changes.");
}

TEST(UndoPlan, RefusalsAndTheOneFileText) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  FakeUndo undo;
  undo.infos = {{"r1", {std::string(64, '0'), 1}}, {"r4", {"r3", 4}}, {"r6", {"r5", 6}}};
  // One revision that cannot be undone refuses the whole request; r4 alone gets past this check
  // and meets the next.
  EXPECT_EQ(plan_undo(service, undo, {"r4", "r1"}).error().display(),
            "The first revision has no earlier state to restore, so it cannot be undone.");
  EXPECT_EQ(plan_undo(service, undo, {"r4"}).error().display(),
            "This revision changed no files, so there is nothing to undo.");
  EXPECT_EQ(plan_undo(service, undo, {"r4", "r6"}).error().display(),
            "These revisions changed no files, so there is nothing to undo.");
  UndoPlan plan;
  // Two spellings of one path, one in each list, count as 1 file.
  plan.changed_since = {"a/b.txt"};
  plan.local_changes = {"a//b.txt"};
  EXPECT_EQ(describe_undo_confirmation(1, plan),
            "This will undo this revision by creating new changed files.\n\n1 file has changed since and will lose that change.");
  EXPECT_TRUE(path_order_less("a/b", "a/b/c"));
  // Extra slashes do not count, so the paths are equal and the strict order answers false.
  EXPECT_FALSE(path_order_less("a//b/", "a/b"));
}

}  // namespace
}  // namespace tw2::vossel_service
