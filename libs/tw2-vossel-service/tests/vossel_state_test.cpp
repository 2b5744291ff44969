#include "tw2/vossel_service/vossel_state.hpp"

#include <gtest/gtest.h>

#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {
namespace {

const std::string kHead = std::string(64, 'a');

TEST(VosselState, RemoteHeadsDropEmptyKeysAndAbsentIds) {
  VosselState state("/p");
  state.set_remote_head("b1", kHead);
  for (auto [key, id] : {std::pair<std::string, std::string>{"b1", "0000000000"}, {"b1", ""}, {"", kHead}})
    state.set_remote_head(key, id);
  EXPECT_EQ(state.read_remote_heads(), (std::map<std::string, std::string>{{"b1", kHead}}));

  state.replace_remote_heads({{"b2", std::string(64, '0')}, {"b3", kHead}, {"", kHead}});
  EXPECT_EQ(state.read_remote_heads(), (std::map<std::string, std::string>{{"b3", kHead}}));
  EXPECT_EQ(state.remote_head_for("b3"), kHead);
  EXPECT_EQ(state.remote_head_for("b1"), std::nullopt);
}

TEST(VosselState, ParentRevisionsAreKeyedByteForByte) {
  VosselState state("/p");
  VosselRevisionEntry entry;
  entry.id = kHead;
  state.store_parent_revisions("main@abc", {entry});
  EXPECT_EQ(state.cached_parent_revisions("main@abd"), std::nullopt);
  ASSERT_TRUE(state.cached_parent_revisions("main@abc").has_value());
  EXPECT_EQ(state.any_cached_parent_revisions()->front().id, kHead);
}

TEST(VosselState, ListenerPublishesAllButRepoInfoAndSparse) {
  VosselState state("/p");
  const std::uint8_t slices[] = {1, 4, 0, 6, 5, 2, 3, 9};
  state.publish_changes(slices);  // no listener yet: nothing happens
  std::vector<SliceKind> seen;
  state.set_change_listener(state_event_listener([&](SliceKind k) { seen.push_back(k); }));
  state.publish_changes(slices);
  EXPECT_EQ(seen, (std::vector<SliceKind>{SliceKind::Changes, SliceKind::History, SliceKind::PullState,
                                          SliceKind::Branches, SliceKind::Tree}));
}

TEST(VosselState, AnOlderLoadFinishingLastNeverReplacesANewerResult) {
  VosselState state("/p");
  const auto older = state.history.begin_load();
  const auto newer = state.history.begin_load();
  git::TimelineCommit fresh;
  fresh.commit.id = "new";
  git::TimelineCommit stale;
  stale.commit.id = "old";
  EXPECT_EQ(state.history.update_from_load(newer, {fresh}), StateSlice<std::vector<git::TimelineCommit>>::LoadStore::Stored);
  EXPECT_EQ(state.history.update_from_load(older, {stale}), StateSlice<std::vector<git::TimelineCommit>>::LoadStore::Stale);
  EXPECT_EQ(state.history.read()->front().commit.id, "new");
  const auto version = state.history.version();
  EXPECT_EQ(state.history.update_from_load(state.history.begin_load(), {fresh}),
            StateSlice<std::vector<git::TimelineCommit>>::LoadStore::Unchanged);
  EXPECT_EQ(state.history.version(), version);
}

TEST(VosselState, CheckoutPositionGivesTheViewedBranchAndRevision) {
  VosselState state("/p");
  EXPECT_EQ(state.current_branch_name(), std::nullopt);
  EXPECT_EQ(state.pinned_revision(), std::nullopt);
  state.checkout_position.update_if_changed({"feature", kHead});
  EXPECT_EQ(state.current_branch_name(), "feature");
  EXPECT_EQ(state.pinned_revision(), kHead);
  state.checkout_position.clear();
  EXPECT_EQ(state.pinned_revision(), std::nullopt);
}

TEST(VosselState, TreeIndexIsSharedAndSwappedWhole) {
  VosselState state("/p");
  EXPECT_TRUE(state.tree_index()->empty());
  state.set_tree_index({"a/b.png"});
  TreeIndex held = state.tree_index();
  state.set_tree_index({"c.png"});
  EXPECT_EQ(*held, std::set<std::string>{"a/b.png"});
  EXPECT_EQ(*state.tree_index(), std::set<std::string>{"c.png"});
}

TEST(VosselService, ActiveOpAndConnectionState) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  EXPECT_EQ(service.read_service_active_op(), std::nullopt);
  service.set_active_op(ActiveOp{ActiveOp::Kind::PullConflicts, "x", "y"});
  ASSERT_TRUE(service.read_service_active_op().has_value());
  EXPECT_EQ(*service.read_service_active_op(), ActiveOp::pull_conflicts());
  service.set_active_op(ActiveOp::merge("feature", "main"));
  EXPECT_EQ(service.read_service_active_op()->incoming, "feature");
  service.clear_active_op();
  EXPECT_EQ(service.read_service_active_op(), std::nullopt);

  std::vector<ConnectionState> calls;
  service.set_connection_listener([&](ConnectionState s) { calls.push_back(s); });
  EXPECT_EQ(service.connection_state(), ConnectionState::Unknown);
  service.set_connection_state(ConnectionState::Online);
  service.set_connection_state(ConnectionState::Online);
  service.set_connection_state(ConnectionState::Offline);
  EXPECT_EQ(calls, (std::vector<ConnectionState>{ConnectionState::Online, ConnectionState::Offline}));
  EXPECT_EQ(connection_state_text(service.connection_state()), "offline");
  EXPECT_EQ(service.login_hook_handle(), nullptr);
}

TEST(VosselService, MergeMatchAndInvalidMergeType) {
  VosselStatus s;
  s.revision = kHead;
  s.revision_merged = kHead;
  EXPECT_FALSE(status_flag_and_revision_match(s));
  s.merge_in_progress = true;
  EXPECT_TRUE(status_flag_and_revision_match(s));
  s.revision_merged = std::string(64, 'b');
  EXPECT_FALSE(status_flag_and_revision_match(s));
  EXPECT_TRUE(is_invalid_merge_type_error(vcs::VcsError::internal("resolve: Invalid merge type for revert")));
  EXPECT_FALSE(is_invalid_merge_type_error(vcs::VcsError::internal("resolve failed")));
}

}  // namespace
}  // namespace tw2::vossel_service
