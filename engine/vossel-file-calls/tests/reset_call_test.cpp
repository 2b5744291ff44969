// `vossel::file::reset` on real repositories: committed trees whose file
// contents live in the repository's own store, working copies changed on
// disk, and the result compared with the committed tree byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "stage_tree_fixture.hpp"
#include "vossel/file_calls/reset_call.hpp"
#include "vossel/file_calls/unstage_call.hpp"
#include "vossel/reset/reset_context.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/anchor_branch.hpp"

namespace vossel::file::test {
namespace {

using ResetTree = std::map<std::string, std::string>;  // path -> content; "dir/" for a folder

struct ResetOutcome {
  std::int32_t code = 0;
  std::string trace;    // every frame's message, one per line
  std::string message;  // the error's own text
};

std::string read_reset_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ResetCallTest : public StageTreeFixture {
 protected:
  // `tree` as an unstored state of the repository `partition`, whose file
  // contents are stored under that partition.
  static asio::awaitable<state::SharedState> build_tree(repository::SharedRepository repo,
                                                        const state::RepositoryId& partition, const ResetTree& tree) {
    auto access = state::local_store_access(repo->record->stores.immutable, partition);
    state::StateHeader header;
    header.revision_number = 1;
    auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
    std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
    for (const auto& [key, content] : tree) {
      const auto [folder, path, parent, name] = split_tree_key(key);
      state::Node record;
      record.name_hash = state::hash_node_name(name);
      if (!folder) {
        record.flags = state::node_flags::File;
        record.size = content.size();
        if (!content.empty()) {
          auto written = co_await store_file_content(repo, partition, content);
          if (!written) co_return nullptr;
          std::copy(written->hash.begin(), written->hash.end(), record.address.begin());
          std::copy(written->tail.begin(), written->tail.end(), record.address.begin() + 32);
        }
      }
      auto id = co_await state::attach_child_node(*st, *access, ids.at(parent), record, name);
      if (!id) co_return nullptr;
      ids[path] = *id;
    }
    co_return st;
  }

  // Records `tree` as a revision whose contents are stored, makes it the
  // current one and writes it to the working tree.
  state::Hash32 commit_tree(const ResetTree& tree) {
    state::Hash32 address{};
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto st = co_await build_tree(repo, repo->ids.repository, tree);
      if (!st) co_return false;
      auto stored = co_await state::store_state(*st, *repo->access);
      if (!stored) co_return false;
      address = *stored;
      auto anchored = co_await repository::store_current_anchor(*repo, *stored);
      co_return anchored.has_value();
    });
    EXPECT_TRUE(ok);
    write_tree(tree);
    return address;
  }

  // An empty repository instance in place of the one the last case left.
  bool start_afresh() {
    fs::remove_all(work);
    fs::create_directories(work);
    return call.run(repository::create_repository_instance(work, kIds)).has_value();
  }

  void write_tree(const ResetTree& tree) {
    for (const auto& [key, content] : tree) {
      if (key.ends_with('/')) {
        fs::create_directories(work / key);
      } else {
        scan::test::put(work / key, content, false);
        scan::test::age(work / key);
      }
    }
  }

  // Everything below the working tree but the engine folder.
  ResetTree disk() { return read_working_tree(work); }

  ResetOutcome reset(const std::vector<std::string>& relative, bool purge = false,
                     std::optional<std::string> revision = std::nullopt,
                     std::chrono::steady_clock::duration period = std::chrono::hours(1)) {
    VosselFileResetArgs args;
    for (const auto& p : relative) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    args.purge = purge;
    args.revision = std::move(revision);
    VosselCallError record = call.run(reset_with_period(work, std::move(args), period));
    ResetOutcome out{record.code, {}, record.message.ptr ? std::string(record.message.ptr, record.message.len) : ""};
    for (std::uint64_t i = 0; i < record.locations.len; ++i) {
      const auto& l = record.locations.ptr[i];
      if (l.message) out.trace += std::string(l.message, l.message_len) + "\n";
    }
    error_set::free_error_record(record);
    return out;
  }
};

const ResetTree kResetBase = {
    {"a.txt", "alpha\n"},       {"b.txt", "bravo"},           {"dir/", ""},
    {"dir/c.txt", "charlie"},   {"dir/sub/", ""},             {"dir/sub/d.bin", std::string("\0\1\2\3", 4)},
    {"empty/", ""},             {"dir/e.txt", ""},
};

// Damage done to the working copy before a reset.
void damage_working_copy(const fs::path& work) {
  scan::test::put(work / "a.txt", "changed locally", false);  // modified
  fs::remove(work / "b.txt");                                 // deleted
  fs::remove_all(work / "dir/sub");                           // deleted folder
  fs::remove(work / "dir/c.txt");
  fs::create_directories(work / "dir/c.txt");  // a folder where a file belongs
  scan::test::put(work / "dir/c.txt/inner", "x", false);
  fs::remove_all(work / "empty");
  scan::test::put(work / "empty", "a file where a folder belongs", false);
  scan::test::put(work / "dir/e.txt", "no longer empty", false);
}

TEST_F(ResetCallTest, WholeTreeAndListedPathsComeBackByteForByte) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool purge;
    ResetTree untracked;  // written after the damage
    ResetTree expected_extra;  // what stays besides the committed tree
  };
  const std::vector<Case> cases = {
      {"root", {""}, false, {{"new.txt", "mine"}}, {{"new.txt", "mine"}}},
      {"root with purge",
       {""},
       true,
       {{"new.txt", "mine"},
        {"junk/", ""},
        {"junk/x", "x"},
        {"nested/", ""},
        {"nested/.vossel/", ""},
        {"nested/keep.txt", "k"},
        {"deep/", ""},
        {"deep/junk.txt", "j"},
        {"deep/inner/", ""},
        {"deep/inner/.vossel/", ""},
        {"deep/inner/keep.txt", "k"},
        {"VOSSEL~1", "alias"},
        {".Vossel. ", "dots"},
        {".vosselx", "ordinary"},
        {"a.txt.k3j.~vosseltemp", "temp of a kept file"},
        {"gone.txt.~vosseltemp", "temp of nothing"},
        {"odd.", "a name the engine never writes"},
        {"trailing ", "nor this one"}},
       {{"nested/", ""}, {"nested/.vossel/", ""}, {"nested/keep.txt", "k"}, {"deep/", ""}, {"deep/inner/", ""},
        {"deep/inner/.vossel/", ""}, {"deep/inner/keep.txt", "k"}, {"VOSSEL~1", "alias"},
        {".Vossel. ", "dots"}, {"a.txt.k3j.~vosseltemp", "temp of a kept file"},
        {"odd.", "a name the engine never writes"}, {"trailing ", "nor this one"}}},
      {"listed paths", {"a.txt", "b.txt", "dir", "empty"}, false, {{"dir/new.txt", "n"}}, {{"dir/new.txt", "n"}}},
      {"listed paths with purge", {"dir", "a.txt", "b.txt", "empty"}, true, {{"dir/new.txt", "n"}, {"other.txt", "o"}}, {{"other.txt", "o"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_tree(kResetBase);
    damage_working_copy(work);
    write_tree(c.untracked);
    const auto outcome = reset(c.paths, c.purge);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    ResetTree expected = kResetBase;
    expected.insert(c.expected_extra.begin(), c.expected_extra.end());
    EXPECT_EQ(disk(), expected);
  }
}

TEST_F(ResetCallTest, OnlyTheNamedPathsChange) {
  commit_tree(kResetBase);
  damage_working_copy(work);
  const ResetTree damaged = disk();
  ASSERT_EQ(reset({"a.txt"}).code, 0);
  ResetTree expected = damaged;
  expected["a.txt"] = "alpha\n";
  EXPECT_EQ(disk(), expected);
}

TEST_F(ResetCallTest, PathsTheTargetDoesNotHold) {
  commit_tree(kResetBase);
  scan::test::put(work / "untracked.txt", "u", false);
  ASSERT_EQ(reset({"untracked.txt"}).code, 0);
  EXPECT_TRUE(fs::exists(work / "untracked.txt"));  // only a purge removes it
  ASSERT_EQ(reset({"untracked.txt"}, true).code, 0);
  EXPECT_FALSE(fs::exists(work / "untracked.txt"));
  ASSERT_EQ(reset({"never-there"}, true).code, 0);
}

TEST_F(ResetCallTest, ResetsToAnOlderRevision) {
  const auto first = commit_tree({{"a.txt", "first"}, {"old.txt", "old"}});
  commit_tree({{"a.txt", "second"}, {"new.txt", "new"}});
  fs::remove(work / "old.txt");
  ASSERT_EQ(reset({""}, false, state::hex_lower(first)).code, 0);
  EXPECT_EQ(read_reset_file(work / "a.txt"), "first");
  EXPECT_EQ(read_reset_file(work / "old.txt"), "old");
}

// A revision named without a branch is looked up on the working copy's
// branch, not on the default one.
TEST_F(ResetCallTest, RevisionsWithoutABranchAreThoseOfTheWorkingCopysBranch) {
  const auto first = commit_tree({{"a.txt", "first"}});
  commit_tree({{"a.txt", "second"}});
  const repository::BranchId feature{0xfe, 0x01};
  ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    const auto key = branch::derive_branch_record_key(branch::kBranchHeadRecord, repo->id(), feature);
    auto head = co_await repo->record->stores.mutable_store->store(repo->id(), key.hash, first,
                                                                   static_cast<std::uint32_t>(key.kind));
    auto on_feature = co_await repository::store_current_anchor_branch(*repo, feature);
    co_return head.has_value() && on_feature.has_value();
  }));
  for (const char* revision : {"LATEST", "@HEAD"}) {
    SCOPED_TRACE(revision);
    scan::test::put(work / "a.txt", "second", false);
    const ResetOutcome out = reset({"a.txt"}, false, std::string(revision));
    ASSERT_EQ(out.code, 0) << out.trace;
    EXPECT_EQ(read_reset_file(work / "a.txt"), "first");
  }
}

TEST_F(ResetCallTest, RefusalsLeaveTheDiskAlone) {
  commit_tree(kResetBase);
  scan::test::put(work / "a.txt", "changed locally", false);

  const auto unknown = reset({""}, false, "no-such-revision");
  EXPECT_NE(unknown.code, 0);
  EXPECT_NE(unknown.trace.find("target revision not found"), std::string::npos) << unknown.trace;

  ASSERT_EQ(stage_paths({"a.txt"}).code, 0);
  const auto staged = reset({"a.txt"});
  EXPECT_NE(staged.code, 0);
  EXPECT_NE(staged.trace.find("Failed to reset staged node"), std::string::npos) << staged.trace;
  EXPECT_NE(staged.trace.find("Failed resetting an existing path: a.txt"), std::string::npos) << staged.trace;
  EXPECT_EQ(read_reset_file(work / "a.txt"), "changed locally");
  EXPECT_EQ(read_reset_file(work / "b.txt"), "bravo");
}

// A handle opened for reading could rewrite the files but never record the
// result: the reset refuses it before it touches anything.
TEST_F(ResetCallTest, AReadingHandleIsRefusedAndTheDiskLeftAlone) {
  commit_tree(kResetBase);
  scan::test::put(work / "a.txt", "changed locally", false);
  const auto refused = call.run([&]() -> asio::awaitable<std::string> {
    auto opened = co_await repository::open_repository_for_reading(work);
    EXPECT_TRUE(opened);
    if (!opened) co_return std::string();
    reset::VosselFileResetArgs args;
    args.paths = {(work / "a.txt").string()};
    auto result = co_await reset::reset_paths_to_revision(*opened, std::move(args), reset::ResetRunOptions{});
    co_return result ? std::string() : result.error().display();
  }());
  EXPECT_EQ(refused, "reset requires write access");
  EXPECT_EQ(read_reset_file(work / "a.txt"), "changed locally");
}

TEST_F(ResetCallTest, APathOutsideTheWorkingTreeIsReportedAndSkipped) {
  commit_tree(kResetBase);
  scan::test::put(work / "a.txt", "changed locally", false);
  call.events();  // drop what the setup sent
  const auto outcome = reset({"/tmp/elsewhere/x", "a.txt"});
  ASSERT_EQ(outcome.code, 0) << outcome.trace;
  EXPECT_EQ(read_reset_file(work / "a.txt"), "alpha\n");
  std::vector<std::string> ignored;
  for (const auto& e : call.events()) {
    if (e.kind != static_cast<std::uint32_t>(storage::EngineEventKind::InvalidPathIgnored)) continue;
    const auto* p = e.payload_as<storage::InvalidPathIgnoredEvent>();
    ASSERT_NE(p, nullptr);
    ignored.emplace_back(p->path.view());
  }
  EXPECT_EQ(ignored, std::vector<std::string>{"/tmp/elsewhere/x"});
}

// The working copy's spelling wins over the requested one: a reset never
// leaves a second entry that differs from the first only in letter case.
TEST_F(ResetCallTest, APathInAnotherLetterCaseIsResetUnderTheOnDiskName) {
  struct Case {
    std::string name;
    std::string requested;
    bool purge;
    ResetTree before;  // written over the committed tree
  };
  const std::vector<Case> cases = {
      {"file", "A.TXT", false, {{"a.txt", "changed locally"}}},
      {"file in a folder", "DIR/C.txt", false, {{"dir/c.txt", "changed locally"}}},
      {"untracked file with purge", "new.txt", true, {{"New.txt", "mine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_tree(kResetBase);
    write_tree(c.before);
    const auto outcome = reset({c.requested}, c.purge);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(disk(), kResetBase);
  }
}

// A file whose content is unchanged but whose name the working copy spelled
// otherwise gets the revision's spelling back, whichever spelling is named.
TEST_F(ResetCallTest, AnUnchangedFileSpelledOtherwiseGetsItsStoredNameBack) {
  const ResetTree base = {{"Readme.md", "hello\n"}, {"dir/", ""}, {"dir/Notes.txt", "notes"}};
  struct Case {
    std::string requested;
    std::string stored;
    std::string on_disk;
  };
  const std::vector<Case> cases = {{"Readme.md", "Readme.md", "readme.md"},
                                   {"README.MD", "Readme.md", "readme.md"},
                                   {"dir/Notes.txt", "dir/Notes.txt", "dir/notes.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    ASSERT_TRUE(start_afresh());
    commit_tree(base);
    fs::rename(work / c.stored, work / c.on_disk);
    call.events();  // drop what the setup sent
    const auto outcome = reset({c.requested});
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(disk(), base);
    std::vector<std::pair<std::string, std::string>> renamed;
    for (const auto& e : call.events()) {
      if (e.kind != reset::kResetPathEvent) continue;
      const auto* p = e.payload_as<reset::ResetPathEvent>();
      EXPECT_EQ(p->state, 3) << p->path.view();
      renamed.emplace_back(std::string(p->path.view()), std::string(p->previous.view()));
    }
    EXPECT_EQ(renamed, (std::vector<std::pair<std::string, std::string>>{{c.stored, c.on_disk}}));
  }
}

// A file whose content is unchanged but whose execute bit was changed gets
// the revision's mode back; it would show as modified otherwise.
TEST_F(ResetCallTest, AnUnchangedFileWithAnotherExecuteBitGetsItsModeBack) {
  const ResetTree base = {{"run.sh", "echo hi\n"}, {"dir/", ""}, {"dir/tool", "t"}};
  for (const std::string path : {"run.sh", "dir/tool"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(start_afresh());
    commit_tree(base);
    fs::permissions(work / path, fs::perms::owner_exec, fs::perm_options::add);
    call.events();  // drop what the setup sent
    const auto outcome = reset({path});
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(disk(), base);
    EXPECT_EQ(fs::status(work / path).permissions() & fs::perms::owner_exec, fs::perms::none);
    std::vector<std::string> restored;
    for (const auto& e : call.events()) {
      if (e.kind != reset::kResetPathEvent) continue;
      const auto* p = e.payload_as<reset::ResetPathEvent>();
      if (p->state == 0) restored.emplace_back(p->path.view());
    }
    EXPECT_EQ(restored, std::vector<std::string>{path});
  }
}

TEST_F(ResetCallTest, ReportsStartProgressAndCounts) {
  commit_tree(kResetBase);
  damage_working_copy(work);
  call.events();  // drop what the setup sent
  ASSERT_EQ(reset({"", "a.txt"}).code, 0);
  std::optional<std::uint64_t> started;
  std::vector<reset::ResetCounts> progress;
  std::optional<reset::ResetCounts> finished;
  std::set<std::string> restored;
  for (const auto& e : call.events()) {
    if (e.kind == reset::kResetStartedEvent) started = *e.payload_as<std::uint64_t>();
    if (e.kind == reset::kResetProgressEvent) progress.push_back(*e.payload_as<reset::ResetCounts>());
    if (e.kind == reset::kResetFinishedEvent) finished = *e.payload_as<reset::ResetCounts>();
    if (e.kind == reset::kResetPathEvent) {
      const auto* p = e.payload_as<reset::ResetPathEvent>();
      if (p->state == 0) restored.insert(std::string(p->path.view()));
    }
  }
  EXPECT_EQ(started, 2u);
  // The first tick is immediate; with an hour's period there is no second.
  EXPECT_EQ(progress.size(), 1u);
  ASSERT_TRUE(finished);
  // dir, dir/sub, empty: the root is walked, not reset as a node
  EXPECT_EQ(finished->directories_reset, 3u);
  EXPECT_EQ(finished->directories_deleted, 1u);  // the folder at dir/c.txt
  EXPECT_EQ(finished->files_deleted, 1u);        // the file at empty
  EXPECT_TRUE(restored.contains("a.txt"));
  EXPECT_TRUE(restored.contains("dir/sub/d.bin"));
  EXPECT_FALSE(restored.contains("dir/c.txt/inner"));
}

// A run with nothing to reset still reports its start and end.
TEST_F(ResetCallTest, NoPathsReportsZeroCountsAndSucceeds) {
  commit_tree(kResetBase);
  scan::test::put(work / "a.txt", "changed locally", false);
  call.events();  // drop what the setup sent
  ASSERT_EQ(reset({}).code, 0);
  std::optional<std::uint64_t> started;
  std::optional<reset::ResetCounts> finished;
  for (const auto& e : call.events()) {
    if (e.kind == reset::kResetStartedEvent) started = *e.payload_as<std::uint64_t>();
    if (e.kind == reset::kResetFinishedEvent) finished = *e.payload_as<reset::ResetCounts>();
  }
  EXPECT_EQ(started, 0u);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->directories_reset + finished->directories_deleted + finished->files_reset +
                finished->files_deleted,
            0u);
  EXPECT_EQ(read_reset_file(work / "a.txt"), "changed locally");
}

// Only a lookup that found nothing becomes "revision not found"; a refused
// sign-in keeps its kind, and an empty specifier is no lookup at all.
TEST_F(ResetCallTest, TheRevisionLookupsFailuresKeepTheirKind) {
  commit_tree(kResetBase);
  struct Case {
    std::string name;
    std::string revision;
    std::optional<error_set::KindId> lookup_failure;  // none: the lookup gives the current revision
    std::optional<error_set::KindId> kind;            // none: success
    std::string context;
  };
  const std::vector<Case> cases = {
      {"not authenticated", "7", error_set::KindId::NotAuthenticated, error_set::KindId::NotAuthenticated,
       "resolving the target revision"},
      {"not authorized", "7", error_set::KindId::NotAuthorized, error_set::KindId::NotAuthorized,
       "resolving the target revision"},
      {"missing", "7", error_set::KindId::NodeNotFound, error_set::KindId::RevisionNotFound,
       "target revision not found"},
      {"empty", "", error_set::KindId::NotAuthenticated, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan::test::put(work / "a.txt", "changed locally", false);
    const auto failure = with_repository<std::optional<error_set::FileResetError>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<error_set::FileResetError>> {
          reset::VosselFileResetArgs args;
          args.paths = {(work / "a.txt").string()};
          args.revision = c.revision;
          reset::ResetRunOptions options;
          options.resolve_revision = [&c](std::string) -> asio::awaitable<state::StateResult<state::Hash32>> {
            switch (*c.lookup_failure) {
              case error_set::KindId::NotAuthenticated:
                co_return std::unexpected(state::StateErrorSet::make(error_set::NotAuthenticated{}));
              case error_set::KindId::NotAuthorized:
                co_return std::unexpected(state::StateErrorSet::make(error_set::NotAuthorized{}));
              default:
                co_return std::unexpected(state::StateErrorSet::make(error_set::NodeNotFound{}));
            }
          };
          auto result = co_await reset::reset_paths_to_revision(repo, std::move(args), std::move(options));
          if (result) co_return std::nullopt;
          co_return std::move(result).error();
        });
    if (!c.kind) {
      EXPECT_FALSE(failure) << failure->display();
      EXPECT_EQ(read_reset_file(work / "a.txt"), "alpha\n");
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), *c.kind);
    EXPECT_TRUE(vossel::testing::has_context(*failure, c.context)) << failure->debug();
    EXPECT_EQ(read_reset_file(work / "a.txt"), "changed locally");
  }
}

}  // namespace
}  // namespace vossel::file::test

#include "vossel/state/link_list.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/state/modified_time_records.hpp"
#include "vossel/state/dirty_links.hpp"
#include "vossel/state/node_marks.hpp"

namespace vossel::file::test {
namespace {

class ResetRecordsTest : public ResetCallTest {
 protected:
  // The recorded modified time of `path` in the repository's store.
  std::optional<std::uint64_t> recorded(const std::string& path) {
    return with_repository<std::optional<std::uint64_t>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint64_t>> {
          co_return co_await state::read_modified_time_record(*repo->record->stores.mutable_store,
                                                              repo->ids.repository,
                                                              path::vossel_path_value_from_str(path));
        });
  }
  std::uint64_t disk_time(const std::string& path) {
    const auto unix = std::chrono::file_clock::to_sys(fs::last_write_time(work / path)).time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(unix).count());
  }
};

// Only a reset back to the current revision records the times of the files
// it wrote: their records speak for the revision the working copy holds.
TEST_F(ResetRecordsTest, TimesOfRewrittenFilesAreRecordedOnlyForTheCurrentRevision) {
  struct Case {
    std::string name;
    bool older;
    bool recorded;
  };
  for (const Case& c : {Case{"current", false, true}, Case{"older", true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    const auto first = commit_tree({{"a.txt", "first"}});
    if (c.older) commit_tree({{"a.txt", "second"}});
    scan::test::put(work / "a.txt", "changed locally", false);
    ASSERT_EQ(reset({""}, false, c.older ? std::optional<std::string>(state::hex_lower(first)) : std::nullopt).code, 0);
    EXPECT_EQ(read_reset_file(work / "a.txt"), "first");
    const auto time = recorded("a.txt");
    if (c.recorded) {
      ASSERT_TRUE(time);
      EXPECT_EQ(*time, disk_time("a.txt"));
    } else {
      EXPECT_FALSE(time);
    }
  }
}

class ResetMarksTest : public ResetCallTest {
 protected:
  // Marks `path` modified in the staged state (a copy of the current one
  // when nothing is staged), as a scan that found it changed does.
  void mark_modified(const std::string& path) {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor) co_return false;
      state::SharedState staged = anchor->staged;
      if (!staged) {
        auto copy = co_await state::open_state_header(*repo->access, anchor->current_id);
        if (!copy) co_return false;
        staged = std::move(*copy);
      }
      auto found = co_await state::find_node_by_path(*staged, *repo->access, path, state::LinkOpener{});
      if (!found) co_return false;
      state::MarkRequest mark;
      mark.node = found->node;
      mark.dirty = state::MarkPart{state::node_flags::DirtyModify, true};
      if (!co_await state::mark_node_and_ancestors(*staged, *repo->access, mark)) co_return false;
      auto stored = co_await state::store_state(*staged, *repo->access);
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
  }
};

// Resetting one path keeps what else is staged or dirty: the staged state
// is stored again rather than its anchor cleared.
TEST_F(ResetMarksTest, WhatStaysStagedOrDirtyKeepsTheStagedState) {
  commit_tree(kResetBase);
  scan::test::put(work / "a.txt", "staged change", false);
  ASSERT_EQ(stage_paths({"a.txt"}).code, 0);
  for (const char* path : {"b.txt", "dir/c.txt"}) {
    scan::test::put(work / path, "mine", false);
    mark_modified(path);
  }
  ASSERT_EQ(reset({"b.txt"}).code, 0);
  EXPECT_EQ(read_reset_file(work / "b.txt"), "bravo");
  EXPECT_EQ(staged_flags("b.txt"), 0);
  ASSERT_TRUE(staged_flags("a.txt"));
  EXPECT_NE(*staged_flags("a.txt") & state::node_flags::Staged, 0);
  EXPECT_EQ(staged_flags("dir/c.txt"), state::node_flags::DirtyModify);
}

// A local change below a reset folder that the view filter keeps out stays
// on disk, and stays recorded: the folders above it keep their mark, so the
// staged state is stored rather than its anchor cleared.
TEST_F(ResetMarksTest, AChangeTheViewKeepsOutStaysRecorded) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"its folder", {"top/dir", "b.txt"}},
      {"the folder above", {"top", "b.txt"}},
      {"the root", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_tree({{"top/", ""}, {"top/dir/", ""}, {"top/dir/a.txt", "a"}, {"top/dir/x.txt", "x"}, {"b.txt", "b"}});
    for (const char* path : {"top/dir/a.txt", "top/dir/x.txt", "b.txt"}) {
      scan::test::put(work / path, std::string("mine ") + path, false);
      mark_modified(path);
    }
    std::ofstream(work / ".vossel/view", std::ios::binary) << "top/dir/x.txt\n";
    const auto outcome = reset(c.paths);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(read_reset_file(work / "top/dir/a.txt"), "a");
    EXPECT_EQ(read_reset_file(work / "b.txt"), "b");
    EXPECT_EQ(read_reset_file(work / "top/dir/x.txt"), "mine top/dir/x.txt");
    ASSERT_TRUE(staged_anchor());
    EXPECT_EQ(staged_flags("top/dir/x.txt"), state::node_flags::DirtyModify);
    EXPECT_EQ(staged_flags("top/dir/a.txt"), 0);
    EXPECT_EQ(staged_flags("top/dir"), state::node_flags::Dirty);
    EXPECT_EQ(staged_flags("top"), state::node_flags::Dirty);
  }
}

// A path that was staged as new and unstaged again is a dirty add with a
// trace on the folders above it. Resetting it must take the trace along:
// a folder left marked dirty with nothing dirty below keeps a staged state
// alive that holds no change.
TEST_F(ResetMarksTest, ResettingADirtyAddTakesTheTraceAboveIt) {
  struct Case {
    std::string name;
    std::string path;
    bool purge;
    bool other_staged;          // keep.txt staged besides
    std::uint16_t dir_after;    // the marks "dir" keeps
    bool added_folder_stays;    // "dir/new" stays a dirty add
  };
  const std::vector<Case> cases = {
      {"the added folder", "dir/new", false, false, 0, false},
      {"the added folder, purged", "dir/new", true, false, 0, false},
      {"the added folder beside a staged change", "dir/new", true, true, 0, false},
      {"the added file, purged", "dir/new/f", true, true, state::node_flags::Dirty, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_tree({{"keep.txt", "keep"}, {"dir/", ""}, {"dir/one", "1"}});
    scan::test::put(work / "dir/new/f", "fresh", false);
    ASSERT_EQ(stage_paths({"dir/new"}).code, 0);
    VosselFileUnstageArgs unstaged;
    unstaged.paths.push_back((work / "dir/new").string());
    ASSERT_EQ(take_record(call.run(unstage(work, std::move(unstaged)))).code, 0);
    ASSERT_EQ(staged_flags("dir/new"), state::node_flags::DirtyAdd);
    if (c.other_staged) {
      scan::test::put(work / "keep.txt", "staged change", false);
      ASSERT_EQ(stage_paths({"keep.txt"}).code, 0);
    }

    const auto outcome = reset({c.path}, c.purge);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    if (!c.other_staged) {
      EXPECT_EQ(staged_anchor(), std::nullopt);
      continue;
    }
    EXPECT_EQ(staged_flags("dir"), c.dir_after);
    EXPECT_EQ(staged_flags("dir/new"),
              c.added_folder_stays ? std::optional<std::uint16_t>(state::node_flags::DirtyAdd) : std::nullopt);
    ASSERT_TRUE(staged_flags("keep.txt"));
    EXPECT_NE(*staged_flags("keep.txt") & state::node_flags::Staged, 0);
  }
}

// "lib" links a repository of its own; its revision's contents are stored.
class ResetLinkTest : public ResetCallTest {
 protected:
  const state::RepositoryId linked_id{0x4B, 0x49, 0x4E};
  const ResetTree linked_tree = {{"x", "linked x"}, {"d/", ""}, {"d/y", "linked y"}};
  state::Hash32 pin{};
  state::NodeId link_node = state::INVALID_NODE;

  // Commits `top` with "lib" linking the linked revision, and writes both.
  void commit_with_link(const ResetTree& top) {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto linked = co_await build_tree(repo, linked_id, linked_tree);
      if (!linked) co_return false;
      auto linked_access = state::local_store_access(repo->record->stores.immutable, linked_id);
      auto linked_stored = co_await state::store_state(*linked, *linked_access);
      if (!linked_stored) co_return false;
      pin = *linked_stored;
      auto root = co_await build_tree(repo, repo->ids.repository, top);
      if (!root) co_return false;
      state::Node link;
      link.flags = state::node_flags::Link;
      link.name_hash = state::hash_node_name("lib");
      std::copy(pin.begin(), pin.end(), link.address.begin());
      std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
      auto id = co_await state::attach_child_node(*root, *repo->access, state::ROOT_NODE, link, "lib");
      if (!id) co_return false;
      link_node = *id;
      state::StateLink record;
      record.link_id = linked_id;
      record.local_node = *id;
      if (!co_await state::add_state_link(*root, *repo->access, record)) co_return false;
      auto stored = co_await state::store_state(*root, *repo->access);
      co_return stored && co_await repository::store_current_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
    write_tree(top);
    fs::create_directories(work / "lib");
    for (const auto& [key, content] : linked_tree) {
      if (key.ends_with('/')) {
        fs::create_directories(work / "lib" / key);
      } else {
        scan::test::put(work / "lib" / key, content, false);
        scan::test::age(work / "lib" / key);
      }
    }
  }

  // Stages a different pin for "lib" (nothing staged inside), as staging a
  // moved link would.
  void stage_other_pin() {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      const ResetTree other_tree = {{"x", "another x"}, {"z", "z"}};
      auto other = co_await build_tree(repo, linked_id, other_tree);
      if (!other) co_return false;
      auto other_stored =
          co_await state::store_state(*other, *state::local_store_access(repo->record->stores.immutable, linked_id));
      if (!other_stored) co_return false;
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor) co_return false;
      auto staged = co_await state::open_state_header(*repo->access, anchor->current_id);
      if (!staged) co_return false;
      auto block = co_await state::get_state_node_block(**staged, *repo->access, state::block_index_of(link_node));
      if (!block) co_return false;
      {
        std::unique_lock guard((*block)->lock);
        state::Node n = (*block)->content.image.node(state::slot_of(link_node));
        n.flags = static_cast<std::uint16_t>(state::node_flags::Link | state::node_flags::StagedModify);
        std::copy(other_stored->begin(), other_stored->end(), n.address.begin());
        (*block)->content.image.set_node(state::slot_of(link_node), n);
      }
      state::mark_node_block_dirty(**staged, *block, state::block_index_of(link_node));
      (*staged)->mark_dirty();
      state::base_state_on_reference(**staged, anchor->current_id);
      auto stored = co_await state::store_state(**staged, *repo->access);
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
  }
};

// Resetting reaches into a link: the linked repository's files come back
// from the revision the link pins, and files beside the link stay theirs.
TEST_F(ResetLinkTest, LinkedFilesComeBackFromThePinnedRevision) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"modified file", {""}, [](const fs::path& w) { scan::test::put(w / "lib/x", "mine", false); }},
      {"deleted file", {""}, [](const fs::path& w) { fs::remove(w / "lib/x"); }},
      {"deleted folder", {""}, [](const fs::path& w) { fs::remove_all(w / "lib/d"); }},
      {"the link named", {"lib"}, [](const fs::path& w) { scan::test::put(w / "lib/d/y", "mine too", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_with_link({{"a.txt", "alpha"}});
    c.damage(work);
    const auto outcome = reset(c.paths);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(disk(), (ResetTree{{"a.txt", "alpha"},
                                 {"lib/", ""},
                                 {"lib/x", "linked x"},
                                 {"lib/d/", ""},
                                 {"lib/d/y", "linked y"}}));
  }
}

// A staged link pin that a reset's paths reach is unstaged first, so the
// reset leaves no staged link behind; other paths leave it staged.
TEST_F(ResetLinkTest, StagedLinksTheResetReachesAreUnstaged) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool unstaged;
  };
  const std::vector<Case> cases = {
      {"root", {""}, true},
      {"the link", {"lib"}, true},
      {"a sibling", {"a.txt"}, false},
      {"a name prefix", {"li"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_with_link({{"a.txt", "alpha"}});
    stage_other_pin();
    const auto before = staged_anchor();
    ASSERT_TRUE(before);
    const auto outcome = reset(c.paths);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    if (c.unstaged) {
      EXPECT_EQ(staged_anchor(), std::nullopt);
    } else {
      EXPECT_EQ(staged_anchor(), before);
    }
    EXPECT_EQ(read_reset_file(work / "lib/x"), "linked x");
  }
}

// A call kept out of links and layers leaves a link the target revision
// does not hold alone: its folder stays and no filter decides about it.
TEST_F(ResetLinkTest, ALinkTheTargetLacksIsLeftAloneWhenTheCallKeepsOutOfLinks) {
  for (const bool kept_out : {false, true}) {
    SCOPED_TRACE(kept_out ? "kept out of links" : "links reached");
    ASSERT_TRUE(start_afresh());
    const auto first = commit_tree({{"a.txt", "alpha"}});
    commit_with_link({{"a.txt", "alpha"}});
    std::ofstream(work / ".vossel/view", std::ios::binary) << "/lib\n";
    call.events();  // drop what the setup sent
    call.context->layer_records_off = kept_out;
    const auto outcome = reset({"lib"}, false, state::hex_lower(first));
    call.context->layer_records_off = false;
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(read_reset_file(work / "lib/d/y"), "linked y");
    bool decided = false;
    for (const auto& e : call.events())
      if (auto p = e.payload_as<storage::PathStateEvent>();
          p && e.kind == static_cast<std::uint32_t>(storage::EngineEventKind::PathState) && p->path.view() == "lib")
        decided = true;
    EXPECT_EQ(decided, !kept_out);
  }
}

// "lib" links repository A, whose "inner" links repository B: paths listed
// below a link are reset against the linked repositories' pinned states.
class ResetNestedLinkTest : public ResetCallTest {
 protected:
  const state::RepositoryId a_id{0x41, 0x41};
  const state::RepositoryId b_id{0x42, 0x42};
  const ResetTree a_tree = {{"x", "linked x"}, {"d/", ""}, {"d/y", "linked y"}};
  const ResetTree b_tree = {{"z", "inner z"}, {"e/", ""}, {"e/w", "inner w"}};
  state::Hash32 a_pin{};
  state::NodeId lib_node = state::INVALID_NODE;

  // What the committed working copy holds.
  ResetTree committed() const {
    ResetTree out = {{"a.txt", "alpha"}, {"lib/", ""}, {"lib/inner/", ""}};
    for (const auto& [key, content] : a_tree) out["lib/" + key] = content;
    for (const auto& [key, content] : b_tree) out["lib/inner/" + key] = content;
    return out;
  }

  // Attaches a link named `name` pinning `pin` of `linked` below the root,
  // with its link list entry.
  static asio::awaitable<state::NodeId> attach_link(state::State& st, const state::StoreAccess& access,
                                                    const std::string& name, const state::RepositoryId& linked,
                                                    const state::Hash32& pin) {
    state::Node link;
    link.flags = state::node_flags::Link;
    link.name_hash = state::hash_node_name(name);
    std::copy(pin.begin(), pin.end(), link.address.begin());
    std::copy(linked.begin(), linked.end(), link.address.begin() + 32);
    auto id = co_await state::attach_child_node(st, access, state::ROOT_NODE, link, name);
    if (!id) co_return state::INVALID_NODE;
    state::StateLink record;
    record.link_id = linked;
    record.local_node = *id;
    if (!co_await state::add_state_link(st, access, record)) co_return state::INVALID_NODE;
    co_return *id;
  }

  void commit_nested() {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      const auto& store = repo->record->stores.immutable;
      auto b = co_await build_tree(repo, b_id, b_tree);
      if (!b) co_return false;
      auto b_pin = co_await state::store_state(*b, *state::local_store_access(store, b_id));
      if (!b_pin) co_return false;
      auto a = co_await build_tree(repo, a_id, a_tree);
      if (!a) co_return false;
      auto a_access = state::local_store_access(store, a_id);
      if (co_await attach_link(*a, *a_access, "inner", b_id, *b_pin) == state::INVALID_NODE) co_return false;
      auto a_stored = co_await state::store_state(*a, *a_access);
      if (!a_stored) co_return false;
      a_pin = *a_stored;
      // Named first: g++ 12 destroys a braced temporary of a co_await twice.
      const ResetTree top = {{"a.txt", "alpha"}};
      auto root = co_await build_tree(repo, repo->ids.repository, top);
      if (!root) co_return false;
      lib_node = co_await attach_link(*root, *repo->access, "lib", a_id, a_pin);
      if (lib_node == state::INVALID_NODE) co_return false;
      auto stored = co_await state::store_state(*root, *repo->access);
      co_return stored && co_await repository::store_current_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
    write_tree(committed());
  }

  // Stages what a scan that found `dirty` (paths in A) modified leaves: A's
  // state with their dirty marks stored, and "lib" pinning it, marked dirty.
  void mark_dirty_in_a(const std::vector<std::string>& dirty) {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto a_access = state::local_store_access(repo->record->stores.immutable, a_id);
      auto a = co_await state::open_state_header(*a_access, a_pin);
      if (!a) co_return false;
      for (const auto& path : dirty) {
        auto found = co_await state::find_node_by_path(**a, *a_access, path, state::LinkOpener{});
        if (!found) co_return false;
        state::MarkRequest mark;
        mark.node = found->node;
        mark.dirty = state::MarkPart{state::node_flags::DirtyModify, true};
        if (!co_await state::mark_node_and_ancestors(**a, *a_access, mark)) co_return false;
      }
      state::base_state_on_reference(**a, a_pin);
      auto a_stored = co_await state::store_state(**a, *a_access);
      if (!a_stored) co_return false;
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor) co_return false;
      auto top = co_await state::open_state_header(*repo->access, anchor->current_id);
      if (!top) co_return false;
      state::PendingLink link;
      link.link_id = a_id;
      link.link_node = lib_node;
      if (!co_await state::update_link_pin(**top, *repo->access, link, *a_stored, state::node_flags::Dirty))
        co_return false;
      state::base_state_on_reference(**top, anchor->current_id);
      auto stored = co_await state::store_state(**top, *repo->access);
      co_return stored && co_await repository::store_staged_anchor(*repo, *stored);
    });
    ASSERT_TRUE(ok);
  }

  // The dirty bits of `path` below "lib" in the state the staged link pins;
  // none without a staged state.
  std::optional<std::uint16_t> dirty_in_a(const std::string& path) {
    return with_repository<std::optional<std::uint16_t>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint16_t>> {
          auto anchor = co_await repository::load_current_anchor_state(*repo);
          if (!anchor || !anchor->staged) co_return std::nullopt;
          const auto open = state::local_store_link_opener(repo->record->stores.immutable);
          auto found = co_await state::find_node_by_path(*anchor->staged, *repo->access, "lib/" + path, open);
          if (!found) co_return std::nullopt;
          auto linked = co_await open(found->repository, found->state);
          if (!linked) co_return std::nullopt;
          auto node = co_await state::read_state_node(*linked->state, *linked->access, found->node);
          if (!node) co_return std::nullopt;
          co_return static_cast<std::uint16_t>(node->flags & state::node_flags::DirtyBits);
        });
  }
};

// A listed path inside a linked repository, one or two links down, comes
// back from the revision its link pins, byte for byte; nothing else changes.
TEST_F(ResetNestedLinkTest, ListedPathsBelowLinksComeBackFromThePinnedRevisions) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"file in a link", "lib/x", [](const fs::path& w) { scan::test::put(w / "lib/x", "mine", false); }},
      {"folder in a link", "lib/d",
       [](const fs::path& w) {
         fs::remove_all(w / "lib/d");
         scan::test::put(w / "lib/d", "a file where a folder belongs", false);
       }},
      {"file two links down", "lib/inner/z", [](const fs::path& w) { fs::remove(w / "lib/inner/z"); }},
      {"folder two links down", "lib/inner/e",
       [](const fs::path& w) { scan::test::put(w / "lib/inner/e/w", "mine too", false); }},
      {"a link inside a link", "lib/inner", [](const fs::path& w) { fs::remove_all(w / "lib/inner"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_nested();
    // Damage beside the path stays: only the listed path is reset.
    scan::test::put(work / "a.txt", "beside", false);
    scan::test::put(work / "lib/other", "untracked", false);
    const ResetTree beside = disk();
    c.damage(work);
    const auto outcome = reset({c.path});
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(disk(), beside);
  }
}

// A path the linked repository does not hold is removed only with a purge,
// as in the repository itself; one that is nowhere is a success.
TEST_F(ResetNestedLinkTest, PathsTheLinkedRevisionDoesNotHold) {
  struct Case {
    std::string name;
    std::string path;
    bool purge;
    bool remains;
  };
  const std::vector<Case> cases = {
      {"untracked file kept", "lib/new.txt", false, true},
      {"untracked file purged", "lib/new.txt", true, false},
      {"untracked folder two links down purged", "lib/inner/new", true, false},
      {"nowhere", "lib/inner/never/there", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_nested();
    if (c.path == "lib/inner/new") {
      scan::test::put(work / "lib/inner/new/f", "n", false);
    } else if (c.path == "lib/new.txt") {
      scan::test::put(work / c.path, "n", false);
    }
    const auto outcome = reset({c.path}, c.purge);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(fs::exists(work / c.path), c.remains);
    ResetTree expected = committed();
    if (c.remains) expected[c.path] = "n";
    EXPECT_EQ(disk(), expected);
  }
}

// The linked repository's dirty marks go with the reset path: when nothing
// else is dirty there, the link pins its revision again and nothing stays
// staged; otherwise the link pins a state holding only the other marks.
TEST_F(ResetNestedLinkTest, DirtyMarksInTheLinkedRepositoryAreSettled) {
  struct Case {
    std::string name;
    std::vector<std::string> dirty;
  };
  for (const Case& c : {Case{"only the path", {"x"}}, Case{"another path too", {"x", "d/y"}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    commit_nested();
    for (const auto& path : c.dirty) scan::test::put(work / "lib" / path, "mine", false);
    mark_dirty_in_a(c.dirty);
    ASSERT_EQ(dirty_in_a("x"), state::node_flags::DirtyModify);
    const auto outcome = reset({"lib/x"});
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(read_reset_file(work / "lib/x"), "linked x");
    if (c.dirty.size() == 1) {
      EXPECT_EQ(staged_anchor(), std::nullopt);
    } else {
      EXPECT_EQ(dirty_in_a("x"), 0);
      EXPECT_EQ(dirty_in_a("d/y"), state::node_flags::DirtyModify);
      ASSERT_TRUE(staged_flags("lib"));
      EXPECT_EQ(*staged_flags("lib") & state::node_flags::Dirty, state::node_flags::Dirty);
      EXPECT_EQ(read_reset_file(work / "lib/d/y"), "mine");
    }
  }
}

// A path the working copy holds inside a link that the target revision
// does not hold is refused, and the disk keeps it.
TEST_F(ResetNestedLinkTest, APathInsideALinkTheTargetLacksIsRefused) {
  const auto first = commit_tree({{"a.txt", "first"}});
  commit_nested();
  const auto outcome = reset({"lib/x"}, false, state::hex_lower(first));
  EXPECT_NE(outcome.code, 0);
  EXPECT_NE(outcome.trace.find("Resetting lib/x inside a link, which the target revision does not hold"),
            std::string::npos)
      << outcome.trace;
  EXPECT_EQ(read_reset_file(work / "lib/x"), "linked x");
}

// The staged link list entry of "lib" names the state the link node pins,
// after staging inside the link and after unstaging part of it again.
TEST_F(ResetNestedLinkTest, TheLinkListEntryFollowsTheLinkNodeThroughUnstaging) {
  // The pin of "lib" in the staged state, and its link list entry's signature.
  const auto pins = [&]() {
    using Pins = std::optional<std::pair<std::string, std::string>>;
    return with_repository<Pins>([&](repository::SharedRepository repo) -> asio::awaitable<Pins> {
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor || !anchor->staged) co_return std::nullopt;
      auto node = co_await state::read_state_node(*anchor->staged, *repo->access, lib_node);
      auto entry = co_await state::find_state_link(*anchor->staged, *repo->access, a_id, lib_node);
      if (!node || !entry) co_return std::nullopt;
      co_return std::pair{state::hex_lower(state::linked_state_of(*node).address), state::hex_lower(entry->signature)};
    });
  };
  commit_nested();
  scan::test::put(work / "lib/x", "mine", false);
  scan::test::put(work / "lib/d/y", "mine too", false);
  ASSERT_EQ(stage_paths({"lib/x", "lib/d/y"}).code, 0);
  const auto staged = pins();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->first, staged->second);

  vossel::testing::LogCapture log(base::kLogDebug, "vossel_revision::link");
  VosselFileUnstageArgs args{{(work / "lib/x").string()}};
  ASSERT_EQ(take_record(call.run(unstage(work, std::move(args)))).code, 0);
  const auto unstaged = pins();
  ASSERT_TRUE(unstaged);
  EXPECT_NE(unstaged->first, staged->first);
  EXPECT_EQ(unstaged->first, unstaged->second);
  EXPECT_TRUE(log.contains(base::kLogDebug, "Updating link node hash: node=" + std::to_string(lib_node) +
                                                ", old_hash=" + staged->first + ", new_hash=" + unstaged->first));
}

}  // namespace
}  // namespace vossel::file::test

namespace vossel::file::test {
namespace {

// A layer at "lay" whose current revision holds x.txt and y.txt, with a
// staged state in which both are marked modified, as a scan that found them
// changed leaves it.
class ResetLayerTest : public ResetCallTest {
 protected:
  const ResetTree layer_tree = {{"x.txt", "layer x\n"}, {"y.txt", "layer y"}};
  state::Hash32 staged_before{};

  void add_marked_layer() {
    commit_tree(kResetBase);
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
      auto built = co_await build_tree(repo, layer_id, layer_tree);
      if (!built) co_return false;
      auto current = co_await state::store_state(*built, *access);
      if (!current) co_return false;
      auto staged = co_await state::open_state_header(*access, *current);
      if (!staged) co_return false;
      for (const char* path : {"x.txt", "y.txt"}) {
        auto found = co_await state::find_node_by_path(**staged, *access, path, state::LinkOpener{});
        if (!found) co_return false;
        state::MarkRequest mark;
        mark.node = found->node;
        mark.dirty = state::MarkPart{state::node_flags::DirtyModify, true};
        if (!co_await state::mark_node_and_ancestors(**staged, *access, mark)) co_return false;
      }
      state::base_state_on_reference(**staged, *current);
      auto stored = co_await state::store_state(**staged, *access);
      if (!stored) co_return false;
      staged_before = *stored;
      config::LayerConfig layers;
      config::Layer layer;
      layer.target_path = "lay";
      layer.repository = layer_id;
      layer.current = *current;
      layer.staged = *stored;
      layers.layers.push_back(layer);
      const config::CallSettings settings;
      co_return (co_await config::save_layer_config(layer_file, std::move(layers), settings)).has_value();
    });
    ASSERT_TRUE(ok);
    scan::test::put(work / "lay/x.txt", "changed locally", false);
    scan::test::put(work / "lay/y.txt", "mine", false);
  }

  state::Hash32 layer_staged() {
    auto recorded = call.run(config::load_layer_config(layer_file));
    EXPECT_TRUE(recorded);
    return recorded && !recorded->layers.empty() ? recorded->layers[0].staged : state::Hash32{};
  }
};

TEST_F(ResetLayerTest, LayerPathsComeBackFromTheLayersStateWhichIsStoredAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool purge;
    const char* y_after;  // lay/y.txt on disk afterwards
    bool y_stays_marked;  // else nothing stays marked and the layer has no staged state
  };
  const Case cases[] = {
      {"OneFile", {"lay/x.txt"}, false, "mine", true},
      {"LayerRoot", {"lay"}, false, "layer y", false},
      {"UntrackedPathsPurged", {"lay/x.txt", "lay/untracked.txt", "lay/new"}, true, "mine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start_afresh());
    add_marked_layer();

    // A layer shows its own revision: no revision of the repository names one.
    const auto refused = reset(c.paths, false, "LATEST");
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.message.find("Unable to reset a path in layer lay to an explicit revision"), std::string::npos)
        << refused.message;
    EXPECT_EQ(read_reset_file(work / "lay/x.txt"), "changed locally");
    EXPECT_EQ(layer_staged(), staged_before);

    scan::test::put(work / "lay/untracked.txt", "new", false);
    scan::test::put(work / "lay/new/f.txt", "new", false);
    const auto outcome = reset(c.paths, c.purge);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    EXPECT_EQ(fs::exists(work / "lay/untracked.txt"), !c.purge);
    EXPECT_EQ(fs::exists(work / "lay/new"), !c.purge);
    EXPECT_EQ(read_reset_file(work / "lay/x.txt"), "layer x\n");
    EXPECT_EQ(read_reset_file(work / "lay/y.txt"), c.y_after);
    EXPECT_EQ(read_reset_file(work / "a.txt"), "alpha\n") << "the repository's own files are not touched";
    const state::Hash32 staged = layer_staged();
    if (c.y_stays_marked) {
      ASSERT_NE(staged, state::Hash32{});
      EXPECT_NE(staged, staged_before);
      const auto marks = [&](const char* path) {
        const auto flags = layer_node_flags(staged, path);
        return flags ? std::optional<int>(*flags & state::node_flags::DirtyBits) : std::nullopt;
      };
      EXPECT_EQ(marks("x.txt"), 0);
      EXPECT_EQ(marks("y.txt"), state::node_flags::DirtyModify);
    } else {
      EXPECT_EQ(staged, state::Hash32{});
    }
  }
}

}  // namespace
}  // namespace vossel::file::test
