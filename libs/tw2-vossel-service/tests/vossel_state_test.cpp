/*
 * Drives the state object and the service on top of it, with either no environment or one made
 * inside the test. State is held in slices with version numbers, which move only when an ordinary
 * load brings something new. The service adds the active operation, the connection state and the
 * listeners, and the back end reaches the same data through a hooks interface, so several tests
 * write on one side and read on the other. Listeners are expected to have run by the time the call
 * that triggers them returns.
 */
#include "tw2/vossel_service/vossel_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {
namespace {

const std::string kHead = std::string(64, 'a');

TEST(VosselState, RemoteHeadsDropEmptyKeysAndAbsentIds) {
  VosselState state("/p");
  state.set_remote_head("b1", kHead);
  // None of these writes may disturb b1. An id that is empty or all zeros is ignored and does not
  // erase the stored head.
  for (auto [key, id] : {std::pair<std::string, std::string>{"b1", "0000000000"}, {"b1", ""}, {"", kHead}})
    state.set_remote_head(key, id);
  EXPECT_EQ(state.read_remote_heads(), (std::map<std::string, std::string>{{"b1", kHead}}));

  // Replacing swaps the whole map, so b1 goes without being named. The new entries pass the same
  // filter as single writes, which leaves only b3.
  state.replace_remote_heads({{"b2", std::string(64, '0')}, {"b3", kHead}, {"", kHead}});
  EXPECT_EQ(state.read_remote_heads(), (std::map<std::string, std::string>{{"b3", kHead}}));
  EXPECT_EQ(state.remote_head_for("b3"), kHead);
  EXPECT_EQ(state.remote_head_for("b1"), std::nullopt);
}

TEST(VosselState, ParentRevisionsAreKeyedByteForByte) {
  VosselState state("/p");
  VosselRevisionEntry entry;
  entry.id = kHead;
  // The key looked up next differs in its last character only, so a match by prefix or by branch
  // name would show. The lookup without a key takes whatever entry there is.
  state.store_parent_revisions("main@abc", {entry});
  EXPECT_EQ(state.cached_parent_revisions("main@abd"), std::nullopt);
  ASSERT_TRUE(state.cached_parent_revisions("main@abc").has_value());
  EXPECT_EQ(state.any_cached_parent_revisions()->front().id, kHead);
}

TEST(VosselState, ListenerPublishesAllButRepoInfoAndSparse) {
  VosselState state("/p");
  // Eight numbers go in and five kinds come out, in the order given: 0, 6 and 9 never reach the
  // listener.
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
  // Each load takes its ticket when it begins, and the order of tickets decides, not the order of
  // finishing. Once the newer result is stored, the older one is stale, so a slow request cannot
  // overwrite fresher data.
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
  // This load is the newest, but its content equals what is stored. The version stays, so nobody
  // is woken without a change.
  EXPECT_EQ(state.history.update_from_load(state.history.begin_load(), {fresh}),
            StateSlice<std::vector<git::TimelineCommit>>::LoadStore::Unchanged);
  EXPECT_EQ(state.history.version(), version);
}

TEST(VosselState, CheckoutPositionGivesTheViewedBranchAndRevision) {
  VosselState state("/p");
  EXPECT_EQ(state.current_branch_name(), std::nullopt);
  EXPECT_EQ(state.pinned_revision(), std::nullopt);
  // No current branch has been loaded in this state, so both the name and the pinned revision can
  // only come from the checkout position.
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
  // This handle keeps the first set alive across the swap. An index must be replaced as a whole
  // and not edited in place, or a reader holding it would see it change.
  TreeIndex held = state.tree_index();
  state.set_tree_index({"c.png"});
  EXPECT_EQ(*held, std::set<std::string>{"a/b.png"});
  EXPECT_EQ(*state.tree_index(), std::set<std::string>{"c.png"});
}

TEST(VosselService, ActiveOpAndConnectionState) {
  VosselService service(std::make_shared<VosselState>("/p"), nullptr);
  EXPECT_EQ(service.read_service_active_op(), std::nullopt);
  // A sync keeps no operands, so x and y come back empty, while the merge below keeps both of its
  // names.
  service.set_active_op(ActiveOp{ActiveOp::Kind::Sync, "x", "y"});
  ASSERT_TRUE(service.read_service_active_op().has_value());
  EXPECT_EQ(*service.read_service_active_op(), (ActiveOp{ActiveOp::Kind::Sync, {}, {}}));
  service.set_active_op(ActiveOp{ActiveOp::Kind::Merge, "feature", "main"});
  EXPECT_EQ(service.read_service_active_op()->first, "feature");
  service.clear_active_op();
  EXPECT_EQ(service.read_service_active_op(), std::nullopt);

  std::vector<ConnectionState> calls;
  // Setting a listener does not call it, and repeating the current state is not reported: three
  // writes give two calls.
  service.set_connection_listener([&](ConnectionState s) { calls.push_back(s); });
  EXPECT_EQ(service.connection_state(), ConnectionState::Unknown);
  service.set_connection_state(ConnectionState::Online);
  service.set_connection_state(ConnectionState::Online);
  service.set_connection_state(ConnectionState::Offline);
  EXPECT_EQ(calls, (std::vector<ConnectionState>{ConnectionState::Online, ConnectionState::Offline}));
  EXPECT_EQ(connection_state_text(service.connection_state()), "offline");
  EXPECT_EQ(connection_state_text(ConnectionState::Authentication), "authentication");
  // Fixes the number as well as the text, so that a new state inserted before this one shows up
  // here.
  EXPECT_EQ(static_cast<int>(ConnectionState::Authentication), 3);
  EXPECT_EQ(service.login_hook_handle(), nullptr);
}

// A listener may change what it is subscribed to from inside its own call:
// clear itself, or report the next connection state it learns of.
TEST(VosselService, ListenersThatCallBackIntoTheServiceReturn) {
  struct Case {
    const char* name;
    std::function<void(std::shared_ptr<VosselService>, std::vector<ConnectionState>&)> run;
    // The exact calls expected, in order; the next field is the connection state left afterwards.
    std::vector<ConnectionState> seen;
    ConnectionState stays;
  };
  const Case cases[] = {
      {"connection listener clears itself",
       [](std::shared_ptr<VosselService> service, std::vector<ConnectionState>& seen) {
         // The listener replaces itself while it is running. A service that held an ordinary lock
         // during the call would block here, and one that ran its stored function in place would
         // destroy a closure still in use.
         service->set_connection_listener([service, &seen](ConnectionState s) {
           seen.push_back(s);
           service->set_connection_listener(nullptr);
         });
         service->set_connection_state(ConnectionState::Online);
         // The state still changes after the listener is gone; only the report is missing.
         service->set_connection_state(ConnectionState::Offline);
       },
       {ConnectionState::Online},
       ConnectionState::Offline},
      {"connection listener reports a later state",
       [](std::shared_ptr<VosselService> service, std::vector<ConnectionState>& seen) {
         service->set_connection_listener([service, &seen](ConnectionState s) {
           seen.push_back(s);
           // The test for Online ends the recursion: the nested call reports Authentication, and
           // for that the listener calls nothing further. Each state is recorded before the nested
           // call, which gives the expected order.
           if (s == ConnectionState::Online) service->set_connection_state(ConnectionState::Authentication);
         });
         service->set_connection_state(ConnectionState::Online);
       },
       {ConnectionState::Online, ConnectionState::Authentication},
       ConnectionState::Authentication},
      {"notification listener clears itself",
       [](std::shared_ptr<VosselService> service, std::vector<ConnectionState>& seen) {
         service->set_notification_listener([service, &seen](const EngineNotification&) {
           // A notification carries no connection state, so Unknown merely marks that a call took
           // place. Two notifications must leave one mark.
           seen.push_back(ConnectionState::Unknown);
           service->set_notification_listener(nullptr);
         });
         service->notify(EngineNotification{});
         service->notify(EngineNotification{});
       },
       {ConnectionState::Unknown},
       ConnectionState::Unknown},
  };
  for (const auto& c : cases) {
    // Service and list are shared with the thread, which keeps both alive for a stuck call after
    // this round of the loop has ended.
    auto service = std::make_shared<VosselService>(std::make_shared<VosselState>("/p"), nullptr);
    auto seen = std::make_shared<std::vector<ConnectionState>>();
    // Runs on its own thread so that a deadlock can be timed out. A future from std::async waits
    // for its task when destroyed, so just leaving the scope after a timeout would hang as well.
    auto done = std::async(std::launch::async, [&c, service, seen] { c.run(service, *seen); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // The stuck call keeps its service and list; its future is let go
      // unjoined, so the failure is reported instead of hanging.
      new std::future<void>(std::move(done));
      ADD_FAILURE() << c.name << ": the call into the service never returned";
      continue;
    }
    EXPECT_EQ(*seen, c.seen) << c.name;
    EXPECT_EQ(service->connection_state(), c.stays) << c.name;
  }
}

TEST(VosselService, MergeMatchAndInvalidMergeType) {
  VosselStatus s;
  // Equal revisions alone are not a match, nor is the flag alone; the three checks go through flag
  // missing, both given, and revisions different.
  s.revision = kHead;
  s.revision_merged = kHead;
  EXPECT_FALSE(status_flag_and_revision_match(s));
  s.merge_in_progress = true;
  EXPECT_TRUE(status_flag_and_revision_match(s));
  s.revision_merged = std::string(64, 'b');
  EXPECT_FALSE(status_flag_and_revision_match(s));
  // The error is recognised by its wording within a longer message, so the text before and after
  // it does not matter.
  EXPECT_TRUE(is_invalid_merge_type_error(vcs::VcsError::internal("resolve: Invalid merge type for revert")));
  EXPECT_FALSE(is_invalid_merge_type_error(vcs::VcsError::internal("resolve failed")));
}

}  // namespace
}  // namespace tw2::vossel_service

namespace tw2::vossel_service {
namespace {

// Lets each commit through and does nothing afterwards. The test needs it only to be registered
// and counted.
class RecordingHook final : public vossel::CommitHook {
 public:
  std::expected<void, vcs::VcsError> before_commit(const vossel::CommitHookContext&) override { return {}; }
  std::expected<void, std::string> after_commit(const vossel::CommitHookContext&, const std::string&,
                                                const std::vector<std::string>&) override {
    return {};
  }
};

TEST(VosselService, BackEndViewOfTheProject) {
  auto env = new_engine_globals_with_product();
  set_environment_identity(*env, {"ann", "ann@example.org"}, true);
  VosselService service(std::make_shared<VosselState>("/p"), env);
  // The calls go through the interface, as those of the back end do, while the effects are checked
  // on the service object behind it.
  vossel::VosselServiceHooks& hooks = service;
  EXPECT_EQ(hooks.repository_root(), "/p");
  EXPECT_EQ(hooks.engine_identity(), "ann@example.org");
  EXPECT_EQ(hooks.user_name(), "ann");
  EXPECT_EQ(hooks.application_user(), "ann@example.org");

  {
    // Two guards may be held at once, and each counts as alive until it is destroyed. The end of
    // the scope must bring the count back to zero.
    auto first = hooks.operation_guard();
    auto second = hooks.operation_guard();
    EXPECT_EQ(service.guard_provider().alive(), 2u);
  }
  EXPECT_EQ(service.guard_provider().alive(), 0u);

  hooks.set_active_operation({vossel::ActiveOperation::Kind::Merge, "feature", "main"});
  EXPECT_EQ(service.read_service_active_op()->second, "main");
  hooks.clear_active_operation();
  EXPECT_FALSE(hooks.active_operation().has_value());

  std::vector<std::uint8_t> published;
  // Copies the bytes out, because a span does not own what it points to and the check comes after
  // the call.
  service.state().set_change_listener([&](std::span<const std::uint8_t> s) { published.assign(s.begin(), s.end()); });
  hooks.publish_state_slices({vossel::StateSlice::Changes, vossel::StateSlice::Tree});
  EXPECT_EQ(published, (std::vector<std::uint8_t>{1, 3}));

  ChangesState changes;
  // The key is the new path and the value the old one, and the hooks must hand the pair on in that
  // direction.
  changes.renames = {{"new/a.png", "old/a.png"}};
  service.state().changes.update_if_changed(changes);
  EXPECT_EQ(hooks.recorded_disk_moves(),
            (std::map<std::filesystem::path, std::filesystem::path>{{"new/a.png", "old/a.png"}}));
  service.state().set_remote_head("b", std::string(64, 'e'));
  EXPECT_EQ(hooks.remote_heads().at("b"), std::string(64, 'e'));
  EXPECT_FALSE(hooks.has_pull_state());

  service.add_commit_hook(std::make_shared<RecordingHook>());
  EXPECT_EQ(hooks.commit_hooks().size(), 1u);
  EXPECT_FALSE(hooks.load_changes(true).has_value());  // the changes load is not part of this service yet
}

}  // namespace
}  // namespace tw2::vossel_service
