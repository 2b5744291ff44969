/*
 * Checks how the name of a viewed branch becomes a head revision: from the stored rows, else from
 * the local listing, else from the server's listing. A replacement for the branch list call
 * answers with fixed rows and uses globals.remote to tell which of the two listings is asked for.
 * The first test goes through each source and its error texts, the second covers a repository
 * without a remote.
 */
#include <gtest/gtest.h>

#include "read_fixture.hpp"
#include "tw2/vossel/clone_engine_entry.hpp"
#include "tw2/vossel/offline.hpp"
#include "tw2/vossel/read_viewed_branch.hpp"
#include "vossel/client/events.hpp"

namespace tw2::vossel::test {
namespace {

::vossel::client::BranchListEntry named(std::uint8_t id, std::string name, std::uint8_t head) {
  ::vossel::client::BranchListEntry e;
  // One byte repeated makes a head easy to recognize: 0x11 becomes the text "11" 32 times. A head
  // filled with 0 stands for a branch without a revision.
  e.id.fill(id);
  e.name = std::move(name);
  e.head.fill(head);
  return e;
}

using ViewedBranchTest = EngineRepoFixture;

TEST_F(ViewedBranchTest, LocalFirstThenTheServer) {
  int remote_calls = 0;
  install_branch_list_entry([&](client::VosselGlobals globals, VosselBranchListArgs, client::VosselEventCallback cb) {
    if (globals.remote) {
      // Counts the server listings, so the test can show that stored and local names are resolved
      // without one.
      ++remote_calls;
      for (const auto& r : {named(3, "server-only", 0x33), named(4, "empty", 0)}) cb(client::VosselEvent{kBranchEntryKind, r});
    } else {
      for (const auto& r : {named(1, "local", 0x11), named(2, "zero", 0)}) cb(client::VosselEvent{kBranchEntryKind, r});
    }
    // The rows go out through the callback first; this then ends the call with status 0.
    return resolved_engine_call(0, {}, cb);
  });
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const BackendReadContext ctx = context_for(work);

  std::vector<BranchInfo> stored(2);
  stored[0].name = "stored";
  stored[0].head = std::string(64, 'c');
  stored[1].name = "local";
  stored[1].is_remote = true;  // marked remote: resolved again
  // This head differs from the 0x11 one of the local listing, so the result shows which source was
  // used.
  stored[1].head = std::string(64, 'd');
  // A stored row that is not remote is answered with its own head and is not server-only.
  EXPECT_EQ(resolve_viewed_branch_head(ctx, stored, "stored"), (ViewedBranch{"stored", std::string(64, 'c'), false}));
  auto local = resolve_viewed_branch_head(ctx, stored, "local");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->head, [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "11";
    return s;
  }());
  // Has to be checked before the lookups below, which do ask the server.
  EXPECT_EQ(remote_calls, 0);
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";

  auto server = resolve_viewed_branch_head(ctx, stored, "server-only");
  ASSERT_TRUE(server) << server.error().display();
  EXPECT_TRUE(server->server_only);
  auto empty = resolve_viewed_branch_head(ctx, stored, "empty");
  ASSERT_FALSE(empty);
  // The server lists this branch with a zero head, which gives another error than a name it does
  // not list.
  EXPECT_EQ(empty.error().display(), "branch `empty` has no revision");
  auto missing = resolve_viewed_branch_head(ctx, stored, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "branch `nope` not found");
  // A local branch without a revision is looked for on the server.
  auto zero = resolve_viewed_branch_head(ctx, stored, "zero");
  // The server's rows do not include "zero", so the local row without a head ends as not found and
  // not as having no revision.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "branch `zero` not found");
  install_branch_list_entry({});
}

// Without a server nothing is the server's alone: a branch that is not
// here is not found (rather than the listing's "No remote configured").
TEST_F(ViewedBranchTest, WithoutAServerAMissingBranchIsNotFound) {
  install_branch_list_entry([](client::VosselGlobals globals, VosselBranchListArgs, client::VosselEventCallback cb) {
    if (globals.remote) return resolved_engine_call(kNoRemoteStatus, "No remote configured", cb);
    cb(client::VosselEvent{kBranchEntryKind, named(1, "local", 0x11)});
    return resolved_engine_call(0, {}, cb);
  });
  const fs::path work = dir / "work";
  fs::create_directories(work);
  if (is_machine_offline()) GTEST_SKIP() << "the machine has no usable network interface";
  // With no stored rows the name passes the local listing, which only has "local", and then meets
  // the refusal of the remote one.
  auto missing = resolve_viewed_branch_head(context_for(work), {}, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "branch `nope` not found");
  install_branch_list_entry({});
}

}  // namespace
}  // namespace tw2::vossel::test
