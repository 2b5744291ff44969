// Links a merge brings in may not mount overlapping parts of one linked
// repository: two incoming links whose exposed paths differ but lie one
// inside the other (the whole repository overlaps every part) refuse the
// merge; identical paths, or parts of different repositories, do not.

#include <gtest/gtest.h>

#include "sync_fixture.hpp"
#include "vossel/merge_start/merge_apply.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_start::incoming_link_sources_test {

// The two linked ids differ only in their second byte, so the case with parts of two repositories
// is accepted only if the whole id is compared.
constexpr state::RepositoryId kLinkedA{0x4c, 0x41};
constexpr state::RepositoryId kLinkedB{0x4c, 0x42};
constexpr state::RepositoryId kParent{0x50};

class IncomingLinkSources : public sync::test::SyncFixture {
 protected:
  std::shared_ptr<store::ImmutableStorage> store;
  std::shared_ptr<const state::StoreAccess> parent_access;
  // One in-memory parent state takes the links of every case in a test, which is why the case
  // table gives each link a name of its own, l1 to l8.
  state::SharedState parent = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);
  std::shared_ptr<const state::ChangeRepository> side;

  void SetUp() override {
    SyncFixture::SetUp();
    store = repo->record->stores.immutable;
    parent_access = state::local_store_access(store, kParent);
    side = std::make_shared<const state::ChangeRepository>(state::ChangeRepository{parent_access});
  }

  // A stored state of `repository` with the folders a and a/b; the ids of
  // its nodes by path.
  struct Linked {
    Hash32 pin{};
    std::map<std::string, state::NodeId> nodes;
  };
  // Each folder is attached under the one before it, so `at` and `path` walk down together: the
  // root first, then a, then a/b. The state is stored at the end because a link pins a state by
  // its hash, and store_state is what yields that hash.
  Linked linked_state(const state::RepositoryId& repository) {
    return call.run([&]() -> asio::awaitable<Linked> {
      auto access = state::local_store_access(store, repository);
      auto s = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);
      Linked out;
      out.nodes[""] = state::ROOT_NODE;
      state::NodeId at = state::ROOT_NODE;
      std::string path;
      for (const char* name : {"a", "b"}) {
        state::Node folder;
        folder.name_hash = state::hash_node_name(name);
        auto id = co_await state::attach_child_node(*s, *access, at, folder, name);
        EXPECT_TRUE(id) << id.error().display();
        at = *id;
        path = path.empty() ? name : path + "/" + name;
        out.nodes[path] = at;
      }
      auto stored = co_await state::store_state(*s, *access);
      EXPECT_TRUE(stored) << stored.error().display();
      out.pin = stored.value_or(Hash32{});
      co_return out;
    }());
  }

  // An added link at `name` of the parent, mounting `exposed` of `linked`.
  state::NodeChange incoming_link(const std::string& name, const state::RepositoryId& repository,
                                  const Linked& linked, const std::string& exposed) {
    state::Node link;
    link.flags = state::node_flags::Link;
    link.name_hash = state::hash_node_name(name);
    // The address carries two values back to back: the pinned state's hash in bytes 0 to 31 and
    // the linked repository's id from byte 32 on.
    std::copy(linked.pin.begin(), linked.pin.end(), link.address.begin());
    std::copy(repository.begin(), repository.end(), link.address.begin() + 32);
    // The exposed part is recorded as a node id of the pinned state, not as a path, so it must
    // come from the same `linked` that gave the pin. at() throws for a path linked_state did not
    // build.
    link.child = linked.nodes.at(exposed);
    auto id = call.run(state::attach_child_node(*parent, *parent_access, state::ROOT_NODE, link, name));
    EXPECT_TRUE(id) << id.error().display();
    state::NodeChange change;
    change.action = state::change_action::Add;
    // Only the `to` side is filled, since an added node has no earlier one. Its mapping points
    // into the shared parent state, where the link node was attached just above.
    change.to.mapping = state::NodeMapping{side, parent, state::PathValue::from_display(name), id.value_or(0)};
    change.to.flags = state::node_flags::Link;
    return change;
  }

  MergeResult<void> check(const state::ChangeList& changes) {
    // The changes carry pins and node ids while the refusals name paths such as a/b, so the check
    // gets an opener over the store that holds the linked states.
    return call.run(check_incoming_link_sources(changes, state::local_store_link_opener(store)));
  }
};

TEST_F(IncomingLinkSources, OverlappingMountsOfOneRepositoryRefuseTheMerge) {
  const Linked a = linked_state(kLinkedA);
  const Linked b = linked_state(kLinkedB);
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, state::RepositoryId, std::string>> links;  // (name, repository, exposed)
    const char* refusal;  // nullptr: accepted
  };
  // A refusal names the link listed later first: l1 exposes a and l2 exposes a/b, so the text
  // reads a/b overlaps a. An empty exposed path stands for the whole repository and shows up as /
  // in the text.
  const Case cases[] = {
      {"one inside the other", {{"l1", kLinkedA, "a"}, {"l2", kLinkedA, "a/b"}},
       "incoming source path a/b overlaps incoming source path a in the same repository"},
      {"the same part twice", {{"l3", kLinkedA, "a"}, {"l4", kLinkedA, "a"}}, nullptr},
      {"the whole repository overlaps a part", {{"l5", kLinkedA, "a/b"}, {"l6", kLinkedA, ""}},
       "incoming source path / overlaps incoming source path a/b in the same repository"},
      {"parts of two repositories", {{"l7", kLinkedA, "a"}, {"l8", kLinkedB, "a/b"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::ChangeList changes;
    for (const auto& [name, repository, exposed] : c.links)
      changes.push_back(incoming_link(name, repository, repository == kLinkedA ? a : b, exposed));
    // A deletion names no incoming node and is passed over.
    state::NodeChange gone;
    gone.action = state::change_action::Delete;
    changes.push_back(gone);
    auto checked = check(changes);
    if (!c.refusal) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      // ASSERT ends the test here if the merge was accepted, because error() may be read only from
      // a failed result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), c.refusal);
    }
  }
}

}  // namespace vossel::merge_start::incoming_link_sources_test
