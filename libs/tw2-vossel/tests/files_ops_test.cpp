/*
 * Checks reading committed file content and resetting files, against a real repository built by
 * the inherited fixture. Writing and reading go through the engine after commit_a has made a
 * revision, while most reset tests replace the engine's reset call with one that reports chosen
 * paths and a chosen status. The fixture's list of recorded calls and its count of HEAD
 * resolutions show which engine calls were made and in which order, including the storage flush
 * that follows a reset.
 */
#include "tw2/vossel/files_ops.hpp"

#include <gtest/gtest.h>

#include "resolve_fixture.hpp"
#include "tw2/vossel/commit_stats.hpp"

namespace tw2::vossel::resolve_test {
namespace {

using files_engine::FileEngineCalls;
using files_engine::ResetPathEvent;
using files_engine::VosselFileResetArgs;

class FileOps : public ConflictRepository {
 protected:
  fs::path output = fs::path(dir.path()) / "out.bin";

  // Commits a.txt with `text` and gives the new revision.
  std::string commit_a(const std::string& text) {
    ::vossel::testing::write_file(work / "a.txt", text);
    // The commit takes only what has been staged, so this has to come first.
    run_ok("stage", [&](vc::VosselEventCallback cb) {
      return vc::file::stage(local_globals(), vc::file::VosselFileStageArgs{{work.string()}, 1, 0}, cb);
    });
    const auto events = run_ok("commit", [&](vc::VosselEventCallback cb) {
      return vc::revision::commit(local_globals(), vc::revision::VosselRevisionCommitArgs{.message = "c"}, cb);
    });
    // Drops the records of the stage and the commit, so that a test sees only the calls it makes
    // afterwards.
    records->clear();
    auto revision = commit_revision_from_events(events, std::nullopt);
    EXPECT_TRUE(revision);
    return revision.value_or("");
  }
};

TEST_F(FileOps, WriteCopiesTheCommittedContentWithoutTouchingTheWorkingCopy) {
  const std::string first = commit_a("first\n");
  ::vossel::testing::write_file(work / "a.txt", "edited\n");
  // A relative and an absolute path must give the same content. The output is removed before each
  // turn, so the second cannot pass on the file left by the first.
  for (const std::string& path : {std::string("a.txt"), (work / "a.txt").string()}) {
    fs::remove(output);
    const auto written = backend_file_write(queries, work, "tester", first, path, output.string(), scope);
    ASSERT_TRUE(written) << path << ": " << written.error().display();
    EXPECT_EQ(::vossel::testing::read_file(output), "first\n") << path;
  }
  EXPECT_EQ(read("a.txt"), "edited\n");
  EXPECT_EQ(head_resolutions, 0);
  EXPECT_EQ(records->all(), (std::vector<std::string>{"file-write", "file-write"})) << "no flush follows";
}

// Only the exact text "HEAD" is looked up. Lower case, a trailing blank and an empty text leave
// the count at 1; whether the engine accepts them is not checked, so their results are discarded.
TEST_F(FileOps, HeadIsResolvedFirstAndOnlyWhenWrittenExactly) {
  const std::string first = commit_a("first\n");
  head_revision = first;
  ASSERT_TRUE(backend_file_write(queries, work, "tester", "HEAD", "a.txt", output.string(), scope));
  EXPECT_EQ(::vossel::testing::read_file(output), "first\n");
  EXPECT_EQ(head_resolutions, 1);
  for (const char* other : {"head", "HEAD ", ""}) {
    (void)backend_file_write(queries, work, "tester", other, "a.txt", output.string(), scope);
  }
  EXPECT_EQ(head_resolutions, 1) << "other texts go to the engine unchanged";
  // One write for HEAD and three for the other texts; resolving HEAD adds no record.
  EXPECT_EQ(records->all().size(), 4u);
}

// Nothing has been committed and no head revision is set, so resolving fails. The empty record
// list shows that the engine was not asked to write at all.
TEST_F(FileOps, AFailedHeadResolutionWritesNothing) {
  const auto written = backend_file_write(queries, work, "tester", "HEAD", "a.txt", output.string(), scope);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "cannot resolve HEAD: repository has no revisions");
  EXPECT_TRUE(records->all().empty());
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(FileOps, ReadCommittedContentGivesTheBytes) {
  // The explicit length of 8 keeps the NUL and what follows; without it the string would end after
  // "bin" and the test could not notice content cut at a NUL.
  const std::string first = commit_a(std::string("bin\0ary\n", 8));
  ::vossel::testing::write_file(work / "a.txt", "edited\n");
  const auto bytes = read_committed_file_content(queries, work, "tester", first, "a.txt", scope);
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, std::string("bin\0ary\n", 8));
  const auto missing = read_committed_file_content(queries, work, "tester", first, "nothing.txt", scope);
  EXPECT_FALSE(missing);
}

// A reset call that reports `reported` paths, then ends with `status`.
FileEngineCalls reporting_reset(std::vector<std::string> reported, std::int32_t status,
                                std::shared_ptr<std::vector<VosselFileResetArgs>> seen) {
  // Starts from the real client calls and replaces only reset. The lambda copies its captures
  // because it is called after this function has returned, and the shared list lets the test read
  // the arguments afterwards.
  FileEngineCalls calls = files_engine::client_file_calls();
  calls.reset = [reported, status, seen](vc::VosselGlobals, VosselFileResetArgs args, vc::VosselEventCallback cb) {
    seen->push_back(args);
    for (const auto& path : reported) cb(vc::VosselEvent{files_engine::kResetPathEventKind, ResetPathEvent{path}});
    return files_engine::resolved_call(status, "Failed resetting an existing path: x: disk full", cb);
  };
  return calls;
}

// Reported paths come back in order and with repeats, so "x", "y", "x" stays three entries. Of the
// requested paths, the relative one is joined to the work folder and the absolute one is passed on
// as it is.
TEST_F(FileOps, ResetReportsThePathsTheEngineTouchedInOrder) {
  auto seen = std::make_shared<std::vector<VosselFileResetArgs>>();
  const auto reset = backend_file_reset(work, "tester", {"a/b.txt", "/abs/c.txt"}, "",
                                        scope, reporting_reset({"x", "y", "x"}, 0, seen));
  ASSERT_TRUE(reset) << reset.error().display();
  EXPECT_EQ(*reset, (std::vector<std::string>{"x", "y", "x"}));
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(seen->front().paths, (std::vector<std::string>{(work / "a/b.txt").string(), "/abs/c.txt"}));
  EXPECT_EQ(seen->front().revision, "");
  EXPECT_EQ(seen->front().purge, 0);
  EXPECT_EQ(records->all(), (std::vector<std::string>{"file-reset", "storage-open", "storage-flush", "storage-close"}));

  // A reset that touches nothing is a success with an empty list, not an error.
  const auto nothing = backend_file_reset(work, "tester", {"a.txt"}, "abc", scope, reporting_reset({}, 0, seen));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(seen->back().revision, "abc");
}

// The engine reports "x" before it ends with status 5, yet the caller gets only the error. Storage
// is still opened, flushed and closed, as after a success.
TEST_F(FileOps, AFailedResetCarriesNoPathsAndIsFlushedFirst) {
  auto seen = std::make_shared<std::vector<VosselFileResetArgs>>();
  const auto reset = backend_file_reset(work, "tester", {"a.txt"}, "", scope, reporting_reset({"x"}, 5, seen));
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().display().find("disk full"), std::string::npos);
  EXPECT_EQ(records->all(), (std::vector<std::string>{"file-reset", "storage-open", "storage-flush", "storage-close"}));
}

TEST_F(FileOps, TheClientInterfaceOfThisBuildHasNoReset) {
  // Passes no replacement calls, so the default ones answer: the failure has exit code 9 and names
  // the unsupported call.
  const auto reset = backend_file_reset(work, "tester", {"a.txt"}, "", scope);
  ASSERT_FALSE(reset);
  const auto* failed = reset.error().get_if<vcs::vcs_errors::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->exit_code, 9);
  EXPECT_NE(failed->stderr_text.find("Operation not supported: vossel::file::reset"), std::string::npos);
}

}  // namespace
}  // namespace tw2::vossel::resolve_test
