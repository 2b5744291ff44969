// Staged changes made on one revision must not outlive a sync to another: a
// commit after the sync records the target's files, not the ones the staged
// state had kept from before it.

#include <gtest/gtest.h>

#include <fstream>

#include "local_commit.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/storage/content_hash.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::sync::test {
namespace {

namespace fs = std::filesystem;

std::string staged_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The content hash `revision` records for the file at `path`.
state::Hash32 recorded_content(LocalInstance& instance, const state::Hash32& revision, const char* path) {
  return instance.with_repository<state::Hash32>(
      [&](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
        auto opened = co_await state::open_state_header(*repo->access, revision);
        EXPECT_TRUE(opened);
        if (!opened) co_return state::Hash32{};
        auto ref = co_await state::find_node_by_path(**opened, *repo->access, path, {});
        EXPECT_TRUE(ref) << path;
        if (!ref) co_return state::Hash32{};
        auto node = co_await state::read_state_node(**opened, *repo->access, ref->node);
        EXPECT_TRUE(node);
        state::Hash32 out{};
        if (node) std::copy(node->address.begin(), node->address.begin() + 32, out.begin());
        co_return out;
      });
}

state::Hash32 hash_of(std::string_view text) {
  return storage::content_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SyncRequest staged_sync_to(const char* specifier) {
  SyncRequest request;
  request.revision = specifier;
  return request;
}

TEST(StagedAfterSync, CommitAfterSyncKeepsTheTargetsContentOfTheSameSize) {
  vossel::testing::TempDir dir;
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x53, 0x41, 0x53}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  const fs::path& work = instance.work();

  vossel::testing::write_file(work / "a.txt", "one");
  vossel::testing::write_file(work / "k.txt", "kept");
  ASSERT_EQ(instance.stage_all(), "");
  auto first = instance.commit("rev1");
  ASSERT_TRUE(first) << first.error().display();

  vossel::testing::write_file(work / "a.txt", "two");  // the same size as "one"
  ASSERT_EQ(instance.stage_all(), "");
  auto second = instance.commit("rev2");
  ASSERT_TRUE(second) << second.error().display();

  auto back = instance.sync(staged_sync_to("1"));
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(staged_file_text(work / "a.txt"), "one");

  // A staged state built on revision 1 that ends up with no change of its own.
  vossel::testing::write_file(work / "b.txt", "brief");
  ASSERT_EQ(instance.stage({(work / "b.txt").string()}), "");
  fs::remove(work / "b.txt");
  ASSERT_EQ(instance.stage({(work / "b.txt").string()}), "");

  auto forward = instance.sync(staged_sync_to("2"));
  ASSERT_TRUE(forward) << forward.error().display();
  ASSERT_EQ(staged_file_text(work / "a.txt"), "two");

  vossel::testing::write_file(work / "k.txt", "edited");
  ASSERT_EQ(instance.stage({(work / "k.txt").string()}), "");
  auto third = instance.commit("rev3");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(recorded_content(instance, *third, "a.txt"), hash_of("two"));
  EXPECT_EQ(recorded_content(instance, *third, "k.txt"), hash_of("edited"));

  // Revision 3 read back from the store, through a working copy moved away
  // from it and back.
  ASSERT_TRUE(instance.sync(staged_sync_to("1")));
  auto at_third = instance.sync(staged_sync_to("3"));
  ASSERT_TRUE(at_third) << at_third.error().display();
  EXPECT_EQ(staged_file_text(work / "a.txt"), "two");
  EXPECT_EQ(staged_file_text(work / "k.txt"), "edited");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
}

// The same staged state left behind by a move of the working copy that did
// not carry it (the current anchor set to revision 2 directly): staging into
// it carries it onto the current revision first.
TEST(StagedAfterSync, StagingIntoAStaleStagedStateCarriesItOntoTheCurrentRevision) {
  vossel::testing::TempDir dir;
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x53, 0x41, 0x54}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  const fs::path& work = instance.work();

  vossel::testing::write_file(work / "a.txt", "one");
  vossel::testing::write_file(work / "k.txt", "kept");
  ASSERT_EQ(instance.stage_all(), "");
  auto first = instance.commit("rev1");
  ASSERT_TRUE(first) << first.error().display();
  vossel::testing::write_file(work / "a.txt", "two");
  ASSERT_EQ(instance.stage_all(), "");
  auto second = instance.commit("rev2");
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(instance.sync(staged_sync_to("1")));

  vossel::testing::write_file(work / "b.txt", "brief");
  ASSERT_EQ(instance.stage({(work / "b.txt").string()}), "");
  const state::Hash32 at_second = *second;
  ASSERT_TRUE(instance.with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    co_return (co_await repository::store_current_anchor(*repo, at_second)).has_value();
  }));
  vossel::testing::write_file(work / "a.txt", "two");

  vossel::testing::write_file(work / "k.txt", "edited");
  ASSERT_EQ(instance.stage({(work / "k.txt").string()}), "");
  auto third = instance.commit("rev3");
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(recorded_content(instance, *third, "a.txt"), hash_of("two"));
  EXPECT_EQ(recorded_content(instance, *third, "k.txt"), hash_of("edited"));
}

// A well-formed revision signature that names no revision is reported with
// the signature and what it was wanted for, not as a bare "Not found".
TEST(UnknownRevision, SyncToAnUnknownSignatureNamesItAndTheSync) {
  vossel::testing::TempDir dir;
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x53, 0x41, 0x55}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  vossel::testing::write_file(instance.work() / "a.txt", "one");
  ASSERT_EQ(instance.stage_all(), "");
  ASSERT_TRUE(instance.commit("rev1"));
  const char* unknown = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto synced = instance.sync(staged_sync_to(unknown));
  ASSERT_FALSE(synced);
  EXPECT_TRUE(synced.error().is<error_set::RevisionNotFound>()) << synced.error().debug();
  EXPECT_EQ(synced.error().display(),
            std::string("revision not found: ") + unknown + " (no such revision to synchronise to)");
  EXPECT_EQ(staged_file_text(instance.work() / "a.txt"), "one");
}

// A commit on a working copy synchronised back to an older revision is
// refused with the kind's fixed text; where both stand is in its trace.
TEST(StagedAfterSync, CommitBehindTheBranchSaysWhereBothStand) {
  vossel::testing::TempDir dir;
  LocalInstance instance(dir / "work", {repository::RepositoryId{0x53, 0x41, 0x56}, repository::InstanceId{0x31}});
  ASSERT_TRUE(instance.created());
  const fs::path& work = instance.work();
  vossel::testing::write_file(work / "a.txt", "one");
  ASSERT_EQ(instance.stage_all(), "");
  ASSERT_TRUE(instance.commit("rev1"));
  vossel::testing::write_file(work / "a.txt", "two");
  ASSERT_EQ(instance.stage_all(), "");
  ASSERT_TRUE(instance.commit("rev2"));
  ASSERT_TRUE(instance.sync(staged_sync_to("1")));

  vossel::testing::write_file(work / "k.txt", "new");
  ASSERT_EQ(instance.stage({(work / "k.txt").string()}), "");
  auto refused = instance.commit("on an old revision");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<error_set::BranchAdvanced>()) << refused.error().debug();
  EXPECT_EQ(refused.error().display(), "Branch has been advanced by another instance, sync and re-stage to commit");
  std::vector<std::string> contexts;
  for (const auto& frame : refused.error().trace().locations)
    if (frame.context) contexts.push_back(*frame.context);
  EXPECT_EQ(contexts, std::vector<std::string>{"working copy at revision 1, branch latest revision 2"});
}

}  // namespace
}  // namespace vossel::sync::test
