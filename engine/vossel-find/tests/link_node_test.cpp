/*
 * Runs resolve_link_node_at_path over a small node tree built in a test repository. LinkTree adds
 * the nodes and supplies the opener through which the resolver reaches a linked repository,
 * counting its calls. One test follows a link to its node and store access; the other checks that
 * a failure carries the path and opens nothing.
 */
#include "vossel/find/link_node.hpp"

#include <gtest/gtest.h>

#include "find_test_support.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"

namespace vossel::find {
namespace {

using namespace test;

constexpr RepositoryId kLinked{0x4c, 0x4e, 0x4b};

struct LinkTree {
  Repo repo;
  state::SharedState state = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);
  int opened = 0;
  // The lambda captures this, so a LinkTree must stay where it was built: a copy's opener would
  // still count in the original.
  StoreAccessOpener open = [this](const RepositoryId& id)
      -> asio::awaitable<BranchResult<std::shared_ptr<const state::StoreAccess>>> {
    ++opened;
    co_return state::local_store_access(repo.handle.access->store, id);
  };

  state::NodeId add(state::NodeId parent, std::string name, std::uint16_t flags, const RepositoryId& linked = {}) {
    state::Node record;
    record.flags = flags;
    record.name_hash = state::hash_node_name(name);
    // The linked id fills the address from byte 32 on; a node that is no link passes the default
    // id.
    std::copy(linked.begin(), linked.end(), record.address.begin() + 32);
    auto id = run(state::attach_child_node(*state, *repo.handle.access, parent, record, name));
    EXPECT_TRUE(id.has_value());
    return id.value_or(state::INVALID_NODE);
  }
};

TEST(ResolveLinkNode, LinkGivesItsNodeAndTheLinkedRepositorysAccess) {
  LinkTree t;
  const auto libs = t.add(state::ROOT_NODE, "libs", 0);
  const auto engine = t.add(libs, "Engine", state::node_flags::Link, kLinked);
  // The node was added as "Engine" and is asked for as "engine", so the lookup must ignore case
  // here.
  auto found = run(resolve_link_node_at_path(*t.state, t.repo.handle.access, "libs/engine", t.open));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->id, engine);
  EXPECT_TRUE(found->node.is_link());
  ASSERT_NE(found->linked_access, nullptr);
  EXPECT_EQ(found->linked_access->repository_id, kLinked);
}

TEST(ResolveLinkNode, NoNodeOrNotALinkCarryThePath) {
  LinkTree t;
  const auto libs = t.add(state::ROOT_NODE, "libs", 0);
  t.add(libs, "readme.txt", state::node_flags::File);
  const struct {
    const char* path;
    error_set::KindId kind;
  } cases[] = {{"libs", error_set::KindId::NotALink},
               {"libs/readme.txt", error_set::KindId::NotALink},
               {"libs/missing", error_set::KindId::LinkPathNotFound},
               {"", error_set::KindId::LinkPathNotFound}};
  for (const auto& c : cases) {
    auto found = run(resolve_link_node_at_path(*t.state, t.repo.handle.access, c.path, t.open));
    ASSERT_FALSE(found.has_value()) << c.path;
    EXPECT_EQ(found.error().kind(), c.kind) << c.path;
    EXPECT_NE(found.error().display().find(c.path), std::string::npos) << found.error().display();
  }
  // A linked repository may be opened only once a link has been found, so none of the four
  // failures reaches the opener.
  EXPECT_EQ(t.opened, 0);
}

}  // namespace
}  // namespace vossel::find
