/*
 * Tests the reads that look at single revisions: resolving HEAD, walking ancestors, hashing files,
 * dumping a tree, comparing two trees and reading parents and number. Most tests build a small
 * repository through the fixture and compare the answers with the identifiers commit_all returned.
 * Content addresses link several of these reads, since a file's hash, its dump entry and its side
 * of a diff are all given in that form. The remaining tests check the argument and conversion
 * helpers without a repository.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "read_fixture.hpp"
#include "tw2/vossel/read_history_walks.hpp"
#include "tw2/vossel/read_revision.hpp"
#include "tw2/vossel/read_status.hpp"

namespace tw2::vossel::test {
namespace {

using ReadRevision = EngineRepoFixture;

// Sorted, so the checks don't depend on the order in which the diff lists its changes.
std::vector<std::string> paths_of(const std::vector<ChangedPath>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ReadRevision, LocalHeadPassesOtherTextsAndResolvesHead) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  const BackendReadContext ctx = context_for(work);
  // Not exactly "HEAD": returned unchanged, without an engine call.
  for (std::string text : {"head", "HEAD ", "", "abc"}) EXPECT_EQ(backend_local_head(ctx, text), text) << text;
  // In a repository without commits there is nothing to resolve to, so the exact text "HEAD" fails
  // with a message of its own.
  auto none = backend_local_head(ctx, "HEAD");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), kNoRevisionsToResolveHead);

  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");
  EXPECT_EQ(backend_local_head(ctx, "HEAD"), second);

  // The walk begins with the named revision itself, then goes to its parent. No limit gives both
  // commits; a limit of 1 leaves second alone.
  auto ancestors = backend_ancestors_from(ctx, second, std::nullopt);
  ASSERT_TRUE(ancestors) << ancestors.error().display();
  ASSERT_EQ(ancestors->size(), 2u);
  EXPECT_EQ((*ancestors)[0].identifier, second);
  EXPECT_EQ((*ancestors)[1].identifier, first);
  EXPECT_EQ((*ancestors)[0].parent, first);
  for (const auto& e : *ancestors) {
    EXPECT_TRUE(e.local);
    EXPECT_FALSE(e.on_server);
  }
  auto one = backend_ancestors_from(ctx, second, 1u);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// An address depends on content and not on path or commit state: b.txt is new, uncommitted and in
// another folder, yet must hash as the committed a.txt. Rename detection rests on this.
TEST_F(ReadRevision, HashesMatchTheRecordedAddressesOfTheSameContent) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  const BackendReadContext ctx = context_for(work);
  write_file(work / "a.txt", "same content");
  commit_all(work, "first");
  write_file(work / "moved" / "b.txt", "same content");
  write_file(work / "c.txt", "other content");
  // The hashes come back in the order of the paths given, which the checks by index below rely on.
  auto hashes = backend_hash(ctx, {(work / "moved" / "b.txt").string(), (work / "c.txt").string()});
  ASSERT_TRUE(hashes) << hashes.error().display();
  ASSERT_EQ(hashes->size(), 2u);
  auto dumped = backend_dump(ctx);
  ASSERT_TRUE(dumped) << dumped.error().display();
  auto recorded = find_dump_entry(*dumped, "a.txt");
  // Both parts are needed before the address is read: the entry may be missing, and a folder's
  // entry has a null address.
  ASSERT_TRUE(recorded && recorded->address());
  EXPECT_EQ((*hashes)[0], *recorded->address()) << "a moved copy hashes as the recorded file";
  EXPECT_NE((*hashes)[1], (*hashes)[0]);
  EXPECT_EQ((*hashes)[1].size(), 64u);
}

// No limit and a limit of 0 give the same length 0, while the local head asks for a single entry
// and names no revision.
TEST(ReadHistoryWalkArgs, LengthAndRevision) {
  EXPECT_EQ(local_head_history_args().length, 1u);
  EXPECT_FALSE(local_head_history_args().revision.has_value());
  EXPECT_EQ(ancestors_history_args("r", std::nullopt).length, 0u);
  EXPECT_EQ(ancestors_history_args("r", 0u).length, 0u);
  EXPECT_EQ(ancestors_history_args("r", 7u).length, 7u);
  EXPECT_EQ(ancestors_history_args("r", 7u).revision, std::optional<std::string>("r"));
}

TEST_F(ReadRevision, DumpAndDiffAgainstTheZeroRevision) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  write_file(work / "dir" / "b.txt", "bee");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "changed");
  write_file(work / "c.txt", "new");
  const std::string second = commit_all(work, "second");
  const BackendReadContext ctx = context_for(work);

  // HEAD resolves to second here, so the dump holds c.txt too, and its entry count must equal that
  // of the dump of the current state.
  auto dump = backend_dump_at_rev(ctx, "HEAD");
  ASSERT_TRUE(dump) << dump.error().display();
  std::vector<std::string> files;
  bool saw_folder = false;
  for (const auto& e : *dump) {
    // Folders are listed as entries of their own but have no address, which is how they are told
    // apart from files.
    if (e.path == "dir") saw_folder = e.address() == nullptr;
    if (e.address()) files.push_back(e.path);
  }
  std::sort(files.begin(), files.end());
  EXPECT_TRUE(saw_folder);
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "c.txt", "dir/b.txt"}));
  auto current = backend_dump(ctx);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->size(), dump->size());

  // With the empty state on both sides there is nothing to compare, and the result is an empty
  // list and not an error.
  auto nothing = backend_diff(ctx, kZeroRevision, kZeroRevision);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // From the empty state every file in first counts as added: status 0 and a new address alone.
  auto added = backend_diff(ctx, kZeroRevision, first);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_EQ(paths_of(*added), (std::vector<std::string>{"a.txt", "dir/b.txt"}));
  for (const auto& c : *added) {
    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(c.new_address);
    EXPECT_FALSE(c.old_address);
  }
  // The mirror case: towards the empty state each file in second counts as deleted, with status 2
  // and the old address alone.
  auto deleted = backend_diff(ctx, second, kZeroRevision);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(paths_of(*deleted), (std::vector<std::string>{"a.txt", "c.txt", "dir/b.txt"}));
  for (const auto& c : *deleted) {
    EXPECT_EQ(c.status, 2);
    EXPECT_TRUE(c.old_address);
    EXPECT_FALSE(c.new_address);
    EXPECT_FALSE(c.old_path);
  }

  // dir/b.txt is the same in both revisions and so is absent. a.txt was rewritten and has status 1
  // with two different addresses; c.txt is new and has status 0.
  auto changed = backend_diff(ctx, first, second);
  ASSERT_TRUE(changed) << changed.error().display();
  ASSERT_EQ(paths_of(*changed), (std::vector<std::string>{"a.txt", "c.txt"}));
  for (const auto& c : *changed) {
    if (c.path == "a.txt") {
      EXPECT_EQ(c.status, 1);
      ASSERT_TRUE(c.old_address && c.new_address);
      EXPECT_NE(*c.old_address, *c.new_address);
      EXPECT_EQ(c.old_address->size(), 64u);
    } else {
      EXPECT_EQ(c.status, 0);
    }
  }
  // 63 zeros is an ordinary revision: the engine is asked and refuses it.
  EXPECT_FALSE(backend_diff(ctx, std::string(63, '0'), second));
}

// The dump passes on the error from resolving HEAD instead of returning an empty tree.
TEST_F(ReadRevision, DumpAtHeadOfAnEmptyRepositoryFails) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  auto dump = backend_dump_at_rev(context_for(work), "HEAD");
  ASSERT_FALSE(dump);
  EXPECT_EQ(dump.error().display(), kNoRevisionsToResolveHead);
}

TEST_F(ReadRevision, RevisionInfoGivesParentsAndNumber) {
  const fs::path work = dir / "work";
  ASSERT_NO_FATAL_FAILURE(create_repository(work));
  write_file(work / "a.txt", "one");
  const std::string first = commit_all(work, "first");
  write_file(work / "a.txt", "two");
  const std::string second = commit_all(work, "second");
  auto head = backend_revision_info(context_for(work), first);
  ASSERT_TRUE(head) << head.error().display();
  // A first commit still has a parent value, the zero revision, so code that looks for "no parent"
  // must compare with that and not test for an empty string.
  EXPECT_EQ(head->parent, kZeroRevision);        // no earlier state
  EXPECT_EQ(head->merge_parent, kZeroRevision);  // 64 zeros, never empty
  auto next = query_revision_info(context_for(work), second);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->parent, first);
  // Numbers rise by one from parent to child; the check is relative and doesn't fix the first
  // number.
  EXPECT_EQ(next->number, head->number + 1);
  // A well-formed identifier that names no revision is an error, not a default result.
  EXPECT_FALSE(backend_revision_info(context_for(work), std::string(64, 'f')));
}

// The content's type decides: text is a file's address, an integer marks a folder. So "d" is
// dropped and "g", third in the dump, becomes the second change.
TEST(ChangeEntries, FromDumpTakesFilesOnly) {
  std::vector<DumpEntry> dump(3);
  dump[0].path = "f";
  dump[0].content = std::string("aa");
  dump[1].path = "d";
  dump[1].content = std::uint64_t{2};
  dump[2].path = "g";
  dump[2].content = std::string("bb");
  const auto added = change_entries_from_dump(dump, 0);
  ASSERT_EQ(added.size(), 2u);
  // The status also picks the side: with 0 the address goes into new_address, with 2 into
  // old_address, and the other one stays unset.
  EXPECT_EQ(added[0], (ChangedPath{"f", std::string("aa"), std::nullopt, std::nullopt, 0}));
  const auto deleted = change_entries_from_dump(dump, 2);
  EXPECT_EQ(deleted[1], (ChangedPath{"g", std::nullopt, std::string("bb"), std::nullopt, 2}));
}

}  // namespace
}  // namespace tw2::vossel::test
