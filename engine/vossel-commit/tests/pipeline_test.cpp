/*
 * Exercises the commit pipeline on stores in temporary folders, first on small trees built node by
 * node and then on a working tree of about 300 files that is staged and committed twice. The
 * coroutine helpers read a state back through the same store access the pipeline used, so the
 * checks compare stored records and bytes rather than values the pipeline returned. The larger
 * fixture keeps a map of what the disk should hold and, for each commit, a set of staged nodes
 * taken before the run. Tree contents, delta block and event order are then held against these.
 */
#include "vossel/commit/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "call_context.hpp"
#include "stage_tree_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/commit/rehash.hpp"
#include "vossel/commit/unstaged.hpp"
#include "vossel/defrag/buffer_read.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using state::Hash32;
using state::Node;
using state::NodeId;

// Every live node below `folder` (not `folder` itself), with its record.
asio::awaitable<std::vector<std::pair<NodeId, Node>>> walk_subtree(state::State& s, const state::StoreAccess& access,
                                                                   NodeId folder) {
  // Walks with an explicit stack instead of recursion, so siblings come out in the order of the
  // child walk but folders are entered last in, first out. Callers must not rely on the order. The
  // checks are EXPECT rather than ASSERT because ASSERT expands to a plain return, which a
  // coroutine may not contain.
  std::vector<std::pair<NodeId, Node>> out;
  std::vector<NodeId> pending{folder};
  while (!pending.empty()) {
    const NodeId at = pending.back();
    pending.pop_back();
    auto walk = co_await state::open_child_record_walk(s, access, at);
    EXPECT_TRUE(walk.has_value());
    // A folder that can't be opened ends the whole walk, and the nodes gathered so far are still
    // returned next to the recorded failure.
    if (!walk) break;
    for (;;) {
      auto child = co_await state::next_child_record(*walk);
      EXPECT_TRUE(child.has_value());
      // Both a read error and the end of the children land here, but they leave only this folder;
      // the outer loop goes on with the next pending one.
      if (!child || !*child) break;
      out.emplace_back((*child)->id, (*child)->node);
      if ((*child)->node.is_directory()) pending.push_back((*child)->id);
    }
  }
  co_return out;
}

// Hands back a finished vector, so a caller may change nodes in the state while looping over the
// result without disturbing the walk.
std::vector<std::pair<NodeId, Node>> subtree(state::State& s, const state::StoreAccess& access, NodeId folder) {
  return state::test::run_on_pool(walk_subtree(s, access, folder));
}

// What the state holds at `path`: its record and its stored bytes.
struct StoredFile {
  Node node;
  std::optional<std::string> bytes;  // none: not readable
};

// Keeps two kinds of absence apart: an empty outer optional means that the path or its record
// could not be read, while an empty `bytes` means that the record exists but its content could not
// be fetched. Taking `paths` by value gives the coroutine frame its own copy across suspensions.
asio::awaitable<std::map<std::string, std::optional<StoredFile>>> read_files(
    state::State& s, const state::StoreAccess& access, std::vector<std::string> paths) {
  std::map<std::string, std::optional<StoredFile>> out;
  for (const auto& path : paths) {
    auto found = co_await state::find_node_by_path(s, access, path, {});
    if (!found) {
      out[path] = std::nullopt;
      continue;
    }
    auto node = co_await state::read_state_node(s, access, found->node);
    if (!node) {
      out[path] = std::nullopt;
      continue;
    }
    // Starts with an empty but present string, so a file of size 0 compares equal to empty content
    // without a read from the store.
    StoredFile file{*node, std::string()};
    if (node->size != 0) {
      // The record keeps one flat address: the first 32 bytes are the hash and the rest is the
      // tail. Reading content needs the two parts separately.
      storage::Address address;
      std::copy(node->address.begin(), node->address.begin() + 32, address.hash.begin());
      std::copy(node->address.begin() + 32, node->address.end(), address.tail.begin());
      auto back = co_await defrag::read_whole_content(access.read_context(), address);
      file.bytes = back ? std::optional(std::string(back->begin(), back->end())) : std::nullopt;
    }
    out[path] = std::move(file);
  }
  co_return out;
}

// Drops kinds outside 158 to 160 and keeps the order of the others, so unrelated events from the
// same call can't upset the order checks.
std::vector<std::uint32_t> event_kinds(const std::vector<storage::EngineEvent>& events) {
  std::vector<std::uint32_t> out;
  for (const auto& e : events)
    if (e.kind >= 158 && e.kind <= 160) out.push_back(e.kind);
  return out;
}

// 158 first, then at least one 159, then one 160 last.
bool events_in_order(const std::vector<std::uint32_t>& kinds) {
  // The size test comes first because front() and back() need a non-empty vector. The kinds 158,
  // 160 alone fail it, while 158, 159, 160 pass with a middle range of one element.
  if (kinds.size() < 3 || kinds.front() != 158 || kinds.back() != 160) return false;
  return std::all_of(kinds.begin() + 1, kinds.end() - 1, [](std::uint32_t k) { return k == 159; });
}

// An empty side stands for a task that ended without any result, and it outranks an ordinary error
// from the other side. When both sides carry errors, the fragmenting error wins over the walk
// error.
TEST(RecursionOutcomes, PrecedenceOfTheTwoTasks) {
  const auto walk_error = CommitResult<void>(std::unexpected(CommitError::internal(std::string("walk"))));
  const auto fragment_error = CommitResult<void>(std::unexpected(CommitError::internal(std::string("fragment"))));
  const CommitResult<void> ok;
  using Side = std::optional<CommitResult<void>>;
  const struct {
    const char* name;
    Side walk;
    Side fragment;
    const char* expected;  // the display text; none: ok
  } cases[] = {
      {"walk panicked", std::nullopt, fragment_error, "Recursion task failed"},
      {"fragmenting panicked", walk_error, std::nullopt, "Recursion task failed"},
      {"both failed", walk_error, fragment_error, "fragment"},
      {"walk failed", walk_error, ok, "walk"},
      {"fragmenting failed", ok, fragment_error, "fragment"},
      {"both ended well", ok, ok, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = combine_recursion_outcomes(c.walk, c.fragment);
    // A null `expected` doubles as the marker for success, so one comparison covers both outcomes
    // and the text is read only when there is an error.
    ASSERT_EQ(result.has_value(), c.expected == nullptr);
    if (!result) {
      EXPECT_EQ(result.error().display(), c.expected);
    }
  }
}

class PipelineTreeTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, and the store is opened inside `dir`, so `dir`
  // has to stay above `access`. On teardown the folder then outlives this fixture's reference to
  // the store.
  vossel::testing::TempDir dir;
  std::shared_ptr<const state::StoreAccess> access =
      state::local_store_access(state::test::open_store(dir / "store"), state::test::kRepository);
  state::SharedState tree = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);

  // Reads the record anew on each call, so a saved result is a snapshot that later changes to the
  // tree don't touch.
  Node root() { return state::test::run_on_pool(state::read_state_node(*tree, *access, state::ROOT_NODE)).value(); }
  state::TreeHeader header() { return state::test::run_on_pool(state::load_state_tree_header(*tree, *access)).value(); }
};

TEST_F(PipelineTreeTest, RootHashMovesIntoTheTreeHeaderOnce) {
  state::test::add_test_node(*tree, *access, "a.txt", state::ROOT_NODE, state::node_flags::File);
  state::test::poke_test_node(*tree, *access, state::ROOT_NODE, [](Node& n) { n.flags |= state::node_flags::StagedModify; });
  ASSERT_TRUE(state::test::run_on_pool(rehash_directory(*access, *tree, state::ROOT_NODE)).has_value());
  // This snapshot serves twice: as the expected hash and size after the move, and as the record
  // put back for the repeated call.
  const Node rehashed = root();

  ASSERT_TRUE(state::test::run_on_pool(update_tree_root_hash(*tree, *access)).has_value());
  EXPECT_TRUE(std::equal(rehashed.address.begin(), rehashed.address.begin() + 32, header().reserved_address.begin()));
  EXPECT_EQ(header().reserved_b, rehashed.size);
  EXPECT_TRUE(header().flags & state::kTreeFlagDirty);
  EXPECT_TRUE(tree->dirty());
  // The hash and size must have left the root record, not merely been copied to the header.
  const Node moved = root();
  EXPECT_EQ(moved.size, 0u);
  EXPECT_TRUE(std::all_of(moved.address.begin(), moved.address.begin() + 32, [](auto b) { return b == 0; }));

  // The same hash again: header and state stay as they are.
  tree->update_header([](state::StateHeader& h) { h.flags &= ~state::kStateFlagDirty; });
  // Restores the hash and size that the first call zeroed, so the second call gets the same input
  // while the header already holds the matching hash.
  state::test::poke_test_node(*tree, *access, state::ROOT_NODE, [&](Node& n) { n = rehashed; });
  ASSERT_TRUE(state::test::run_on_pool(update_tree_root_hash(*tree, *access)).has_value());
  EXPECT_FALSE(tree->dirty());
  // The root record is emptied even when the header needed no change, so the clearing does not
  // depend on the hash being new.
  EXPECT_EQ(root().size, 0u);
}

// Covers two ways to fail with a conflict. In the first the conflicted node is a direct child of
// the root; in the second it lies under a folder staged for deletion, so deleting that folder must
// still look at what is below it.
TEST_F(PipelineTreeTest, AFailedWalkOrDeletionStepSendsNoEndEvent) {
  using namespace state::node_flags;
  const struct {
    const char* name;
    std::uint16_t child_flags;
    std::uint16_t below_flags;  // of a node below the child
  } cases[] = {
      {"unresolved conflict in the walk", StagedMergeConflict, 0},
      {"unresolved conflict below a deleted folder", StagedDelete, File | StagedMergeConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps the nodes of the previous case out of the tree.
    tree = std::make_shared<state::State>(state::StateHeader{}, Hash32{}, false);
    const NodeId child = state::test::add_test_node(*tree, *access, "a", state::ROOT_NODE, c.child_flags);
    if (c.below_flags != 0) state::test::add_test_node(*tree, *access, "b.txt", child, c.below_flags);
    state::test::poke_test_node(*tree, *access, state::ROOT_NODE, [](Node& n) { n.flags |= StagedModify; });
    state::test::CallContext call;
    PipelineInputs inputs;
    inputs.access = access;
    inputs.staged = tree;
    inputs.operation = working_copy::FilesystemOperation::native(dir.path().string());
    // An hour is far longer than the run takes, so the outcome doesn't depend on a period elapsing
    // halfway.
    inputs.progress_period = std::chrono::hours(1);
    inputs.tracker = std::make_shared<write::WriteTracker>();
    const auto result = call.run(fragment_files_and_rehash_tree(std::move(inputs)));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<error_set::Conflict>()) << result.error().display();
    const auto kinds = event_kinds(call.events());
    // At least one event must follow the opening 158 before the failure, which shows that the run
    // got past its start. The 160 is searched for in the whole list, not just at the end.
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front(), 158u);
    EXPECT_EQ(std::ranges::count(kinds, 160u), 0);
  }
}

// A zero base id gives NoBase whatever the flag says. With a non-zero id the flag picks only the
// mode, and the id is passed through: 0x0B bytes with the flag set give SelfParent and the same
// 0x0B bytes.
TEST_F(PipelineTreeTest, BaseStateFollowsTheSelfParentFlag) {
  Hash32 reference{}, parent{};
  reference.fill(0x0A);
  parent.fill(0x0B);
  const struct {
    const char* name;
    Hash32 base_state;  // the header's first parent, which a staged state also builds on
    bool self_parent;
    CommitBaseMode mode;
    Hash32 id;
  } cases[] = {
      {"first commit", Hash32{}, false, CommitBaseMode::NoBase, Hash32{}},
      {"first commit, self parent", Hash32{}, true, CommitBaseMode::NoBase, Hash32{}},
      {"built on a revision", reference, false, CommitBaseMode::ReferenceState, reference},
      {"own parent", parent, true, CommitBaseMode::SelfParent, parent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::StateHeader header;
    header.base_state = c.base_state;
    const state::State staged(header, Hash32{}, false);
    const CommitBase base = choose_commit_base(staged, c.self_parent);
    EXPECT_EQ(base.mode, c.mode);
    EXPECT_EQ(base.id, c.id);
  }
}

// A repository instance with a working tree of a few hundred files in nested
// folders, staged through the public staging calls and committed through the
// whole pipeline twice: everything added, then a mix of changes.
class PipelineStagedTest : public file::test::StageTreeFixture {
 protected:
  // The expected contents for all later checks. `write` and `remove` change disk and map together;
  // code that touches the disk directly, such as the folder removal and the renames in the test
  // below, has to update the map itself.
  std::map<std::string, std::string> files;  // what the working tree holds

  void write(const std::string& path, const std::string& content) {
    scan::test::put(work / path, content);
    files[path] = content;
  }
  void remove(const std::string& path) {
    fs::remove(work / path);
    files.erase(path);
  }

  // On a failed pipeline run `delta` stays empty, because the delta block is read only after the
  // state has been stored.
  struct Run {
    CommitResult<void> result;
    std::vector<std::uint32_t> events;
    std::set<NodeId> staged_before;  // nodes staged, and those below staged deletions
    std::set<NodeId> delta;          // nodes the stored delta block lists
    state::SharedState state;
  };

  // The repository opened as a writing call opens it, held until `close`.
  repository::SharedWriteToken token;
  repository::SharedRepository repo;

  // The token comes first because opening the repository takes it as an argument. Both stay in the
  // fixture so that the checks after a commit can still read through `repo`.
  void open() {
    token = call.run(repository::acquire_repository_write_token(work));
    auto opened = call.run(repository::open_repository_for_call(token, work));
    ASSERT_TRUE(opened.has_value());
    repo = *opened;
  }
  // Gives up the repository before the token, the reverse of `open`. The test calls it once its
  // checks are done, as they read through `repo->access`.
  void close() {
    EXPECT_TRUE(call.run(repository::enter_repository_call_scope(std::move(repo))).has_value());
    token.reset();
  }

  // Stages the whole tree, runs the pipeline on the staged state and, when
  // it succeeds, records the state as the current revision. Leaves the
  // repository open for the checks.
  Run commit_working_tree(std::uint64_t number) {
    EXPECT_EQ(stage_paths({""}).code, 0);
    (void)call.events();
    Run run;
    open();
    auto anchor = call.run(repository::load_current_anchor_state(*repo));
    EXPECT_TRUE(anchor && anchor->staged);
    if (!anchor || !anchor->staged) return run;
    run.state = anchor->staged;
    const state::StoreAccess& a = *repo->access;
    // As the commit does first: what is only dirty leaves the staged tree.
    auto separated = call.run(separate_unstaged_changes(*run.state, a, state::read_state_reference_hash(*run.state)));
    EXPECT_TRUE(separated.has_value());
    // The expected delta has to be gathered between the separation and the pipeline: earlier it
    // would still count changes that are only dirty, and later the staged bits are gone.
    for (const auto& [id, node] : subtree(*run.state, a, state::ROOT_NODE)) {
      if (node.flags & state::node_flags::Staged) run.staged_before.insert(id);
      // The full StagedDelete mask must be set, not just one of its bits. Nodes below a deleted
      // folder go away with it even if they carry no staged mark themselves, so they are added
      // too; the set absorbs nodes reached twice.
      if ((node.flags & state::node_flags::StagedDelete) == state::node_flags::StagedDelete && node.is_directory())
        for (const auto& [below, record] : subtree(*run.state, a, id)) run.staged_before.insert(below);
    }
    // `subtree` leaves out the folder it starts from, so the root has to be checked on its own.
    if (state::test::run_on_pool(state::read_state_node(*run.state, a, state::ROOT_NODE)).value().flags &
        state::node_flags::Staged)
      run.staged_before.insert(state::ROOT_NODE);

    auto tracker = std::make_shared<write::WriteTracker>();
    PipelineInputs inputs;
    inputs.access = repo->access;
    inputs.staged = run.state;
    inputs.operation = working_copy::FilesystemOperation::native(work.string());
    inputs.progress_period = std::chrono::hours(1);
    inputs.tracker = tracker;
    run.result = call.run(fragment_files_and_rehash_tree(std::move(inputs)));
    // Waits on the same tracker the pipeline was given, also after a failed run, before events are
    // read or the state is stored.
    EXPECT_TRUE(call.run(write::await_all(std::move(tracker))).has_value());
    run.events = event_kinds(call.events());
    if (!run.result) return run;

    run.state->update_header([&](state::StateHeader& h) {
      h.revision_number = number;
      h.flags |= state::kStateFlagDirty;
    });
    // Storing yields the hash that the current anchor records, so it must come before both anchor
    // calls. The staged anchor is then reset to the zero hash.
    auto stored = call.run(state::store_state(*run.state, a));
    EXPECT_TRUE(stored.has_value());
    EXPECT_TRUE(call.run(repository::store_current_anchor(*repo, *stored)).has_value());
    EXPECT_TRUE(call.run(repository::store_staged_anchor(*repo, Hash32{})).has_value());
    auto bytes = call.run(state::read_delta_block(*run.state, a));
    EXPECT_TRUE(bytes.has_value());
    // Collecting into a set compares membership only; order and repeats in the delta block are not
    // checked.
    if (bytes)
      for (const auto& e : decode_delta_block(*bytes).entries) run.delta.insert(e.node);
    return run;
  }

  // Every working file is in the state with its bytes readable from the store.
  void expect_tree_matches(state::State& s) {
    const state::StoreAccess& a = *repo->access;
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) paths.push_back(path);
    const auto stored = call.run(read_files(s, a, paths));
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      const auto& file = stored.at(path);
      ASSERT_TRUE(file.has_value());
      // Equality with File alone, rather than a mask test, also proves that no staged or dirty bit
      // survived the commit.
      EXPECT_EQ(file->node.flags, state::node_flags::File);
      EXPECT_EQ(file->node.size, content.size());
      EXPECT_TRUE(file->bytes == content);
    }
    // The loop above finds missing files, while this count finds surplus ones, such as a deleted
    // file or the old name of a moved one.
    std::size_t state_files = 0;
    for (const auto& [id, node] : subtree(s, a, state::ROOT_NODE)) state_files += node.is_file() ? 1 : 0;
    EXPECT_EQ(state_files, files.size());
  }

  // Marks every folder staged and rehashes from the root, as if nothing had
  // been hashed before: the root hash must be the one the pipeline stored.
  void expect_root_hash_from_scratch(state::State& s) {
    const state::StoreAccess& a = *repo->access;
    // The expected hash is taken from the header, where the pipeline moved it. The new rehash
    // leaves its result in the root record, so that is where the comparison reads it.
    const Hash32 stored = call.run(state::load_state_tree_header(s, a)).value().reserved_address;
    for (const auto& [id, node] : subtree(s, a, state::ROOT_NODE)) {
      if (!node.is_directory()) continue;
      state::test::poke_test_node(s, a, id, [](Node& n) {
        n.flags |= state::node_flags::StagedModify;
        // Clearing the address keeps an old folder hash from passing for a new one.
        n.address = {};
      });
    }
    ASSERT_TRUE(call.run(rehash_directory(a, s, state::ROOT_NODE)).has_value());
    const Node root = call.run(state::read_state_node(s, a, state::ROOT_NODE)).value();
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), root.address.begin()));
  }
};

TEST_F(PipelineStagedTest, FirstCommitThenMixedChangesThroughTheWholePipeline) {
  // 300 files in 10 x 3 nested folders; every 40th is 200 KB of noise.
  int n = 0;
  for (int top = 0; top < 10; ++top)
    for (int sub = 0; sub < 3; ++sub)
      for (int f = 0; f < 10; ++f, ++n) {
        const std::string path = "d" + std::to_string(top) + "/s" + std::to_string(sub) + "/f" + std::to_string(f) + ".txt";
        // This holds for n = 0, 40, up to 280, which makes eight large files. For example n = 40
        // is d1/s1/f0.txt, since n = top * 30 + sub * 10 + f.
        if (n % 40 == 0) {
          const auto noise = vossel::testing::noise(200'000, n);
          write(path, std::string(noise.begin(), noise.end()));
        } else {
          write(path, "file " + path + " first version\n");
        }
      }
  write("empty.txt", "");

  Run first = commit_working_tree(1);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().display();
  EXPECT_TRUE(events_in_order(first.events));
  // A first commit records every added node; nothing was deleted.
  EXPECT_EQ(first.delta, first.staged_before);
  expect_tree_matches(*first.state);
  close();

  // Changes: modified, deleted, a whole folder deleted, added (also in new
  // folders), moved into a new folder.
  std::vector<std::string> paths;
  // Works from a copy of the keys because the loop below erases from the map. The map's sorted
  // order makes the index i equal to the earlier n for the numbered files, so the same files are
  // picked on each run.
  for (const auto& [path, content] : files) paths.push_back(path);
  std::vector<std::pair<std::string, std::string>> moves;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // The folder is left whole because it is deleted in one go later, and the empty file stays
    // unchanged through the second commit.
    if (path.starts_with("d9/s2/") || path == "empty.txt") continue;
    if (i % 7 == 0) {
      // The tests are tried in order, so a multiple of both 7 and 11, such as 77, is modified and
      // not deleted. Files 0 and 280 are also large ones, so the second commit includes grown 200
      // KB files.
      write(path, files[path] + "changed\n");
    } else if (i % 11 == 0) {
      remove(path);
    } else if (i % 29 == 0) {
      moves.emplace_back(path, "moved/" + std::to_string(i) + ".txt");
    }
  }
  fs::remove_all(work / "d9/s2");
  std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("d9/s2/"); });
  for (int i = 0; i < 30; ++i) write("new/deep/" + std::to_string(i % 3) + "/n" + std::to_string(i) + ".bin", "new " + std::to_string(i));
  write("d0/s0/late.txt", "added late");
  for (const auto& [from, to] : moves) {
    fs::create_directories((work / to).parent_path());
    // The file is renamed on disk before the staging call is told about the move. The map entry
    // follows, so the content is expected under the new name only.
    fs::rename(work / from, work / to);
    files[to] = files[from];
    files.erase(from);
    ASSERT_EQ(move(from, to).code, 0) << from;
  }
  // Guards the selection rule: of the multiples of 29 below 290, 0 and 203 are taken by the rule
  // for 7, which leaves eight moves.
  ASSERT_GT(moves.size(), 5u);

  Run second = commit_working_tree(2);
  ASSERT_TRUE(second.result.has_value()) << second.result.error().display();
  EXPECT_TRUE(events_in_order(second.events));
  EXPECT_EQ(second.delta, second.staged_before);
  expect_tree_matches(*second.state);
  // Worth doing on the second commit, where untouched folders could keep their earlier hash: a
  // folder wrongly left alone would show up as a different root.
  expect_root_hash_from_scratch(*second.state);
  close();
}

}  // namespace
}  // namespace vossel::commit
