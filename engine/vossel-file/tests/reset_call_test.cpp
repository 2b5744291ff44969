// `vossel::file::reset` on real repositories: committed trees whose file
// contents live in the repository's own store, working copies changed on
// disk, and the result compared with the committed tree byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "stage_tree_fixture.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/file/reset_call.hpp"
#include "vossel/reset/reset_context.hpp"

namespace vossel::file::test {
namespace {

using ResetTree = std::map<std::string, std::string>;  // path -> content; "dir/" for a folder

// Holds its own copies of the code and messages, so it stays valid after the call's error record
// has been freed.
struct ResetOutcome {
  std::int32_t code = 0;
  std::string trace;  // every frame's message, one per line
};

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string.
std::string read_reset_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests commit a tree first, which also writes it to disk, then change the disk, call `reset` and
// compare `disk()` with what they expect.
class ResetCallTest : public StageTreeFixture {
 protected:
  // Records `tree` as a revision whose contents are stored, makes it the
  // current one and writes it to the working tree.
  state::Hash32 commit_tree(const ResetTree& tree) {
    state::Hash32 address{};
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      state::StateHeader header;
      header.revision_number = 1;
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      // Node ids by path without trailing slash. The root is entered as "" so that top-level
      // entries find their parent.
      std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
      // The map's key order puts `dir/` before `dir/c.txt`, so a folder is attached before its
      // children. A tree must list its folders explicitly, or `ids.at(parent)` throws.
      for (const auto& [key, content] : tree) {
        const bool folder = key.ends_with('/');
        const std::string path = folder ? key.substr(0, key.size() - 1) : key;
        // `dir/sub/` has become `dir/sub` here, giving parent `dir` and name `sub`; `a.txt` has no
        // slash, giving parent "" and itself as name.
        const auto slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        state::Node record;
        record.name_hash = state::hash_node_name(name);
        if (!folder) {
          record.flags = state::node_flags::File;
          record.size = content.size();
          // An empty file, such as `dir/e.txt`, has nothing stored for it and its address is left
          // as constructed.
          if (!content.empty()) {
            content::FragmentStoreRequest request;
            request.length = content.size();
            request.content = std::make_shared<const io::Bytes>(content.begin(), content.end());
            request.options.target =
                std::make_shared<content::ImmutableStoreTarget>(repo->record->stores.immutable, repo->ids.repository);
            auto written = co_await content::store_fragment_tree(std::move(request));
            if (!written) co_return false;
            // The node's address is one array: the content hash from byte 0, the tail from byte
            // 32.
            std::copy(written->address.hash.begin(), written->address.hash.end(), record.address.begin());
            std::copy(written->address.tail.begin(), written->address.tail.end(), record.address.begin() + 32);
          }
        }
        auto id = co_await state::attach_child_node(*st, *repo->access, ids.at(parent), record, name);
        if (!id) co_return false;
        ids[path] = *id;
      }
      // The anchor takes the address that storing returns, so the state has to be stored before it
      // can become current.
      auto stored = co_await state::store_state(*st, *repo->access);
      if (!stored) co_return false;
      address = *stored;
      auto anchored = co_await repository::store_current_anchor(*repo, *stored);
      co_return anchored.has_value();
    });
    // An `ASSERT` would not compile in a method that returns a value, so after a failure the tree
    // is still written and `address` may still be zero.
    EXPECT_TRUE(ok);
    write_tree(tree);
    return address;
  }

  // Adds and overwrites but removes nothing: files from an earlier tree stay on disk unless the
  // test deletes them.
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
  ResetTree disk() {
    ResetTree out;
    for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), work).generic_string();
      // Matches the top-level folder alone. `nested/.vossel` has a different relative path and
      // stays in the result, which the purge case relies on.
      if (rel == ".vossel") {
        it.disable_recursion_pending();
        continue;
      }
      // Folders get the trailing slash of `ResetTree` keys, so a file standing in a folder's place
      // shows up as a difference.
      if (it->is_directory()) {
        out[rel + "/"] = "";
      } else {
        out[rel] = read_reset_file(it->path());
      }
    }
    return out;
  }

  // Runs the reset on paths relative to the working tree, "" being its root. `period` is passed
  // through to `reset_with_period`; the long default keeps progress events down to the first.
  ResetOutcome reset(const std::vector<std::string>& relative, bool purge = false,
                     std::optional<std::string> revision = std::nullopt,
                     std::chrono::steady_clock::duration period = std::chrono::hours(1)) {
    VosselFileResetArgs args;
    // The root is passed as `work` itself, since joining an empty path would add a trailing
    // separator.
    for (const auto& p : relative) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    args.purge = purge;
    args.revision = std::move(revision);
    VosselCallError record = call.run(reset_with_period(work, std::move(args), period));
    ResetOutcome out{record.code, {}};
    // Messages are copied by their stated length, and before the record that owns them is freed
    // below.
    for (std::uint64_t i = 0; i < record.locations.len; ++i) {
      const auto& l = record.locations.ptr[i];
      if (l.message) out.trace += std::string(l.message, l.message_len) + "\n";
    }
    error_set::free_error_record(record);
    return out;
  }
};

// Covers text with and without a final newline, an empty file, an empty folder and nested folders.
// The explicit length 4 for `d.bin` matters: built from the bare literal, the string would end at
// its leading zero byte and be empty.
const ResetTree kResetBase = {
    {"a.txt", "alpha\n"},       {"b.txt", "bravo"},           {"dir/", ""},
    {"dir/c.txt", "charlie"},   {"dir/sub/", ""},             {"dir/sub/d.bin", std::string("\0\1\2\3", 4)},
    {"empty/", ""},             {"dir/e.txt", ""},
};

// Damage done to the working copy before a reset.
void damage_working_copy(const fs::path& work) {
  // Together these steps touch each entry of `kResetBase` except `dir` itself. Where a file and a
  // folder swap places, the old one has to be removed before the other can take its name.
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
  // Without purge, untracked files stay. With it, `junk` and `.vosselx` go, while `nested`, which
  // has its own `.vossel` folder, and the two alternative spellings of `.vossel` stay. A
  // `~vosseltemp` file stays if the file it belongs to is in the tree: the one for `a.txt` does,
  // the one for `gone.txt` does not. With listed paths, purge reaches `dir/new.txt` below the
  // listed `dir` but not `other.txt` beside it.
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
        {"VOSSEL~1", "alias"},
        {".Vossel. ", "dots"},
        {".vosselx", "ordinary"},
        {"a.txt.k3j.~vosseltemp", "temp of a kept file"},
        {"gone.txt.~vosseltemp", "temp of nothing"}},
       {{"nested/", ""}, {"nested/.vossel/", ""}, {"nested/keep.txt", "k"}, {"VOSSEL~1", "alias"},
        {".Vossel. ", "dots"}, {"a.txt.k3j.~vosseltemp", "temp of a kept file"}}},
      {"listed paths", {"a.txt", "b.txt", "dir", "empty"}, false, {{"dir/new.txt", "n"}}, {{"dir/new.txt", "n"}}},
      {"listed paths with purge", {"dir", "a.txt", "b.txt", "empty"}, true, {{"dir/new.txt", "n"}, {"other.txt", "o"}}, {{"other.txt", "o"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping the working tree takes the engine folder along, so the repository has to be created
    // anew for the next case.
    fs::remove_all(work);
    fs::create_directories(work);
    ASSERT_TRUE(call.run(repository::create_repository_instance(work, kIds)));
    commit_tree(kResetBase);
    damage_working_copy(work);
    write_tree(c.untracked);
    const auto outcome = reset(c.paths, c.purge);
    ASSERT_EQ(outcome.code, 0) << outcome.trace;
    ResetTree expected = kResetBase;
    expected.insert(c.expected_extra.begin(), c.expected_extra.end());
    // Comparing the whole tree also catches leftovers, such as `dir/c.txt/inner` surviving the
    // reset.
    EXPECT_EQ(disk(), expected);
  }
}

TEST_F(ResetCallTest, OnlyTheNamedPathsChange) {
  commit_tree(kResetBase);
  damage_working_copy(work);
  const ResetTree damaged = disk();
  ASSERT_EQ(reset({"a.txt"}).code, 0);
  // The expectation starts from the damaged tree, so `b.txt` must still be absent and `dir/c.txt`
  // still a folder afterwards.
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
  // A path found neither on disk nor in the target counts as success, even with purge.
  ASSERT_EQ(reset({"never-there"}, true).code, 0);
}

TEST_F(ResetCallTest, ResetsToAnOlderRevision) {
  const auto first = commit_tree({{"a.txt", "first"}, {"old.txt", "old"}});
  commit_tree({{"a.txt", "second"}, {"new.txt", "new"}});
  // The second commit left `old.txt` on disk, so it is deleted here; its return then proves that
  // the reset restored it.
  fs::remove(work / "old.txt");
  // Both commits carry revision number 1, so the older one is named by its hash in hex.
  ASSERT_EQ(reset({""}, false, state::hex_lower(first)).code, 0);
  EXPECT_EQ(read_reset_file(work / "a.txt"), "first");
  EXPECT_EQ(read_reset_file(work / "old.txt"), "old");
}

TEST_F(ResetCallTest, RefusalsLeaveTheDiskAlone) {
  commit_tree(kResetBase);
  scan::test::put(work / "a.txt", "changed locally", false);

  const auto unknown = reset({""}, false, "no-such-revision");
  EXPECT_NE(unknown.code, 0);
  EXPECT_NE(unknown.trace.find("target revision not found"), std::string::npos) << unknown.trace;

  // Staging `a.txt` makes the reset refuse it. The trace must hold both the reason and the frame
  // naming the path, and the local change must survive.
  ASSERT_EQ(stage_paths({"a.txt"}).code, 0);
  const auto staged = reset({"a.txt"});
  EXPECT_NE(staged.code, 0);
  EXPECT_NE(staged.trace.find("Failed to reset staged node"), std::string::npos) << staged.trace;
  EXPECT_NE(staged.trace.find("Failed resetting an existing path: a.txt"), std::string::npos) << staged.trace;
  EXPECT_EQ(read_reset_file(work / "a.txt"), "changed locally");
  EXPECT_EQ(read_reset_file(work / "b.txt"), "bravo");
}

TEST_F(ResetCallTest, ReportsStartProgressAndCounts) {
  commit_tree(kResetBase);
  damage_working_copy(work);
  call.events();  // drop what the setup sent
  // `a.txt` is named besides the root that contains it; the started event below still reports 2,
  // the number of paths given.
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
      // Events with state 0 are taken as restored paths; the path is copied into an owned string.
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
  // `inner` went away with the folder that stood at `dir/c.txt`, so it must not be reported as
  // restored.
  EXPECT_FALSE(restored.contains("dir/c.txt/inner"));
}

}  // namespace
}  // namespace vossel::file::test
