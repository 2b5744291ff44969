// A branch merge through the public interface on a real repository: two
// branches diverge from one revision, and merging one into the other
// commits a clean result at once, stops at a conflict that is resolved by
// hand and committed, or is aborted with the working copy restored.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "client_fixture.hpp"
#include "vossel/client/branch.hpp"
#include "vossel/client/events.hpp"
#include "vossel/client/file.hpp"
#include "vossel/client/revision.hpp"
#include "vossel/merge/merge_state_model.hpp"
#include "vossel/mutable_store/bucket_format.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/repository/write_token.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/state/staged_anchor.hpp"
#include "vossel/storage/context_carry.hpp"
#include "vossel/testing/log_capture.hpp"

namespace vossel::client::test {
namespace {

using RepositoryEdit = std::function<asio::awaitable<std::string>(const vossel::repository::SharedRepository&)>;

// Both parameters are taken by value because the coroutine may run after its caller's arguments
// are gone. The write token is taken before the opening, which is given it, and stays in the frame
// until the flush is over. A non-empty text from the edit ends the run there, so the stores are
// not flushed after a failed edit.
asio::awaitable<std::string> edit_opened(fs::path work, RepositoryEdit edit) {
  auto token = co_await vossel::repository::acquire_repository_write_token(work);
  auto opened = co_await vossel::repository::open_repository_for_call(token, work);
  if (!opened) co_return opened.error().display();
  std::string failed = co_await edit(*opened);
  if (!failed.empty()) co_return failed;
  auto flushed = co_await vossel::repository::flush_repository_stores((*opened)->record->stores, "flushing");
  co_return flushed ? std::string() : flushed.error().display();
}

// Runs `edit` on the opened repository of `work` and flushes its stores
// after; the failure's text, else empty.
std::string edit_repository(const fs::path& work, RepositoryEdit edit) {
  // The context is marked local before the coroutine runs under it. A run that yields no result
  // becomes a text, so a caller that compares with the empty string fails on it too.
  auto context = std::make_shared<vossel::storage::ExecutionContext>();
  context->local_only = true;
  return vossel::testing::run_on_pool(
             vossel::storage::carry_detail::run_with_context<std::string>(context, edit_opened(work, std::move(edit))))
      .value_or("did not finish");
}

// Frames without a message are left out and the others keep their order, so a test can compare the
// whole list of contexts without depending on bare frames.
std::vector<std::string> frame_texts(const Ran& ran) {
  std::vector<std::string> texts;
  for (const auto& frame : ran.completion().trace)
    if (!frame.message.empty()) texts.push_back(frame.message);
  return texts;
}

class BranchMerge : public ClientFixture {
 protected:
  fs::path work = dir / "work";

  // A fatal assertion in a helper returns from that helper alone; the wrapper is what stops SetUp,
  // and the tests that wrap their own helpers, from going on without the state they need.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(create_repository(work)); }

  void commit_files(const std::map<std::string, std::string>& files, const std::string& message) {
    // The files are written over what is there and others stay as they are. The whole folder is
    // then staged, so an empty map is a valid call: it commits what the working copy already
    // holds, as the test with a hand-resolved conflict does.
    for (const auto& [name, text] : files) vossel::testing::write_file(work / name, text);
    const Ran staged = run([&](VosselEventCallback cb) {
      return file::stage(local_globals(work), file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    ASSERT_EQ(staged.status, 0) << staged.message();
    const Ran committed = run([&](VosselEventCallback cb) {
      return revision::commit(local_globals(work), revision::VosselRevisionCommitArgs{.message = message}, cb);
    });
    ASSERT_EQ(committed.status, 0) << committed.message();
  }

  // main and "feature" each change on top of one base; the working copy is
  // left on main.
  void diverge(const std::map<std::string, std::string>& on_feature, const std::map<std::string, std::string>& on_main) {
    // a.txt with three lines is the common ancestor: a test that gives both sides a different
    // second line gets a conflict, one that gives the sides different files gets a clean merge.
    ASSERT_NO_FATAL_FAILURE(commit_files({{"a.txt", "one\ntwo\nthree\n"}}, "base"));
    const Ran created = run([&](VosselEventCallback cb) {
      return branch::create(local_globals(work), branch::VosselBranchCreateArgs{.branch = "feature"}, cb);
    });
    ASSERT_EQ(created.status, 0) << created.message();
    // Creating the branch also moves the working copy onto it, so this commit lands on feature and
    // main still ends at the base.
    ASSERT_NO_FATAL_FAILURE(commit_files(on_feature, "on feature"));
    const Ran switched = run([&](VosselEventCallback cb) {
      return branch::switch_branch(local_globals(work), branch::VosselBranchSwitchArgs{.branch = "main"}, cb);
    });
    ASSERT_EQ(switched.status, 0) << switched.message();
    // The switch must have put the base text back; otherwise the commit on main would start from
    // feature's files and the two branches would not diverge as planned.
    ASSERT_EQ(vossel::testing::read_file(work / "a.txt"), "one\ntwo\nthree\n");
    ASSERT_NO_FATAL_FAILURE(commit_files(on_main, "on main"));
  }

  // Without links on either side a merge over all links is the plain merge.
  Ran merge_feature(std::uint8_t ignore_links = 0) {
    return run([&](VosselEventCallback cb) {
      return branch::merge_start(local_globals(work),
                                 {.branch = "feature", .message = "merge feature", .ignore_links = ignore_links}, cb);
    });
  }
  Ran abort_merge() {
    return run([&](VosselEventCallback cb) {
      return branch::merge_abort(local_globals(work), {.link = "", .ignore_links = 1}, cb);
    });
  }
};

TEST_F(BranchMerge, ACleanMergeCommitsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  const Ran merged = merge_feature();
  ASSERT_EQ(merged.status, 0) << merged.message();
  // The sides add different files, so there is nothing to decide by hand: event 29, seen once in
  // the merges where a.txt conflicts, does not come.
  EXPECT_EQ(merged.count(29), 0u);
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "feature\n");
  EXPECT_EQ(vossel::testing::read_file(work / "c.txt"), "main\n");
  // Committed: nothing is left in progress.
  const Ran aborted = abort_merge();
  EXPECT_NE(aborted.message().find("No merge is in progress"), std::string::npos) << aborted.message();
}

TEST_F(BranchMerge, AConflictResolvedByHandIsCommitted) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  const Ran merged = merge_feature(1);
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_EQ(merged.count(29), 1u);
  const Ran still_marked = run([&](VosselEventCallback cb) {
    return branch::merge_resolve(local_globals(work), {{(work / "a.txt").string()}}, cb);
  });
  // The engine refuses the whole call while a file holds conflict markers.
  EXPECT_NE(still_marked.status, 0) << "a file with conflict markers is not taken as resolved";
  EXPECT_NE(still_marked.message().find("a.txt"), std::string::npos) << still_marked.message();
  EXPECT_EQ(still_marked.count(42), 0u);
  // The text matches neither side, so the last read shows that the edit made by hand was kept
  // rather than main's or feature's line.
  vossel::testing::write_file(work / "a.txt", "one\nboth\nthree\n");
  const Ran resolved = run([&](VosselEventCallback cb) {
    return branch::merge_resolve(local_globals(work), {{(work / "a.txt").string()}}, cb);
  });
  ASSERT_EQ(resolved.status, 0) << resolved.message();
  EXPECT_EQ(resolved.count(42), 1u);
  ASSERT_NO_FATAL_FAILURE(commit_files({}, "merge feature"));
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "one\nboth\nthree\n");
  const Ran aborted = abort_merge();
  EXPECT_NE(aborted.message().find("No merge is in progress"), std::string::npos) << aborted.message();
}

// A conflicted file whose content cannot be read holds no markers anyone
// could resolve: it is taken as resolved, and the log says why it was not
// read in the platform's words.
TEST_F(BranchMerge, AnUnreadableConflictedFileIsResolvedAndItsCauseLogged) {
  // A kernel attribute that opens as a regular file but refuses every read.
  const fs::path refusing = "/sys/class/net/lo/speed";
  char byte = 0;
  const int fd = ::open(refusing.c_str(), O_RDONLY);
  // errno is looked at in the same chain, straight after the failed read, because the close below
  // may overwrite it. Zero is a valid descriptor, hence fd >= 0. The test goes on if the open
  // works and the read fails with EINVAL; on a system where the attribute is missing or readable
  // it is skipped.
  const bool refuses = fd >= 0 && ::pread(fd, &byte, 1, 0) < 0 && errno == EINVAL;
  if (fd >= 0) ::close(fd);
  if (!refuses) GTEST_SKIP() << refusing << " does not refuse reads here";
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  ASSERT_EQ(merge_feature(1).status, 0);
  // create_symlink fails on an existing name, so the conflicted file goes first. Opening a.txt
  // then follows the link to the attribute that cannot be read.
  fs::remove(work / "a.txt");
  fs::create_symlink(refusing, work / "a.txt");
  vossel::testing::LogCapture log(base::kLogInfo, "vossel_revision::fs::filesystem_provider");
  const Ran resolved = run([&](VosselEventCallback cb) {
    return branch::merge_resolve(local_globals(work), {{(work / "a.txt").string()}}, cb);
  });
  ASSERT_EQ(resolved.status, 0) << resolved.message();
  EXPECT_EQ(resolved.count(42), 1u);
  EXPECT_TRUE(log.contains(base::kLogInfo, "Conflict check cannot read a.txt: Invalid argument (os error 22)"))
      << ::testing::PrintToString(log.texts());
}

// Mine and theirs without paths settle the whole working copy, after which
// the merge can be marked resolved without naming a file.
TEST_F(BranchMerge, SidesWithoutPathsSettleTheWholeWorkingCopy) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  const VosselGlobals g = local_globals(work);
  // The merge runs with main checked out, so mine is main's line and theirs is feature's. The
  // lambdas refer to g, which is declared before the list and outlives it.
  const std::vector<std::pair<std::function<VosselCall(VosselEventCallback)>, std::string>> cases = {
      {[&](auto cb) { return branch::merge_resolve_mine(g, {}, cb); }, "one\nmain\nthree\n"},
      {[&](auto cb) { return branch::merge_resolve_theirs(g, {}, cb); }, "one\nfeature\nthree\n"},
  };
  for (const auto& [side, taken] : cases) {
    SCOPED_TRACE(taken);
    // The second round can meet the same conflict because the first one ends with an abort, which
    // leaves a.txt at main's text and no merge in progress.
    const Ran merged = merge_feature(1);
    ASSERT_EQ(merged.status, 0) << merged.message();
    ASSERT_EQ(merged.count(29), 1u);
    const Ran chosen = run(side);
    ASSERT_EQ(chosen.status, 0) << chosen.message();
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), taken);
    // Taking a side does not finish the merge. Marking it resolved without paths would be refused
    // if a conflict were left, and the abort after it still finds a merge to undo.
    const Ran marked = run([&](VosselEventCallback cb) { return branch::merge_resolve(g, {}, cb); });
    EXPECT_EQ(marked.status, 0) << "the side left a conflict behind: " << marked.message();
    const Ran aborted = abort_merge();
    ASSERT_EQ(aborted.status, 0) << aborted.message();
  }
}

TEST_F(BranchMerge, AnAbortRestoresTheWorkingCopy) {
  // The two files need different undoing: a.txt exists on main and must get main's text back,
  // while b.txt came with the merge and must disappear.
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}, {"b.txt", "feature\n"}},
                                  {{"a.txt", "one\nmain\nthree\n"}}));
  const Ran merged = merge_feature();
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_TRUE(fs::exists(work / "b.txt"));
  // The pick family leaves a branch merge alone.
  const VosselGlobals g = local_globals(work);
  const revision::VosselRevisionPickPathsArgs paths{{(work / "a.txt").string()}};
  // Each call's log line names its own argument record.
  const std::string listed = " { paths: [\"" + (work / "a.txt").string() + "\"] }";
  const std::vector<std::pair<std::string, std::function<VosselCall(VosselEventCallback)>>> others = {
      {"VosselRevisionCherryPickAbortArgs", [&](auto cb) { return revision::cherry_pick_abort(g, {}, cb); }},
      {"VosselRevisionRevertAbortArgs", [&](auto cb) { return revision::revert_abort(g, {}, cb); }},
      {"VosselRevisionCherryPickResolveArgs" + listed,
       [&](auto cb) { return revision::cherry_pick_resolve(g, paths, cb); }},
      {"VosselRevisionRevertResolveTheirsArgs" + listed,
       [&](auto cb) { return revision::revert_resolve_theirs(g, paths, cb); }},
  };
  for (const auto& [arguments, other] : others) {
    // A capture per call keeps an earlier call's line from satisfying the check. The whole message
    // is compared, so a record logged under another call's name, or with extra fields, does not
    // pass.
    vossel::testing::LogCapture logs(base::kLogInfo, "vossel::util");
    const Ran refused = run(other);
    EXPECT_NE(refused.message().find("Invalid merge type"), std::string::npos) << refused.message();
    bool logged = false;
    for (const auto& line : logs.lines()) logged = logged || line.message == "Command arguments: " + arguments;
    EXPECT_TRUE(logged) << arguments;
  }
  EXPECT_TRUE(fs::exists(work / "b.txt"));
  const Ran aborted = abort_merge();
  ASSERT_EQ(aborted.status, 0) << aborted.message();
  EXPECT_EQ(aborted.count(17), 1u);
  EXPECT_EQ(aborted.count(18), 1u);
  EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), "one\nmain\nthree\n");
  EXPECT_FALSE(fs::exists(work / "b.txt"));
  const Ran again = abort_merge();
  EXPECT_NE(again.message().find("No merge is in progress"), std::string::npos) << again.message();
}

// The branch and the message arrive as interface text: bytes that are no
// UTF-8 read as the replacement character, as the branch's creation read
// them, so the branch is found and the commit holds valid text.
TEST_F(BranchMerge, TheBranchAndTheMessageAreReadAsLossyText) {
  // The branches are built by hand because diverge() always names its branch feature, while this
  // test needs a name that ends in the byte 0xFF, which occurs nowhere in valid UTF-8.
  ASSERT_NO_FATAL_FAILURE(commit_files({{"a.txt", "base\n"}}, "base"));
  const Ran created = run([&](VosselEventCallback cb) {
    return branch::create(local_globals(work), branch::VosselBranchCreateArgs{.branch = "feature\xff"}, cb);
  });
  ASSERT_EQ(created.status, 0) << created.message();
  ASSERT_NO_FATAL_FAILURE(commit_files({{"b.txt", "feature\n"}}, "on feature"));
  const Ran switched = run([&](VosselEventCallback cb) {
    return branch::switch_branch(local_globals(work), branch::VosselBranchSwitchArgs{.branch = "main"}, cb);
  });
  ASSERT_EQ(switched.status, 0) << switched.message();
  ASSERT_NO_FATAL_FAILURE(commit_files({{"c.txt", "main\n"}}, "on main"));
  // The same raw bytes are passed as at the creation. The branch is found if both calls turn 0xFF
  // into the same character; if one kept the byte, the names would differ.
  const Ran merged = run([&](VosselEventCallback cb) {
    return branch::merge_start(local_globals(work),
                               {.branch = "feature\xff", .message = "merge \xff feature", .ignore_links = 1}, cb);
  });
  ASSERT_EQ(merged.status, 0) << merged.message();
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "feature\n");
  // A length of 1 limits the history to the newest revision, the merge commit, so its message is
  // the single one expected.
  const Ran history = run([&](VosselEventCallback cb) {
    return revision::history(local_globals(work), revision::VosselRevisionHistoryArgs{.length = 1}, cb);
  });
  ASSERT_EQ(history.status, 0) << history.message();
  std::vector<std::string> messages;
  for (const auto& e : history.events)
    if (const auto* entry = e.payload_as<MetadataEntry>(); entry && entry->key == "message")
      messages.emplace_back(entry->bytes.begin(), entry->bytes.end());
  // The one byte 0xFF is stored as three, EF BF BD, the UTF-8 form of U+FFFD; the text around it
  // is unchanged.
  EXPECT_EQ(messages, (std::vector<std::string>{"merge \xEF\xBF\xBD feature"}));
}

// The per-link message map is built as a commit builds it: bad paths are
// refused with their context, unequal lengths only drop the messages, and
// messages without a linked repository are a refusal of the arguments.
TEST_F(BranchMerge, PerLinkMessagesAreBuiltAsACommitBuildsThem) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"b.txt", "feature\n"}}, {{"c.txt", "main\n"}}));
  const auto start = [&](std::uint8_t ignore_links, std::vector<std::string> link_paths,
                         std::vector<std::string> link_messages) {
    return run([&](VosselEventCallback cb) {
      return branch::merge_start(local_globals(work),
                                 {.branch = "feature",
                                  .message = "merge feature",
                                  .ignore_links = ignore_links,
                                  .link_paths = link_paths,
                                  .link_messages = link_messages},
                                 cb);
    });
  };
  // Path and message are valid and equal in number here, so the refusal is due to ignore_links =
  // 1, which leaves no linked repository for the message.
  const Ran without_links = start(1, {"lib"}, {"for lib"});
  EXPECT_EQ(without_links.status, 3);
  EXPECT_EQ(without_links.message(),
            "invalid arguments: Per-link messages need a merge that includes linked repositories");
  // An absolute path, an empty segment, a dot segment and an empty path. Links are ignored here as
  // well, yet the frame is about the path, so the paths are checked before the question of links.
  for (const std::string bad : {"/lib", "lib//x", "./lib", ""}) {
    const Ran refused = start(1, {bad}, {"for lib"});
    EXPECT_NE(refused.status, 0) << bad;
    bool context = false;
    for (const auto& frame : refused.completion().trace) context |= frame.message == "Invalid link message path";
    EXPECT_TRUE(context) << "'" << bad << "': " << refused.message();
  }
  EXPECT_FALSE(fs::exists(work / "b.txt")) << "a refused merge wrote the merged branch's file";
  // Two paths with one message cannot be paired, so the messages are dropped. With none left the
  // call is not refused in spite of ignore_links = 1, and it runs as a plain merge. It also shows
  // that the refusals before it left no merge behind.
  const Ran mismatched = start(1, {"lib", "other"}, {"for lib"});
  ASSERT_EQ(mismatched.status, 0) << mismatched.message();
  EXPECT_EQ(vossel::testing::read_file(work / "b.txt"), "feature\n");
}

// Mine and theirs of the pick family check the merge kind inside their side
// step: the refusal carries the merge-state frame and the entry's context.
TEST_F(BranchMerge, PickSidesKeepTheirContextsOnAnotherOrNoMerge) {
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  const Ran merged = merge_feature(1);
  ASSERT_EQ(merged.status, 0) << merged.message();
  ASSERT_EQ(merged.count(29), 1u);
  // The file with its conflict markers is kept for comparison: a refused side must not have
  // written anything to it.
  const std::string conflicted = vossel::testing::read_file(work / "a.txt");
  const VosselGlobals g = local_globals(work);
  const revision::VosselRevisionPickPathsArgs paths{{(work / "a.txt").string()}};
  struct Side {
    std::string context;
    std::function<VosselCall(VosselEventCallback)> start;
  };
  const std::vector<Side> sides = {
      {"resolving cherry-pick with mine", [&](auto cb) { return revision::cherry_pick_resolve_mine(g, paths, cb); }},
      {"resolving cherry-pick with theirs",
       [&](auto cb) { return revision::cherry_pick_resolve_theirs(g, paths, cb); }},
      {"resolving revert with mine", [&](auto cb) { return revision::revert_resolve_mine(g, paths, cb); }},
      {"resolving revert with theirs", [&](auto cb) { return revision::revert_resolve_theirs(g, paths, cb); }},
  };
  for (const Side& side : sides) {
    const Ran refused = run(side.start);
    EXPECT_EQ(refused.status, -1) << side.context;
    EXPECT_EQ(refused.message(), side.context + ": Invalid merge type");
    // The list is compared whole and in order, from the inner step to the entry point. The cause,
    // "Invalid merge type", ends the message but is no frame text.
    EXPECT_EQ(frame_texts(refused), (std::vector<std::string>{"Failed to deserialize revision state", side.context}))
        << refused.message();
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), conflicted) << side.context;
  }
  const Ran aborted = abort_merge();
  ASSERT_EQ(aborted.status, 0) << aborted.message();
  for (const Side& side : sides) {
    const Ran refused = run(side.start);
    EXPECT_EQ(refused.status, -1) << side.context;
    EXPECT_EQ(refused.message(), side.context + ": No merge is in progress");
  }
}

// Mine and theirs of the pick family with no paths take every conflict of
// the working copy to the side; a success that settled nothing would leave
// the conflicts for the caller to find later.
TEST_F(BranchMerge, PickSidesWithoutPathsSettleTheWholeWorkingCopy) {
  // No real cherry-pick or revert is run. A branch merge supplies the conflict, and its staged
  // state is then rewritten to look like the pick's.
  ASSERT_NO_FATAL_FAILURE(diverge({{"a.txt", "one\nfeature\nthree\n"}}, {{"a.txt", "one\nmain\nthree\n"}}));
  const VosselGlobals g = local_globals(work);
  struct Case {
    merge::MergeKind kind;
    std::function<VosselCall(VosselEventCallback)> start;
    std::string taken;
  };
  // Theirs is tried on the cherry-pick and mine on the revert, so two cases reach both kinds and
  // both sides.
  const std::vector<Case> cases = {
      {merge::MergeKind::CherryPick, [&](auto cb) { return revision::cherry_pick_resolve_theirs(g, {}, cb); },
       "one\nfeature\nthree\n"},
      {merge::MergeKind::Revert, [&](auto cb) { return revision::revert_resolve_mine(g, {}, cb); },
       "one\nmain\nthree\n"},
  };
  for (const Case& c : cases) {
    const Ran merged = merge_feature(1);
    ASSERT_EQ(merged.status, 0) << merged.message();
    ASSERT_EQ(merged.count(29), 1u);
    // The branch merge's staged state recorded as the pick's.
    ASSERT_EQ(edit_repository(work,
                              [&](const vossel::repository::SharedRepository& repo) -> asio::awaitable<std::string> {
                                auto id = co_await vossel::repository::poll_load_staged_anchor(*repo);
                                // The first test is for a failed load, the second for a load that
                                // found no staged anchor; either ends the edit with a text that
                                // fails the comparison.
                                if (!id || !*id) co_return "no staged anchor";
                                auto staged = co_await state::open_state_header(*repo->access, **id);
                                if (!staged) co_return staged.error().display();
                                const bool picked = c.kind == merge::MergeKind::CherryPick;
                                if (picked)
                                  merge::mark_cherry_pick(**staged);
                                else
                                  merge::mark_revert(**staged);
                                merge::mark_merge_conflicts(**staged);
                                // The incoming side is found through the revision the pick names.
                                const state::Hash32 from = (*staged)->header().second_state;
                                // The block holds a single entry whose key depends on the kind and
                                // whose value is the hash of the merge's second state, here the
                                // revision of feature.
                                std::vector<std::uint8_t> block;
                                auto added = store_handles::append_metadata_entry(
                                    block, picked ? "cherry-picked-from" : "reverted-from", from,
                                    store_handles::MetadataValueType::Hash);
                                if (!added) co_return "metadata entry refused";
                                // The order follows the ids: writing the block gives the id that
                                // the state records, storing the state gives the id that the
                                // anchor takes. Without the new anchor the calls below would still
                                // find the branch merge's state.
                                auto metadata = co_await state::poll_write_metadata(*repo->access, block);
                                if (!metadata) co_return metadata.error().display();
                                state::write_locked_record_id(**staged, *metadata);
                                auto stored = co_await state::store_state(**staged, *repo->access);
                                if (!stored) co_return stored.error().display();
                                auto anchored = co_await vossel::repository::store_staged_anchor(*repo, *stored);
                                co_return anchored ? std::string() : anchored.error().display();
                              }),
              "");
    // The edit changes the recorded state and not the file. a.txt must still differ from the
    // wanted side, or the check after the call would pass without the call doing anything.
    ASSERT_NE(vossel::testing::read_file(work / "a.txt"), c.taken);
    const Ran resolved = run(c.start);
    ASSERT_EQ(resolved.status, 0) << resolved.message();
    EXPECT_EQ(vossel::testing::read_file(work / "a.txt"), c.taken);
    const Ran marked = run([&](VosselEventCallback cb) {
      return c.kind == merge::MergeKind::CherryPick ? revision::cherry_pick_resolve(g, {}, cb)
                                                    : revision::revert_resolve(g, {}, cb);
    });
    EXPECT_EQ(marked.status, 0) << "the side left a conflict behind: " << marked.message();
    // The recorded kind is now the pick's, so the pick's own abort is used. It must bring main's
    // text back, because the second case starts its merge from there.
    const Ran aborted = run([&](VosselEventCallback cb) {
      return c.kind == merge::MergeKind::CherryPick ? revision::cherry_pick_abort(g, {}, cb)
                                                    : revision::revert_abort(g, {}, cb);
    });
    ASSERT_EQ(aborted.status, 0) << aborted.message();
    ASSERT_EQ(vossel::testing::read_file(work / "a.txt"), "one\nmain\nthree\n");
  }
}

// A working copy with a commit and a file staged whose record `name` sits alone in its
// bucket file of the mutable store, that file made unreadable (a bucket of
// a newer format is refused and left as it is): nothing else is damaged.
class DamagedRecord : public ClientFixture {
 protected:
  fs::path copy;

  // Tries fresh copies until one has the record alone in its bucket file. The key is derived from
  // the name and the copy's instance id, so a new copy gives another key and another chance of
  // that; after 32 copies without one the assertion below fails. On success copy is the damaged
  // one, which the tests work in.
  void damage(const char* name) {
    fs::path bucket;
    for (int attempt = 0; attempt < 32 && bucket.empty(); ++attempt) {
      copy = dir / ("copy" + std::to_string(attempt));
      ASSERT_NO_FATAL_FAILURE(create_repository(copy));
      vossel::testing::write_file(copy / "a.txt", "a\n");
      ASSERT_NE(commit_everything(copy, "base", local_globals(copy)), (std::array<std::uint8_t, 32>{}));
      // This file stays uncommitted, so the copy has a staged anchor besides the current one and
      // either record can be asked for.
      vossel::testing::write_file(copy / "b.txt", "b\n");
      const Ran staged = run([&](VosselEventCallback cb) {
        return file::stage(local_globals(copy), file::VosselFileStageArgs{{copy.string()}, 1, 0}, cb);
      });
      ASSERT_EQ(staged.status, 0) << staged.message();
      std::array<std::uint8_t, 32> key{};
      fs::path folder;
      ASSERT_EQ(edit_repository(copy,
                                [&](const vossel::repository::SharedRepository& repo) -> asio::awaitable<std::string> {
                                  key = state::instance_record_key(name, repo->ids.instance);
                                  folder = repo->engine_folder;
                                  co_return std::string();
                                }),
                "");
      key[2] = 0;  // the untyped key class
      // Building the string from a range keeps zero bytes, so the search below compares the whole
      // 32-byte key.
      const std::string wanted(key.begin(), key.end());
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // A file of exactly one header and one entry holds a single record, so damaging it cannot
        // touch another. is_regular_file comes first because asking a directory for its size can
        // throw.
        if (!entry.is_regular_file() ||
            entry.file_size() != vossel::mutable_store::kBucketHeaderSize + vossel::mutable_store::kBytesPerEntry)
          continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(wanted) != std::string::npos) bucket = entry.path();
      }
    }
    ASSERT_FALSE(bucket.empty());
    const auto header = vossel::mutable_store::encode_bucket_header(5, 1);
    // Opening with in and out together keeps the content; out alone would empty the file. The new
    // header covers the old one and the entry behind it stays. The stream closes when damage()
    // returns, before the tests make their calls.
    std::fstream file(bucket, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }

  using Call = std::function<VosselCall(VosselEventCallback)>;
};

// Resolving by hand and unresolving, for every merge kind, name the current
// state they could not read, before any merge is looked for.
TEST_F(DamagedRecord, ResolvesAndUnresolvesNameAnUnreadableCurrentState) {
  ASSERT_NO_FATAL_FAILURE(damage(vossel::repository::kCurrentAnchorRecord));
  const VosselGlobals g = local_globals(copy);
  const revision::VosselRevisionPickPathsArgs paths{{(copy / "b.txt").string()}};
  const std::vector<Call> calls = {
      [&](auto cb) { return revision::cherry_pick_unresolve(g, paths, cb); },
      [&](auto cb) { return revision::revert_unresolve(g, paths, cb); },
      [&](auto cb) { return revision::cherry_pick_resolve(g, paths, cb); },
      [&](auto cb) { return revision::revert_resolve(g, paths, cb); },
      [&](auto cb) { return branch::merge_resolve(g, {paths.paths}, cb); },
  };
  for (const Call& unresolve : calls) {
    const Ran refused = run(unresolve);
    EXPECT_EQ(refused.status, -1) << refused.message();
    const auto frames = frame_texts(refused);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "deserializing current and staged state"), frames.end())
        << refused.message();
  }
}

// A staged anchor that cannot be read counts as none when a cherry-pick or a
// revert is aborted: the current state stands in, which has no merge.
TEST_F(DamagedRecord, PickAbortsOverAnUnreadableStagedAnchorFindNoMerge) {
  ASSERT_NO_FATAL_FAILURE(damage(state::kStagedAnchorRecord));
  const VosselGlobals g = local_globals(copy);
  const std::vector<Call> aborts = {
      [&](auto cb) { return revision::cherry_pick_abort(g, {}, cb); },
      [&](auto cb) { return revision::revert_abort(g, {}, cb); },
  };
  for (const Call& abort_pick : aborts) {
    const Ran refused = run(abort_pick);
    EXPECT_EQ(refused.status, -1);
    // The whole message is compared: a read error, or a context in front of it, would mean that
    // the damaged record was reported instead of being passed over.
    EXPECT_EQ(refused.message(), "No merge is in progress");
  }
}

}  // namespace
}  // namespace vossel::client::test
