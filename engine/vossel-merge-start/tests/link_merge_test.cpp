// Merging inside one linked repository: the repository links "vendor/b";
// the linked repository's main and feature lines diverge from one revision.
// Merging feature inside the link realizes it in the link's folder, re-pins
// the link in the parent, and commits when nothing conflicts.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include "sync_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/link/carry_link_pins.hpp"
#include "vossel/link/link_merge_state.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/link_abort.hpp"
#include "vossel/merge_start/link_merge.hpp"
#include "vossel/merge_start/link_merge_across.hpp"
#include "vossel/merge_start/link_pin_check.hpp"
#include "vossel/merge_start/merge_abort.hpp"
#include "vossel/merge_start/merge_resolution.hpp"
#include "vossel/commit/commit_operation.hpp"
#include "vossel/commit/deletions.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/modified_time_table.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::merge_start {
namespace {

using sync::test::files;
using sync::test::kFeature;
using sync::test::kMain;
using sync::test::Tree;

const state::RepositoryId kLinkedLib{0x4C, 0x4D, 0x42};

// A branch's metadata: its name and, for a branch made from another, its stack.
branch::MetadataBlock link_merge_stack_block(const BranchId& id, const std::vector<branch::BranchPoint>& stack) {
  // An id other than kMain is named "feature", which fits the two branches used here. The stack
  // entry is written only for a branch made from another, so main's block holds a name and nothing
  // more.
  branch::MetadataBlock block;
  EXPECT_TRUE(branch::set_metadata_text(block, branch::kMetaName, id == kMain ? "main" : "feature"));
  if (!stack.empty()) {
    EXPECT_TRUE(branch::set_metadata_entry(block, branch::kMetaStack, branch::encode_branch_stack(stack),
                                           branch::kMetadataRaw));
  }
  return block;
}

// Builds revisions of both repositories straight into one local store, records the linked
// branches, lays the files out on disk and runs the merge against that. lib_exposed, lib_source
// and lib_identified are read while the revisions are built, so a test must set them before it
// calls diverge. After diverge, top is the checked-out parent revision, lib_main the pin its link
// holds, and lib_base the revision both linked lines started from.
class LinkMergeTest : public sync::test::SyncFixture {
 protected:
  std::unique_ptr<realize::test::StateBuilder> lib;
  std::shared_ptr<const state::StoreAccess> lib_access;
  Hash32 lib_base{}, lib_main{}, lib_feature{}, top{};
  // The linked repository's folder the link shows; empty: all of it.
  std::string lib_exposed;
  // The link node's child when set, whatever `lib_exposed` says.
  std::optional<state::NodeId> lib_source;
  // Files of every linked revision given this content identifier (the diff
  // pairs an add and a delete of one identifier into a move).
  std::vector<std::string> lib_identified;

  void SetUp() override {
    SyncFixture::SetUp();
    // The linked repository is a partition of the parent's own immutable store, told apart by
    // kLinkedLib, so its states can be opened locally without asking the server.
    lib = std::make_unique<realize::test::StateBuilder>(repo->record->stores.immutable, kLinkedLib, kLinkedLib);
    lib_access = state::local_store_access(repo->record->stores.immutable, kLinkedLib);
  }

  branch::RepositoryHandle lib_handle() {
    // A copy of the parent's handle with id and access replaced. Both have to change together, or
    // branch records and states would belong to different repositories.
    branch::RepositoryHandle h = handle();
    h.id = kLinkedLib;
    h.access = lib_access;
    return h;
  }

  // An all-zero parent makes a first revision with number 1; otherwise the number is the parent's
  // plus one, so lib_base is 1 while lib_main and lib_feature are both 2. The header is filled in
  // before store_state, because the returned hash names the finished state and is what branches,
  // pins and child revisions refer to.
  Hash32 commit_lib(const Tree& tree, const Hash32& parent, const BranchId& branch) {
    return call.run([&]() -> asio::awaitable<Hash32> {
      auto built = co_await lib->build(tree);
      EXPECT_TRUE(built);
      for (const std::string& path : lib_identified) {
        // Bytes 32 to 47 of the file's address get one fixed value. With sub/a.txt and other/a.txt
        // both listed, the base tree holds the first and the feature tree the second: each
        // revision skips the path it lacks, and the two nodes still share an identifier.
        auto found = co_await state::find_node_by_path(**built, *lib_access, path, state::LinkOpener{});
        if (!found) continue;
        state::test::poke_test_node(**built, *lib_access, found->node,
                                    [](state::Node& node) { std::fill_n(node.address.begin() + 32, 16, 0x5A); });
      }
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", branch, store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*lib_access, metadata);
      std::uint64_t number = 1;
      if (parent != Hash32{})
        number = (co_await state::open_state_header(*lib_access, parent)).value()->header().revision_number + 1;
      (*built)->update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = *digest;
      });
      auto stored = co_await state::store_state(**built, *lib_access);
      EXPECT_TRUE(stored);
      co_return *stored;
    }());
  }

  // The key is derived from the record's name, the linked repository and the branch, so the record
  // sits apart from the parent's record for the same branch. A failed ASSERT_TRUE returns from
  // this helper alone: the test is marked as failed, but its caller carries on.
  void lib_record(std::string_view record, const BranchId& branch, const Hash32& value) {
    const auto key = branch::derive_branch_record_key(record, kLinkedLib, branch);
    mutable_store::Value32 v{};
    std::copy(value.begin(), value.end(), v.begin());
    ASSERT_TRUE(call.run([&]() -> asio::awaitable<bool> {
      auto stored = co_await repo->record->stores.mutable_store->store(kLinkedLib, key.hash, v,
                                                                       static_cast<std::uint32_t>(key.kind));
      co_return stored.has_value();
    }()));
  }

  // Two steps in a fixed order: the block is stored as a blob first, and then the branch's
  // metadata record is pointed at the address which that step returned.
  void lib_stack(const BranchId& id, std::vector<branch::BranchPoint> stack) {
    const branch::MetadataBlock block = link_merge_stack_block(id, stack);
    auto h = lib_handle();
    auto address = call.run(branch::write_branch_metadata_blob(h, block));
    ASSERT_TRUE(address.has_value());
    lib_record(branch::kBranchMetadataRecord, id, *address);
  }

  // The parent's revision: its own files and the link at vendor/b pinning
  // `pin` (none for an all-zero pin).
  Hash32 commit_top(const Hash32& pin, std::map<std::string, std::string> own = {{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}},
                    const Hash32& parent = {}, const BranchId& on = kMain) {
    // The link is added between building the tree and storing it, as it changes the state's nodes
    // and its link list. The folder vendor must already be there, so each `own` map needs a file
    // below it, such as vendor/readme.txt.
    auto built = call.run(states->build(files(own))).value();
    auto vendor = call.run(state::find_node_by_path(*built, *repo->access, "vendor", state::LinkOpener{})).value();
    if (pin != Hash32{}) add_link_at_vendor_b(*built, vendor.node, pin);
    return store_top(*built, parent, on);
  }

  // `follows`: the branch the link follows; all zero: the parent's.
  void add_link_at_vendor_b(state::State& built, state::NodeId vendor, const Hash32& pin, const char* name = "b",
                            const BranchId& follows = kMain) {
    // The pin fills the first 32 bytes of the link node's address and the linked repository's id
    // follows from byte 32. link_pin_in reads the pin back from this node.
    state::NodeAddress address{};
    std::copy(pin.begin(), pin.end(), address.begin());
    std::copy(kLinkedLib.begin(), kLinkedLib.end(), address.begin() + 32);
    // The source is the node of the linked state that the link shows. It stays 0 when everything
    // is shown. For an exposed folder it is looked up in the pinned state itself, since a node id
    // means something only within one state. lib_source replaces either result, which lets a test
    // name a node that does not exist.
    state::NodeId source = 0;
    if (!lib_exposed.empty()) {
      auto pinned = call.run(state::open_state_header(*lib_access, pin)).value();
      source = call.run(state::find_node_by_path(*pinned, *lib_access, lib_exposed, state::LinkOpener{})).value().node;
    }
    if (lib_source) source = *lib_source;
    const auto node =
        state::test::add_test_node(built, *repo->access, name, vendor, state::node_flags::Link, address, source);
    // The folder's address sums up what it holds: a link of another pin
    // makes another folder.
    state::test::poke_test_node(built, *repo->access, vendor, [&](state::Node& folder) {
      // Mixing the pin in with XOR makes the folder's address depend on the links below it. Three
      // links with one and the same pin leave that pin mixed in once, as two of them cancel out.
      for (std::size_t i = 0; i < pin.size(); ++i) folder.address[i] ^= pin[i];
    });
    // A link is recorded twice, as a node in the tree and as an entry in the state's link list,
    // joined by local_node. Both carry the pin and have to agree, so tests read the node's pin
    // with link_pin_in and the entry's with link_entry_pin_in.
    state::StateLink entry;
    entry.link_id = kLinkedLib;
    entry.branch = follows;
    entry.signature = pin;
    entry.local_node = node;
    EXPECT_TRUE(state::test::run_on_pool(state::add_state_link(built, *repo->access, entry)));
  }

  Hash32 store_top(state::State& built, const Hash32& parent, const BranchId& on) {
    // Completes and stores a parent state the way commit_lib does for the linked repository:
    // branch metadata first, then number, base and metadata digest in the header, and the store
    // last. The state is changed in place, so a caller can add links to it before this call.
    return call.run([&]() -> asio::awaitable<Hash32> {
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", on, store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*repo->access, metadata);
      std::uint64_t number = 1;
      if (parent != Hash32{})
        number = (co_await state::open_state_header(*repo->access, parent)).value()->header().revision_number + 1;
      built.update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = *digest;
      });
      auto stored = co_await state::store_state(built, *repo->access);
      EXPECT_TRUE(stored);
      co_return *stored;
    }());
  }

  void write(const std::string& path, const std::string& text) {
    // Folders on the way are created first, because opening an ofstream fails when the parent
    // folder is absent. Binary mode keeps the bytes as given, so they match the content the
    // revisions were built from.
    std::filesystem::create_directories((work / path).parent_path());
    std::ofstream out(work / path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A file that does not exist reads as an empty string, since the stream fails to open and the
  // iterator ends at once. A test that cares about absence has to ask the file system instead.
  std::string read(const std::string& path) {
    std::ifstream in(work / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Linked main and feature diverge from lib_base; the link pins main.
  // `executable`: files (lower-case paths) executable on every line.
  void diverge(const std::map<std::string, std::string>& base, const std::map<std::string, std::string>& on_main,
               const std::map<std::string, std::string>& on_feature, const std::set<std::string>& executable = {}) {
    const auto tree = [&](const std::map<std::string, std::string>& contents) {
      Tree t = files(contents);
      for (const std::string& key : executable)
        if (t.contains(key)) t[key].executable = true;
      return t;
    };
    // Each step needs a hash from an earlier one: main and feature both take lib_base as parent,
    // the branch records and the server's head need those two revisions, the parent pins lib_main,
    // and the checkout needs top.
    lib_base = commit_lib(tree(base), {}, kMain);
    lib_main = commit_lib(tree(on_main), lib_base, kMain);
    lib_feature = commit_lib(tree(on_feature), lib_base, kFeature);
    auto h = lib_handle();
    ASSERT_TRUE(call.run(branch::store_branch_latest(h, kMain, Hash32{}, lib_main, true)));
    ASSERT_TRUE(call.run(branch::store_branch_latest(h, kFeature, Hash32{}, lib_feature, true)));
    lib_stack(kMain, {});
    // The stack says that feature left main at lib_base, the revision the two linked lines share.
    // Main's own stack stays empty.
    lib_stack(kFeature, {branch::BranchPoint{lib_base, kMain}});
    // A merge inside the link takes its source from the server's head of the feature branch, so
    // the fake has to know it. A test can move this head later to change what is merged.
    server->set_branch(kFeature, lib_feature);
    top = commit_top(lib_main);
    // The checkout lists only the parent's own files. The link's folder is filled by the writes
    // below, from the linked main line that the link pins.
    check_out(files({{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}}), top, kMain);
    // The link folder shows the exposed folder's files below it.
    const auto shown = [&](const std::string& path) -> std::optional<std::string> {
      // With lib_exposed set to sub, sub/x.txt becomes x.txt in the link's folder and other/y.txt
      // has no place there. The slash in the prefix keeps a folder such as subway from counting as
      // part of sub.
      if (lib_exposed.empty()) return path;
      if (!path.starts_with(lib_exposed + "/")) return std::nullopt;
      return path.substr(lib_exposed.size() + 1);
    };
    for (const auto& [path, text] : on_main)
      if (auto at = shown(path)) write("vendor/b/" + *at, text);
    for (const std::string& key : executable)
      if (auto at = shown(key)) set_executable("vendor/b/" + *at, true);
  }

  void set_executable(const std::string& path, bool executable) {
    std::filesystem::permissions(work / path, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec,
                                 executable ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
  }
  bool is_executable(const std::string& path) {
    return (std::filesystem::status(work / path).permissions() & std::filesystem::perms::owner_exec) !=
           std::filesystem::perms::none;
  }

  MergeResult<MergeStartOutcome> merge_link(bool no_commit = false, bool reachable = true) {
    // Asks for a merge of the feature branch inside vendor/b alone. Without `reachable` the
    // request has no way to connect, which makes the linked repository inaccessible. The callback
    // copies the shared pointer to the server, so it does not depend on the fixture object.
    MergeRequest request;
    request.source_branch = kFeature;
    request.message = "merge feature in b";
    request.scope = MergeLinkScope::Link;
    request.link_path = "vendor/b";
    request.no_commit = no_commit;
    if (reachable) request.connect = [server = server]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
    };
    return call.run(run_merge_start(repo, std::move(request)));
  }

  // Puts the message and the context of each frame into one string, so that a test can search for
  // either with a single find, and a failed check prints the whole chain.
  static std::string traced(const error_set::MergeError& error) {
    std::string out = error.display();
    for (const auto& frame : error.trace().locations)
      if (frame.context) out += " <- " + std::string(*frame.context);
    return out;
  }

  // Nothing staged is answered as the all-zero hash, the same value an empty anchor holds, so
  // tests compare with Hash32{} for both.
  Hash32 staged_anchor() { return call.run(repository::load_staged_anchor(*repo)).value().value_or(Hash32{}); }

  Hash32 link_pin_in(const Hash32& state_id) {
    auto opened = call.run(state::open_state_header(*repo->access, state_id)).value();
    // The lookup ends at the link node and does not go into the linked repository, so an empty
    // opener is enough.
    auto found = call.run(state::find_node_by_path(*opened, *repo->access, "vendor/b", state::LinkOpener{})).value();
    auto node = call.run(state::read_state_node(*opened, *repo->access, found.node)).value();
    return link::link_node_pin(node);
  }
};

TEST_F(LinkMergeTest, ACleanMergeInsideTheLinkIsRealizedInItsFolderAndCommitted) {
  // Main changes x.txt; feature changes y.txt and adds z/new.txt. No file is changed on both
  // lines, so each result is taken whole from one side and nothing can conflict.
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}, {"z/new.txt", "new\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->conflicts);
  EXPECT_TRUE(merged->committed);
  EXPECT_EQ(read("vendor/b/x.txt"), "x on main\n");
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
  EXPECT_EQ(read("vendor/b/z/new.txt"), "new\n");
  EXPECT_EQ(read("top.txt"), "top\n");
  // The parent's new revision pins a revision of the linked repository that
  // merges both lines.
  EXPECT_EQ(anchor().revision, merged->id);
  const Hash32 pin = link_pin_in(merged->id);
  // The pin must be a new revision. Its first parent is the line the link pinned before, its
  // second the merged line.
  ASSERT_NE(pin, lib_main);
  auto header = call.run(state::open_state_header(*lib_access, pin)).value()->header();
  EXPECT_EQ(header.base_state, lib_main);
  EXPECT_EQ(header.second_state, lib_feature);
}

TEST_F(LinkMergeTest, NoCommitLeavesTheLinkMergeStagedWithItsMergeState) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_link(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->committed);
  // The merge's state becomes the staged anchor while the current revision stays at top. Its base
  // is top as well, so a later commit builds on the revision that was checked out.
  EXPECT_EQ(staged_anchor(), merged->id);
  EXPECT_EQ(anchor().revision, top);
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  EXPECT_EQ(staged->header().base_state, top);
  auto entries = call.run(merge::read_link_merge_state(*staged, *repo->access)).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(link_pin_in(merged->id), lib_main);
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
}

TEST_F(LinkMergeTest, AConflictInsideTheLinkMarksTheParentAndStops) {
  // Both lines change the second line of t.txt in different ways, the smallest input that cannot
  // be merged by itself.
  diverge({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_TRUE(merged->conflicts);
  EXPECT_FALSE(merged->committed);
  EXPECT_EQ(staged_anchor(), merged->id);
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  // The conflict sits in the linked repository, yet the parent's staged state has to carry the
  // marks, because a later merge start asks the parent whether a merge is in progress.
  EXPECT_TRUE(merge::has_merge_conflicts(*staged));
  EXPECT_TRUE(merge::is_merge_in_progress(*staged));
  EXPECT_EQ(call.run(merge::read_link_merge_state(*staged, *repo->access)).value().size(), 1u);
  EXPECT_NE(read("vendor/b/t.txt").find("<<<<<<<"), std::string::npos);
  // The conflict is named where the working copy holds it.
  std::vector<std::string> reported;
  for (const auto* e : events_of<MergeConflictEventData>(kMergeConflictEvent)) reported.push_back(e->path);
  EXPECT_EQ(reported, (std::vector<std::string>{"vendor/b/t.txt"}));
  auto busy = call.run(ensure_no_merge_in_progress(*repo));
  ASSERT_FALSE(busy);
}

TEST_F(LinkMergeTest, ALocalEditInsideTheLinkRefusesTheMergeAndIsKept) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // y.txt is the file the feature line changes, so the merge would have to overwrite this edit.
  // The refusal has to come before anything is staged, and the current revision stays put.
  write("vendor/b/y.txt", "mine\n");
  auto merged = merge_link();
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<error_set::LocalModifications>()) << merged.error().display();
  EXPECT_EQ(read("vendor/b/y.txt"), "mine\n");
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, top);
}

TEST_F(LinkMergeTest, ADryRunWritesNothingInTheParent) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // dry_run is set on the call context that the helpers share. It is reset right after the merge,
  // so the reads below run as normal calls.
  call.context->dry_run = true;
  auto merged = merge_link();
  call.context->dry_run = false;
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_FALSE(merged->committed);
  // A dry run answers with the current revision, since there is no new state it could name.
  EXPECT_EQ(merged->id, top);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(read("vendor/b/y.txt"), "y\n");
  EXPECT_EQ(anchor().revision, top);
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// The link names a folder its pinned state does not hold: the merge stops
// before it verifies or writes anything.
TEST_F(LinkMergeTest, AnExposedPathThatCannotBeResolvedStopsTheMerge) {
  // The small linked state has no node 4000. The value has to be set before diverge, because that
  // is where the link node is built.
  lib_source = 4000;
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_link();
  ASSERT_FALSE(merged);
  // The check looks for the step that failed, not just for a failure, so that a merge refused for
  // another reason does not pass this test.
  EXPECT_NE(traced(merged.error()).find("resolving the path the link exposes"), std::string::npos)
      << traced(merged.error());
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(read("vendor/b/y.txt"), "y\n");
}

TEST_F(LinkMergeTest, AnUnreachableLinkedRepositoryIsLeftOutAndNothingIsWritten) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_link(false, /*reachable=*/false);
  ASSERT_TRUE(merged) << merged.error().display();
  // A linked repository that cannot be reached is no error: the call succeeds, answers the current
  // revision and commits nothing. The reason travels in the event instead, one for the one link
  // left out.
  EXPECT_EQ(merged->id, top);
  EXPECT_FALSE(merged->committed);
  const auto left_out = events_of<LinkLeftOutEventData>(kLinkLeftOutEvent);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0]->reason, static_cast<std::uint32_t>(LinkLeftOut::Inaccessible));
  // The record lies as the kind's layout: the path, the repository, a byte.
  const auto at = [](const auto& member) { return reinterpret_cast<std::uintptr_t>(&member); };
  EXPECT_LT(at(left_out[0]->path), at(left_out[0]->repository));
  EXPECT_LT(at(left_out[0]->repository), at(left_out[0]->reason));
  EXPECT_EQ(sizeof(left_out[0]->reason), 1u);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(read("vendor/b/y.txt"), "y\n");
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// The server's head of the source branch shows nothing the pin lacks: the
// link is left out with the skip line and reason 3, and nothing is written.
TEST_F(LinkMergeTest, ASourceHeadWithoutContentDivergenceIsLeftOutAndNothingIsWritten) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // The server's head of feature is moved onto lib_main, the revision the link already pins, while
  // the local record of the branch still says lib_feature. Leaving the link out therefore shows
  // that the server's head decides what is merged.
  server->set_branch(kFeature, lib_main);
  // The capture has to exist before the merge runs, or the skip line would be logged unseen.
  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(merged->id, top);
  EXPECT_FALSE(merged->committed);
  EXPECT_TRUE(log.contains(base::kLogInfo,
                           "Skipping link merge at vendor/b — no content divergence between source and current"));
  const auto left_out = events_of<LinkLeftOutEventData>(kLinkLeftOutEvent);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0]->reason, static_cast<std::uint32_t>(LinkLeftOut::NoContentDivergence));
  EXPECT_EQ(left_out[0]->path, "vendor/b");
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, top);
  EXPECT_EQ(read("vendor/b/y.txt"), "y\n");
}

TEST_F(LinkMergeTest, AbortingAConflictedLinkMergeRestoresTheLinkFolderAndEndsTheMerge) {
  // t.txt conflicts and u.txt merges cleanly to the feature content, so the abort has to take back
  // both kinds of write: the file with markers and the one the merge simply replaced.
  diverge({{"t.txt", "one\ntwo\nthree\n"}, {"u.txt", "u\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}, {"u.txt", "u\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}, {"u.txt", "u on feature\n"}});
  const auto before = disk();
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  ASSERT_EQ(read("vendor/b/u.txt"), "u on feature\n");
  // No link is named and links are not ignored, which is the widest reach of the abort: the
  // parent's merge and the linked merges end together.
  auto aborted = call.run(abort_merge(*repo, std::nullopt, false));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_TRUE(call.run(ensure_no_merge_in_progress(*repo)));
  EXPECT_EQ(anchor().revision, top);
}

TEST_F(LinkMergeTest, AbortingALinkConflictGivesTheFileItsContentAndExecutableBitBack) {
  diverge({{"t.sh", "one\ntwo\nthree\n"}, {"u.txt", "u\n"}}, {{"t.sh", "one\ntwo main\nthree\n"}, {"u.txt", "u\n"}},
          {{"t.sh", "one\ntwo feature\nthree\n"}, {"u.txt", "u on feature\n"}}, {"t.sh"});
  const auto before = disk();
  ASSERT_TRUE(is_executable("vendor/b/t.sh"));
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  ASSERT_NE(read("vendor/b/t.sh").find("<<<<<<<"), std::string::npos);
  // Two ways the file can look when the abort begins. In the second, the content already equals
  // main's, so comparing contents alone would find nothing to do and leave the executable bit
  // lost.
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: the merge's markers stay
  } cases[] = {{"markers, bit lost", std::nullopt}, {"content put back by hand, bit lost", "one\ntwo main\nthree\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) write("vendor/b/t.sh", *c.content);
    set_executable("vendor/b/t.sh", false);
    // A side file next to the conflicted one. The comparison with the listing taken before the
    // merge requires that the abort removes it too.
    write("vendor/b/t.sh~mine", "side\n");
    auto aborted = call.run(abort_merge(*repo, std::nullopt, false));
    ASSERT_TRUE(aborted) << traced(aborted.error());
    EXPECT_EQ(disk(), before);
    EXPECT_TRUE(is_executable("vendor/b/t.sh"));
    EXPECT_EQ(staged_anchor(), Hash32{});
    // Only the first case gets here. Its abort ended the merge, so the second case needs a fresh
    // conflict to start from; after the second case none is needed.
    if (!c.content) {
      merged = merge_link();
      ASSERT_TRUE(merged) << merged.error().display();
      ASSERT_TRUE(merged->conflicts);
    }
  }
}

TEST_F(LinkMergeTest, AbortingALinkConflictNeverChangesWhatALinkInItsPlaceLeadsTo) {
  diverge({{"t.sh", "one\ntwo\nthree\n"}, {"u.txt", "u\n"}}, {{"t.sh", "one\ntwo main\nthree\n"}, {"u.txt", "u\n"}},
          {{"t.sh", "one\ntwo feature\nthree\n"}, {"u.txt", "u on feature\n"}}, {"t.sh"});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(merged->conflicts);
  // The user's own file outside the working copy, holding the pre-merge content.
  const std::filesystem::path outside = work.parent_path() / "outside-t.sh";
  { std::ofstream(outside, std::ios::binary) << "one\ntwo main\nthree\n"; }
  // The outside file starts without an executable bit, so the check after the abort can tell
  // whether the abort changed it.
  std::filesystem::permissions(outside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(work / "vendor/b/t.sh");
  // t.sh is now a symbolic link to a file with exactly the content the abort wants to restore.
  // Following it would find the content right and set the executable bit on the file outside. The
  // abort has to put a regular file in the link's place instead.
  std::filesystem::create_symlink(outside, work / "vendor/b/t.sh");
  auto aborted = call.run(abort_merge(*repo, std::nullopt, false));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(std::filesystem::status(outside).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_FALSE(std::filesystem::is_symlink(work / "vendor/b/t.sh"));
  EXPECT_EQ(read("vendor/b/t.sh"), "one\ntwo main\nthree\n");
  EXPECT_TRUE(is_executable("vendor/b/t.sh"));
  // The file lies beside the working copy, not in it, so the test removes it itself.
  std::filesystem::remove(outside);
}

TEST_F(LinkMergeTest, AbortingACleanLinkMergeTakesBackItsFilesAndPin) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}, {"z/new.txt", "new\n"}});
  const auto before = disk();
  // Left uncommitted, because the abort works on a staged merge and a committed one would have
  // none.
  auto merged = merge_link(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before);
  EXPECT_TRUE(call.run(ensure_no_merge_in_progress(*repo)));
  const Hash32 staged = staged_anchor();
  // The abort may end with or without a staged state. If there is one, it must pin lib_main again
  // and must not count as a merge in progress any more.
  if (staged != Hash32{}) {
    EXPECT_EQ(link_pin_in(staged), lib_main);
    auto header = call.run(state::open_state_header(*repo->access, staged)).value();
    EXPECT_FALSE(merge::is_merge_in_progress(*header));
  }
}

// The link folder's files are recorded as the parent's, below the link: a
// file the abort removes there loses that record, on disk too.
TEST_F(LinkMergeTest, AbortingALinkMergeForgetsTheRecordsOfTheFilesItRemoves) {
  diverge({{"x.txt", "x\n"}}, {{"x.txt", "x on main\n"}}, {{"x.txt", "x\n"}, {"z/new.txt", "new\n"}});
  auto merged = merge_link(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_TRUE(std::filesystem::exists(work / "vendor/b/z/new.txt"));
  ASSERT_TRUE(repo->modified_time_table);
  // Both keys get the same time and differ only in the link's folder in front. The abort removes
  // vendor/b/z/new.txt, so that record has to go, while z/new.txt belongs to the parent and stays.
  repo->modified_time_table->record_modified_times(std::vector<state::ModifiedTimeRecord>{
      {state::modified_time_cache_key("vendor/b/z/new.txt"), 1234}, {state::modified_time_cache_key("z/new.txt"), 1234}});
  // Writing the table out before the abort puts both records on disk. Without this, the check of
  // the file below could pass although the abort never updated it.
  repo->modified_time_table->write_modified_time_records();

  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  ASSERT_FALSE(std::filesystem::exists(work / "vendor/b/z/new.txt"));
  // A second table opened from the records on disk shows what was saved, beside the live table in
  // memory. Both have to agree on which record is gone.
  state::ModifiedTimeTable on_disk(repo->access_guard->canonical_folder / "records");
  for (state::ModifiedTimeTable* table : {repo->modified_time_table.get(), &on_disk}) {
    EXPECT_EQ(table->get_modified_time(state::modified_time_cache_key("vendor/b/z/new.txt")).value, std::nullopt);
    EXPECT_EQ(table->get_modified_time(state::modified_time_cache_key("z/new.txt")).value,
              std::optional<std::uint64_t>(1234))
        << "a path of the parent's own is no path of the link's";
  }
}

TEST_F(LinkMergeTest, AbortingAMergeOfLinksOnlyEndsItWithTheDiscard) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  const auto before = disk();
  auto merged = merge_link(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  // The staged merge is one by its link merge state alone.
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  // Confirms the premise: the header carries none of the in-progress marks, so the abort can know
  // of this merge only from its recorded link entries.
  ASSERT_EQ(staged->header().flags & merge::kMergeInProgressMarks, 0u);
  auto aborted = call.run(abort_merge(*repo, std::nullopt, false));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  const auto started = events_of<MergeAbortEventData>(17);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]->current, top);
  EXPECT_EQ(events_of<MergeAbortEventData>(18).size(), 1u);
  // The first abort discarded the staged state, so there is nothing left to end and the second is
  // refused.
  auto again = call.run(abort_merge(*repo, std::nullopt, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "No merge is in progress");
}

TEST_F(LinkMergeTest, AbortingOneLinkRestoresItsPinAndLeavesTheWorkingCopy) {
  diverge({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  const auto after_merge = disk();
  // top.txt exists but is a file, not a link, and is answered just like a path that does not
  // exist. The refusal must leave the merge as it is, since the same merge is used further down.
  auto wrong = call.run(abort_merge(*repo, std::string("top.txt"), false));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "link not found: top.txt");
  // The byte 0xFF cannot occur in valid UTF-8, so the message shows the replacement character
  // U+FFFD in its place and stays printable.
  auto garbled = call.run(abort_merge(*repo, std::string("vendor/\xFF"), false));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().display(), "link not found: vendor/\uFFFD");
  auto aborted = call.run(abort_merge(*repo, std::string("vendor/b"), false));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  // Naming one link changes the staged state alone: its pin goes back to lib_main and its entry is
  // dropped. The files, conflict markers included, stay as the merge left them.
  EXPECT_EQ(disk(), after_merge);
  const Hash32 staged = staged_anchor();
  ASSERT_NE(staged, Hash32{});
  EXPECT_EQ(link_pin_in(staged), lib_main);
  auto header = call.run(state::open_state_header(*repo->access, staged)).value();
  EXPECT_TRUE(call.run(merge::read_link_merge_state(*header, *repo->access)).value().empty());
  // The merge stays in progress: its conflict marks remain.
  EXPECT_TRUE(merge::is_merge_in_progress(*header));
}

TEST_F(LinkMergeTest, AbortingOneLinkKeepsTheOtherLinksEntriesInOrder) {
  diverge({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  // Two more links merged before and after this one, as the list records them.
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  const auto recorded = call.run(merge::read_link_merge_state(*staged, *repo->access)).value();
  ASSERT_EQ(recorded.size(), 1u);
  // Both copies equal the real entry except for their node, which is shifted by 1000 and 2000. The
  // abort matches entries by link, so these two must come through untouched.
  merge::LinkMergeStateEntry before = recorded[0], after = recorded[0];
  before.link_node = recorded[0].link_node + 1000;
  after.link_node = recorded[0].link_node + 2000;
  const std::vector<merge::LinkMergeStateEntry> three{before, recorded[0], after};
  ASSERT_TRUE(call.run(merge::serialize_link_merge_state(*staged, *repo->access, three)));
  // The entries are changed on the opened state, which is then marked, stored under a hash of its
  // own and made the staged anchor. The last step is what counts, since the abort starts from the
  // anchor.
  staged->mark_dirty();
  const Hash32 three_links = call.run(state::store_state(*staged, *repo->access)).value();
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, three_links)));
  const auto after_merge = disk();

  auto aborted = call.run(abort_merge(*repo, std::string("vendor/b"), false));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), after_merge);
  const Hash32 left = staged_anchor();
  ASSERT_NE(left, Hash32{});
  EXPECT_EQ(link_pin_in(left), lib_main);
  auto header = call.run(state::open_state_header(*repo->access, left)).value();
  const std::vector<merge::LinkMergeStateEntry> others{before, after};
  // Comparing whole lists checks the order and the bytes of the two remaining entries, not just
  // how many there are.
  EXPECT_EQ(call.run(merge::read_link_merge_state(*header, *repo->access)).value(), others);
  EXPECT_TRUE(merge::is_merge_in_progress(*header));

  // The link already taken back is no longer one the merge reached.
  auto again = call.run(abort_merge(*repo, std::string("vendor/b"), false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "link not found: vendor/b");
}

// A clean merge inside a link, left uncommitted, is a merge by its link
// merge state alone: taking its only link back must not end it unnoticed.
TEST_F(LinkMergeTest, AbortingTheOnlyLinkOfALinksOnlyMergeKeepsTheMergeInProgress) {
  diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
          {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_link(/*no_commit=*/true);
  ASSERT_TRUE(merged) << merged.error().display();
  auto marked = call.run(state::open_state_header(*repo->access, merged->id)).value();
  // The premise again: no marks in the header, so the one link entry is all that says a merge is
  // going on.
  ASSERT_EQ(marked->header().flags & merge::kMergeInProgressMarks, 0u);
  const auto after_merge = disk();

  auto aborted = call.run(abort_merge(*repo, std::string("vendor/b"), false));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), after_merge);
  const Hash32 staged = staged_anchor();
  ASSERT_NE(staged, Hash32{});
  EXPECT_EQ(link_pin_in(staged), lib_main);
  auto header = call.run(state::open_state_header(*repo->access, staged)).value();
  // No entry is left and the merge still counts as in progress. The abort of the link must
  // therefore have recorded that in another way, or the next commit would take the staged state
  // for an ordinary one.
  EXPECT_TRUE(call.run(merge::read_link_merge_state(*header, *repo->access)).value().empty());
  EXPECT_TRUE(merge::is_merge_in_progress(*header));

  // The merge is still there to end.
  auto ended = call.run(abort_merge(*repo, std::nullopt, false));
  ASSERT_TRUE(ended) << traced(ended.error());
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(LinkMergeTest, AbortingWithIgnoreLinksKeepsTheLinkedMerge) {
  diverge({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << merged.error().display();
  // The pin is noted before the abort, because keeping the linked merge means exactly this
  // revision and not just one that differs from lib_main.
  const Hash32 merged_pin = link_pin_in(merged->id);
  const auto after_merge = disk();
  // ignore_links wins over a named link.
  auto aborted = call.run(abort_merge(*repo, std::string("vendor/b"), true));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), after_merge);
  const Hash32 staged = staged_anchor();
  ASSERT_NE(staged, Hash32{});
  EXPECT_EQ(link_pin_in(staged), merged_pin);
  auto header = call.run(state::open_state_header(*repo->access, staged)).value();
  // What remains is an ordinary staged change on top of the old revision: the new pin is kept, the
  // files stay as merged, and nothing marks a merge any more.
  EXPECT_EQ(header->header().base_state, top);
  EXPECT_FALSE(merge::is_merge_in_progress(*header));
}

TEST_F(LinkMergeTest, EveryReachOfTheAbortRefusesWithoutAMerge) {
  diverge({{"x.txt", "x\n"}}, {{"x.txt", "x2\n"}}, {{"x.txt", "x3\n"}});
  // The three ways to call the abort: everything, one link, and the parent alone. Each has to find
  // out by itself that no merge is staged.
  const struct {
    std::optional<std::string> link;
    bool ignore_links;
  } reaches[] = {{std::nullopt, false}, {std::string("vendor/b"), false}, {std::nullopt, true}};
  for (const auto& reach : reaches) {
    auto refused = call.run(abort_merge(*repo, reach.link, reach.ignore_links));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("No merge is in progress"), std::string::npos) << refused.error().display();
  }
  EXPECT_EQ(staged_anchor(), Hash32{});
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// The parent diverges too: main changes its own file, feature adds one; the
// link pins the linked main on both.
class AllLinksMergeTest : public LinkMergeTest {
 protected:
  // The parent's two lines. Both have `top` as their parent once diverge_both has run, so `top` is
  // the common revision of the parent's own merge.
  Hash32 top_main{}, top_feature{};

  void parent_stack(const BranchId& id, std::vector<branch::BranchPoint> stack) {
    const branch::MetadataBlock block = link_merge_stack_block(id, stack);
    auto h = handle();
    // As in lib_stack, the blob is written first and the branch record then names its address,
    // here in the parent repository.
    auto address = call.run(branch::write_branch_metadata_blob(h, block));
    ASSERT_TRUE(address.has_value());
    set_record(branch::kBranchMetadataRecord, id, *address);
  }

  void diverge_both(const std::map<std::string, std::string>& lib_base_files,
                    const std::map<std::string, std::string>& lib_on_main,
                    const std::map<std::string, std::string>& lib_on_feature) {
    diverge(lib_base_files, lib_on_main, lib_on_feature);
    const std::map<std::string, std::string> own_main{{"top.txt", "top on main\n"}, {"vendor/readme.txt", "r\n"}};
    // Both parent revisions pin lib_main, like `top` does. The parent's own merge then moves no
    // pin, and a new pin in the result can come only from the linked merge.
    top_main = commit_top(lib_main, own_main, top, kMain);
    top_feature = commit_top(lib_main, {{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}, {"c.txt", "c\n"}}, top, kFeature);
    set_local_latest(top, kMain);
    set_local_latest(top_main, kMain);
    set_local_latest(top_feature, kFeature);
    parent_stack(kMain, {});
    parent_stack(kFeature, {branch::BranchPoint{top, kMain}});
    // Only the parent's files are listed. The files diverge wrote below vendor/b already match the
    // pin of top_main and stay as they are.
    check_out(files(own_main), top_main, kMain);
  }

  // Main keeps its own files; feature adds a link at vendor/b that main
  // lacks. Returns main's files.
  std::map<std::string, std::string> bring_in_a_new_link_on_feature() {
    lib_base = commit_lib(files({{"x.txt", "x\n"}}), {}, kMain);
    // An all-zero pin adds no link, so both `top` and top_main lack vendor/b, and the link is an
    // addition on feature alone.
    top = commit_top(Hash32{});
    const std::map<std::string, std::string> own_main{{"top.txt", "top on main\n"}, {"vendor/readme.txt", "r\n"}};
    top_main = commit_top(Hash32{}, own_main, top, kMain);
    auto built = call.run(states->build(files({{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}}))).value();
    auto vendor = call.run(state::find_node_by_path(*built, *repo->access, "vendor", state::LinkOpener{})).value();
    // The all-zero branch makes the link follow the parent's branch. The linked repository has no
    // branch record of that kind here, which is what makes the merge create one.
    add_link_at_vendor_b(*built, vendor.node, lib_base, "b", BranchId{});
    top_feature = store_top(*built, top, kFeature);
    set_local_latest(top_main, kMain);
    set_local_latest(top_feature, kFeature);
    // Callers still have to record the branch metadata and check the files out, since one of the
    // tests needs a metadata block of its own.
    return own_main;
  }

  MergeResult<MergeStartOutcome> merge_all(bool no_commit = false) {
    MergeRequest request;
    request.source_branch = kFeature;
    request.message = "merge feature everywhere";
    request.scope = MergeLinkScope::AllLinks;
    request.no_commit = no_commit;
    // The fake server answers for one repository's branches: the parent's
    // revision is chosen here, the linked repository's head is the server's.
    request.source_revision = top_feature;
    request.connect = [server = server]()
        -> asio::awaitable<branch::TransportResult<std::shared_ptr<service_client::RemoteConnection>>> {
      co_return std::static_pointer_cast<service_client::RemoteConnection>(server);
    };
    return call.run(run_merge_start(repo, std::move(request)));
  }
};

TEST_F(AllLinksMergeTest, EveryLinkedRepositoryAndTheParentAreMergedAndCommitted) {
  // Four files show the four sources: top.txt changed on the parent's main, c.txt added on its
  // feature, x.txt changed on the linked main and y.txt on the linked feature.
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  EXPECT_TRUE(merged->committed);
  EXPECT_EQ(read("top.txt"), "top on main\n");
  EXPECT_EQ(read("c.txt"), "c\n");
  EXPECT_EQ(read("vendor/b/x.txt"), "x on main\n");
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
  EXPECT_EQ(anchor().revision, merged->id);
  auto header = call.run(state::open_state_header(*repo->access, merged->id)).value()->header();
  // Both repositories get a true merge revision. The parent's has its two lines as parents, and
  // the revision it pins has the two linked lines as parents.
  EXPECT_EQ(header.base_state, top_main);
  EXPECT_EQ(header.second_state, top_feature);
  const Hash32 pin = link_pin_in(merged->id);
  auto linked = call.run(state::open_state_header(*lib_access, pin)).value()->header();
  EXPECT_EQ(linked.base_state, lib_main);
  EXPECT_EQ(linked.second_state, lib_feature);
}

// The parent's staged anchors as the merge writes them, in order.
class RecordedStagedAnchors final : public state::StagedAnchorStore {
 public:
  // Wraps the repository's own anchor store. Loads pass through unchanged; a store is noted first
  // and then forwarded, so the list also holds an address whose forwarding failed.
  explicit RecordedStagedAnchors(std::shared_ptr<state::StagedAnchorStore> inner) : inner_(std::move(inner)) {}
  asio::awaitable<state::StateResult<std::optional<Hash32>>> load() override { co_return co_await inner_->load(); }
  asio::awaitable<state::StateResult<void>> store(const Hash32& address) override {
    stored.push_back(address);
    co_return co_await inner_->store(address);
  }
  std::vector<Hash32> stored;

 private:
  std::shared_ptr<state::StagedAnchorStore> inner_;
};

// Whatever step fails after the first linked repository is applied, the
// staged anchor left behind names it, so the merge resumes and the abort
// takes it back.
TEST_F(AllLinksMergeTest, EveryStagedAnchorAfterACheckpointNamesTheMergedLinks) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto recorded = std::make_shared<RecordedStagedAnchors>(repo->staged_anchor);
  // Installed before the merge starts, so no anchor goes unseen. The test keeps its own pointer to
  // read the list afterwards.
  repo->staged_anchor = recorded;
  auto merged = merge_all(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  EXPECT_EQ(read("c.txt"), "c\n");
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
  ASSERT_GE(recorded->stored.size(), 2u) << "a checkpoint, then the merged state";
  EXPECT_EQ(recorded->stored.back(), merged->id);
  for (const Hash32& id : recorded->stored) {
    auto staged = call.run(state::open_state_header(*repo->access, id)).value();
    // Each staged state must hold one entry, for the one link here. An anchor without it would let
    // a resumed merge run the linked merge a second time and leave the abort unaware of the
    // folder.
    EXPECT_EQ(call.run(merge::read_link_merge_state(*staged, *repo->access)).value().size(), 1u);
  }
}

// A checkpoint naming a link the state no longer holds: that entry stays
// in the merge state, and the links it does not name are merged.
TEST_F(AllLinksMergeTest, AResumedEntryWithoutItsLinkIsPassedOver) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto checkpoint = call.run(state::open_state_header(*repo->access, top_main)).value();
  const auto listed = call.run(link::list_links(*checkpoint, *repo->access)).value();
  ASSERT_EQ(listed.size(), 1u);
  // A true entry of the listed link with its node moved by 1000, so that it matches nothing the
  // state lists.
  merge::LinkMergeStateEntry gone = link_merge_state_entry_of(listed[0]);
  gone.link_node = listed[0].local_node + 1000;
  // The checkpoint is built on top_main's own state: base, entries and marks are set, then it is
  // stored and made the staged anchor, where the next merge start looks for a merge to resume.
  merge::set_base_state_id(*checkpoint, top_main);
  const std::vector<merge::LinkMergeStateEntry> entries{gone};
  ASSERT_TRUE(call.run(merge::serialize_link_merge_state(*checkpoint, *repo->access, entries)));
  merge::mark_merge_conflicts(*checkpoint);
  checkpoint->mark_dirty();
  const Hash32 stored = call.run(state::store_state(*checkpoint, *repo->access)).value();
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, stored)));

  auto merged = merge_all(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  EXPECT_EQ(read("vendor/b/x.txt"), "x on main\n");
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  const auto recorded = call.run(merge::read_link_merge_state(*staged, *repo->access)).value();
  ASSERT_EQ(recorded.size(), 2u);
  // The old entry keeps its place at the front and the link merged in this run is added after it,
  // so resuming does not reorder what was recorded before.
  EXPECT_EQ(recorded[0].link_node, gone.link_node);
  EXPECT_EQ(recorded[1].link_node, listed[0].local_node);
}

TEST_F(AllLinksMergeTest, ALinkTheMergeBringsInGetsTheParentsBranchInItsRepository) {
  const auto own_main = bring_in_a_new_link_on_feature();
  parent_stack(kMain, {});
  parent_stack(kFeature, {branch::BranchPoint{top, kMain}});
  check_out(files(own_main), top_main, kMain);

  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_EQ(read("vendor/b/x.txt"), "x\n");
  const auto creates = server->creates();
  // One branch is created on the server, with the parent's branch id and the name from the
  // parent's metadata. The event repeats the path, the repository and the branch for the link that
  // caused it.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].id, kMain);
  EXPECT_EQ(creates[0].name, "main");
  const auto reported = events_of<link::LinkEvent>(118);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]->path.view(), "vendor/b");
  EXPECT_EQ(reported[0]->repository, kLinkedLib);
  EXPECT_EQ(reported[0]->branch, kMain);
}

// The call settled its identity on an earlier repository open: the branch
// in the linked repository is made by that identity.
TEST_F(AllLinksMergeTest, ALinkBranchIsCreatedByTheIdentityTheCallActsAs) {
  const auto own_main = bring_in_a_new_link_on_feature();
  parent_stack(kMain, {});
  parent_stack(kFeature, {branch::BranchPoint{top, kMain}});
  check_out(files(own_main), top_main, kMain);
  // The call's identity is settled before the merge and differs from the one stored with the
  // repository. The check right after the fill makes sure of that, or the creator seen below would
  // not tell which of the two was used.
  call.context->identity_slot = std::make_shared<storage::CallIdentitySlot>();
  ASSERT_TRUE(call.context->identity_slot->fill_if_empty("caller@example.test"));
  ASSERT_NE(repo->identity.value_or(""), "caller@example.test");

  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  const auto creates = server->creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].creator, "caller@example.test");
}

// The branch a new link needs is named after the parent's branch; metadata
// without that name fails the merge with the read that found it missing.
TEST_F(AllLinksMergeTest, AParentBranchWithoutANameFailsTheLinkBranchWithTheNameRead) {
  const auto own_main = bring_in_a_new_link_on_feature();
  // The block holds a category but no name. It can be read as such, so the failure comes from
  // looking up the name and not from an unreadable block.
  branch::MetadataBlock unnamed;
  ASSERT_TRUE(branch::set_metadata_text(unnamed, branch::kMetaCategory, "work"));
  auto h = handle();
  auto address = call.run(branch::write_branch_metadata_blob(h, unnamed));
  ASSERT_TRUE(address.has_value());
  set_record(branch::kBranchMetadataRecord, kMain, *address);
  parent_stack(kFeature, {branch::BranchPoint{top, kMain}});
  check_out(files(own_main), top_main, kMain);

  auto merged = merge_all();
  ASSERT_FALSE(merged);
  EXPECT_TRUE(vossel::testing::has_context(merged.error(), "reading branch name from metadata")) << traced(merged.error());
  EXPECT_TRUE(vossel::testing::has_context(merged.error(), "Failed getting branch metadata")) << traced(merged.error());
  // The name has to be known before the server is asked for anything, so no half-made branch is
  // left there.
  EXPECT_TRUE(server->creates().empty());
}

TEST_F(AllLinksMergeTest, ALinkConflictStoresTheConflictStateAndLeavesTheParentsMergeUnapplied) {
  diverge_both({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
               {{"t.txt", "one\ntwo feature\nthree\n"}});
  const auto before = disk();
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_TRUE(merged->conflicts);
  EXPECT_FALSE(merged->committed);
  EXPECT_EQ(staged_anchor(), merged->id);
  // c.txt is the file the parent's feature line adds, so its absence shows that the parent's own
  // merge has not been applied yet.
  EXPECT_FALSE(std::filesystem::exists(work / "c.txt")) << "the parent's merge waits for the links";
  EXPECT_NE(read("vendor/b/t.txt").find("<<<<<<<"), std::string::npos);
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  EXPECT_TRUE(merge::has_merge_conflicts(*staged));
  EXPECT_EQ(call.run(merge::read_link_merge_state(*staged, *repo->access)).value().size(), 1u);
  EXPECT_NE(link_pin_in(merged->id), lib_main);

  // A second start finds the link still in conflict and ends there.
  auto again = merge_all();
  ASSERT_TRUE(again) << traced(again.error());
  EXPECT_TRUE(again->conflicts);
  EXPECT_EQ(again->id, merged->id);

  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  // The abort has only the linked folder to take back at this point, since nothing of the parent's
  // merge was written.
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
}

// Resolving the link's conflict re-pins the link in the parent's staged
// state; merging again carries that pin, not the linked repository's
// conflicted merge result, and the parent's merge follows and commits.
TEST_F(AllLinksMergeTest, ALinkConflictResolvedByHandIsCarriedWhenTheMergeRunsAgain) {
  diverge_both({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
               {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  ASSERT_TRUE(merged->conflicts);
  // Text without markers, different from both lines. Finding it again in the committed result
  // proves that the resolved file was carried, not a new merge of the two lines.
  write("vendor/b/t.txt", "one\nboth\nthree\n");
  auto resolved = call.run(merge_resolve(*repo, {"vendor/b/t.txt"}));
  ASSERT_TRUE(resolved) << traced(resolved.error());

  auto again = merge_all();
  ASSERT_TRUE(again) << traced(again.error());
  EXPECT_FALSE(again->conflicts);
  ASSERT_TRUE(again->committed);
  EXPECT_EQ(read("c.txt"), "c\n");
  EXPECT_EQ(read("vendor/b/t.txt"), "one\nboth\nthree\n");
  auto linked = call.run(state::open_state_header(*lib_access, link_pin_in(again->id))).value();
  // The revision made by hand still counts as a merge of both linked lines. A plain commit on
  // lib_main would lose the second parent, and the next merge would bring the same changes in
  // again.
  EXPECT_EQ(linked->header().base_state, lib_main);
  EXPECT_EQ(linked->header().second_state, lib_feature);
  EXPECT_FALSE(merge::is_merge_in_progress(*linked));
}

// A run stopped after the checkpoint of a linked repository that ended in
// conflict: the next run still finds that conflict, stores the conflict
// state and leaves the parent's merge unapplied.
TEST_F(AllLinksMergeTest, AConflictedLinkBehindACheckpointKeepsTheParentsMergeUnapplied) {
  diverge_both({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
               {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  ASSERT_TRUE(merged->conflicts);
  const Hash32 linked_result = link_pin_in(merged->id);
  // A checkpoint as stored before checkpoints carried the merged pins: the
  // current state with the merge state and marks, its pin left as it was.
  auto conflict_state = call.run(state::open_state_header(*repo->access, merged->id)).value();
  const auto entries = call.run(merge::read_link_merge_state(*conflict_state, *repo->access)).value();
  // Starts from top_main, whose link still pins lib_main, and takes only the entries from the
  // conflicted state. The pin expected at the end, linked_result, therefore cannot come from this
  // checkpoint's own link node.
  auto checkpoint = call.run(state::open_state_header(*repo->access, top_main)).value();
  merge::set_base_state_id(*checkpoint, top_main);
  ASSERT_TRUE(call.run(merge::serialize_link_merge_state(*checkpoint, *repo->access, entries)));
  merge::mark_merge_conflicts(*checkpoint);
  checkpoint->mark_dirty();
  const Hash32 stored = call.run(state::store_state(*checkpoint, *repo->access)).value();
  ASSERT_TRUE(call.run(repository::store_staged_anchor(*repo, stored)));

  auto again = merge_all();
  ASSERT_TRUE(again) << traced(again.error());
  EXPECT_TRUE(again->conflicts);
  EXPECT_FALSE(again->committed);
  EXPECT_EQ(staged_anchor(), again->id);
  EXPECT_FALSE(std::filesystem::exists(work / "c.txt")) << "the parent's merge waits for the links";
  // The new conflict state takes up the linked merge's earlier result as its pin. The conflicted
  // link is found again and not merged anew.
  EXPECT_EQ(link_pin_in(again->id), linked_result);
}

TEST_F(AllLinksMergeTest, ALinkLeftOutIsReportedEvenWhenTheParentsMergeCannotBePrepared) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // Two things go wrong at once: without a connection the link is left out, and the source
  // revision names no state, so the parent's merge fails. The event has to be sent even though the
  // call ends in an error.
  MergeRequest request;
  request.source_branch = kFeature;
  request.message = "merge feature everywhere";
  request.scope = MergeLinkScope::AllLinks;
  request.source_revision = Hash32{0xEE, 0x01};  // names no stored state
  auto merged = call.run(run_merge_start(repo, std::move(request)));
  ASSERT_FALSE(merged);
  EXPECT_NE(traced(merged.error()).find("deserializing merge revision state"), std::string::npos)
      << traced(merged.error());
  const auto left_out = events_of<LinkLeftOutEventData>(kLinkLeftOutEvent);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0]->reason, static_cast<std::uint32_t>(LinkLeftOut::Inaccessible));
  EXPECT_EQ(left_out[0]->path, "vendor/b");
  EXPECT_EQ(left_out[0]->repository, kLinkedLib);
}

TEST_F(AllLinksMergeTest, ADryRunWritesNothingInTheParent) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // Taken after diverge_both and before the merge, so it covers the parent's files and the link's
  // folder alike.
  const auto before = disk();
  call.context->dry_run = true;
  auto merged = merge_all();
  call.context->dry_run = false;
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->committed);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, top_main);
}

// The parent's own merge cannot be taken back on the first try: the merged
// pins must still be there for the second.
TEST_F(AllLinksMergeTest, IgnoringLinksAfterAFailedDiscardStillKeepsTheLinkedMerge) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_all(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  const Hash32 merged_pin = link_pin_in(merged->id);
  // Confirms that the linked merge really made a new revision; otherwise keeping the pin and
  // restoring it would look the same.
  ASSERT_NE(merged_pin, lib_main);
  // A folder where the parent's merge put its new file: the discard cannot remove it.
  std::filesystem::remove(work / "c.txt");
  write("c.txt/inner/x", "x\n");
  // No link is named and links are ignored: the parent's merge should go while the linked one
  // stays.
  auto failed = call.run(abort_merge(*repo, std::nullopt, true));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(vossel::testing::has_context(failed.error(), "realizing abort changes")) << traced(failed.error());
  // The failed abort must leave the merged pin in the staged state. If it had put back the old pin
  // first, the second try would have no record of the one to keep.
  EXPECT_EQ(link_pin_in(staged_anchor()), merged_pin);

  std::filesystem::remove_all(work / "c.txt");
  // With the folder out of the way the same call goes through: c.txt is gone, and both the pin and
  // the link's files are still those of the merge.
  auto aborted = call.run(abort_merge(*repo, std::nullopt, true));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  const Hash32 staged = staged_anchor();
  ASSERT_NE(staged, Hash32{});
  EXPECT_EQ(link_pin_in(staged), merged_pin);
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
  EXPECT_FALSE(std::filesystem::exists(work / "c.txt"));
}

// The discard hands the paths dirty before the merge back; the staged state
// that takes the merged pins again must keep them marked.
TEST_F(AllLinksMergeTest, IgnoringLinksKeepsTheCarriedDirtyPathsMarked) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  auto merged = merge_all(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  const Hash32 merged_pin = link_pin_in(merged->id);
  // Written by hand to stand for a merge that began with top.txt already marked dirty. The two
  // parents are those of the merge that is staged.
  merge::MergeCarry carry;
  carry.first_parent = top_main;
  carry.second_parent = top_feature;
  carry.dirty_paths = {"top.txt"};
  ASSERT_TRUE(call.run(merge::store_merge_carry(*repo, carry)));

  auto aborted = call.run(abort_merge(*repo, std::nullopt, true));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  const Hash32 staged = staged_anchor();
  ASSERT_NE(staged, Hash32{});
  EXPECT_EQ(link_pin_in(staged), merged_pin);
  auto opened = call.run(state::open_state_header(*repo->access, staged)).value();
  EXPECT_FALSE(merge::is_merge_in_progress(*opened));
  auto found = call.run(state::find_node_by_path(*opened, *repo->access, "top.txt", state::LinkOpener{})).value();
  const auto flags = call.run(state::read_state_node(*opened, *repo->access, found.node)).value().flags;
  // The flag is read from the state the abort stored last. Putting the merged pin in makes a
  // further staged state, and the mark has to be in that one as well.
  EXPECT_NE(flags & state::node_flags::Dirty, 0u);
}

// The parent's own merge would overwrite a file of the user's: refused
// before the linked repository is merged, so no folder and no checkpoint
// is left to take back.
TEST_F(AllLinksMergeTest, ALocalFileTheParentsMergeWouldOverwriteRefusesBeforeAnyLinkIsApplied) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // c.txt is the path the parent's feature line adds, and it is a file the user made. The linked
  // merge alone would go through, so a check made link by link would write vendor/b before finding
  // this.
  write("c.txt", "the user's own words\n");
  const auto before = disk();
  auto merged = merge_all();
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<error_set::LocalModifications>()) << traced(merged.error());
  EXPECT_EQ(disk(), before) << "no linked folder was merged";
  EXPECT_EQ(staged_anchor(), Hash32{}) << "no checkpoint was stored";
  // The linked repository has a staged anchor of its own, read through a view of it at vendor/b.
  // An absent anchor and an all-zero one both mean that nothing is staged.
  const auto linked_staged = call.run(repository::load_staged_anchor(*linked_repository_view(*repo, kLinkedLib, "vendor/b")));
  ASSERT_TRUE(linked_staged);
  EXPECT_TRUE(!*linked_staged || state::is_zero_hash(**linked_staged)) << "the linked repository was not staged";
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

TEST_F(LinkMergeTest, AConflictInsideTheLinkIsResolvedByHandAndCommittedThroughTheLink) {
  diverge({{"t.txt", "one\ntwo\nthree\n"}}, {{"t.txt", "one\ntwo main\nthree\n"}},
          {{"t.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << traced(merged.error());
  ASSERT_TRUE(merged->conflicts);
  // Markers left: refused; written by hand: resolved.
  auto marked = call.run(merge_resolve(*repo, {"vendor/b/t.txt"}));
  ASSERT_FALSE(marked);
  write("vendor/b/t.txt", "one\nboth\nthree\n");
  auto resolved = call.run(merge_resolve(*repo, {"vendor/b/t.txt"}));
  ASSERT_TRUE(resolved) << traced(resolved.error());

  commit::CommitRequest request;
  request.message = "merged in b";
  // The commit is run from the parent with its usual steps, yet it has to make a revision in the
  // linked repository too, because the parent can only pin a stored revision there.
  auto committed = call.run(commit::run_commit_in_filesystem_operation(
      repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(anchor().revision, *committed);
  EXPECT_EQ(read("vendor/b/t.txt"), "one\nboth\nthree\n");
  const Hash32 pin = link_pin_in(*committed);
  ASSERT_NE(pin, lib_main);
  auto linked = call.run(state::open_state_header(*lib_access, pin)).value();
  EXPECT_EQ(linked->header().base_state, lib_main);
  EXPECT_EQ(linked->header().second_state, lib_feature);
  // Committing has to clear the in-progress marks on the linked side as well, or a later merge
  // there would find this one still open.
  EXPECT_FALSE(merge::is_merge_in_progress(*linked));
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// The links a merge across links leaves alone, held against the working
// copy before anything is written. The parent's merge comes from a branch
// that re-pins vendor/b at the linked feature line (main changed x.txt,
// feature y.txt): the folder would lose x's change and get y's.
class LinkPinCheckTest : public AllLinksMergeTest {
 protected:
  Hash32 source_state{};

  void SetUp() override {
    AllLinksMergeTest::SetUp();
    diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
                 {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
    // Its own files equal those of `top`, so the pin is all that this revision changes. It is
    // built on `top`, whose link pins lib_main, and moves the link to lib_feature.
    source_state = commit_top(lib_feature, {{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}}, top, kFeature);
  }

  MergeChangeSet prepared_from(const Hash32& base, const Hash32& source) {
    // The change list stays empty, as if the parent's merge touched no node itself. A test that
    // wants the link to count as changed adds that entry on its own.
    MergeChangeSet set;
    set.base = base;
    set.source = source;
    set.target = top_main;
    return set;
  }

  MergeResult<std::vector<LinkPinComparisonRecord>> check_pins(const MergeChangeSet& set,
                                                               std::vector<state::NodeId> handled = {}) {
    // Checks top_main's links against the files on disk. The check holds a plain pointer to the
    // caller's set; that is sound because call.run finishes before this function returns.
    LinkPinCheck check;
    check.repository = repo.get();
    check.current = call.run(state::open_state_header(*repo->access, top_main)).value();
    check.prepared = &set;
    check.handled = std::move(handled);
    return call.run(check_link_pins_against_working_copy(check));
  }

  state::NodeId link_node() {
    // Node ids hold within one state, so the link is looked up in top_main, the same state that
    // check_pins passes as the current one.
    auto current = call.run(state::open_state_header(*repo->access, top_main)).value();
    return call.run(state::find_node_by_path(*current, *repo->access, "vendor/b", state::LinkOpener{})).value().node;
  }
};

TEST_F(LinkPinCheckTest, AMovedPinOverACleanFolderIsReportedAndNothingIsWritten) {
  const auto before = disk();
  // Base and current pin lib_main and the source pins lib_feature: one side moved, so its pin is
  // taken. The record names the new pin and the path, but the check itself moves nothing.
  auto checked = check_pins(prepared_from(top, source_state));
  ASSERT_TRUE(checked) << traced(checked.error());
  ASSERT_EQ(checked->size(), 1u);
  ASSERT_TRUE((*checked)[0].change.has_value());
  EXPECT_EQ((*checked)[0].change->pin, lib_feature);
  EXPECT_EQ((*checked)[0].change->path, "vendor/b");
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(LinkPinCheckTest, ALocalEditTheNewPinWouldOverwriteRefusesAndIsKept) {
  // y.txt differs between lib_main and lib_feature, so following the new pin would replace this
  // edit.
  write("vendor/b/y.txt", "my own y\n");
  const auto before = disk();
  auto checked = check_pins(prepared_from(top, source_state));
  ASSERT_FALSE(checked);
  EXPECT_NE(traced(checked.error()).find("Local modifications prevent synchronization"), std::string::npos)
      << traced(checked.error());
  EXPECT_NE(traced(checked.error()).find("checking link pins against the working copy"), std::string::npos)
      << traced(checked.error());
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(read("vendor/b/y.txt"), "my own y\n");
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(LinkPinCheckTest, PinsBothSidesMovedDifferentlyAreAPinConflict) {
  // The common revision pinned the linked base; this branch moved to main,
  // the merged one to feature.
  const Hash32 old_base = commit_top(lib_base, {{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}}, {}, kMain);
  // Three different pins: lib_base in the common revision, lib_main here and lib_feature on the
  // merged branch. With both sides moved to different places there is no pin to choose.
  auto checked = check_pins(prepared_from(old_base, source_state));
  ASSERT_FALSE(checked);
  const std::string text = traced(checked.error());
  EXPECT_NE(text.find("comparing link pins with the merged branch"), std::string::npos) << text;
  EXPECT_NE(text.find("Link pin conflict at vendor/b"), std::string::npos) << text;
}

TEST_F(LinkPinCheckTest, LinksTheMergeHandlesItselfAreLeftAside) {
  // The same edit that refuses the check when the link is not left aside. Here it serves as a
  // probe: success shows that the folder was not looked at.
  write("vendor/b/y.txt", "my own y\n");
  // Merged or staged by the merge across links.
  auto handled = check_pins(prepared_from(top, source_state), {link_node()});
  ASSERT_TRUE(handled) << traced(handled.error());
  EXPECT_TRUE(handled->empty());
  // Changed by the parent's own merge: a change of the link node itself.
  MergeChangeSet set = prepared_from(top, source_state);
  state::NodeChange change;
  // The link's node is the same on both sides and the action is Keep, so it is the mere presence
  // of the link in the change list that sets it aside.
  change.action = state::change_action::Keep;
  change.from.flags = state::node_flags::Link;
  change.to.flags = state::node_flags::Link;
  change.from.mapping.path = state::PathValue::from_display("vendor/b");
  change.from.mapping.node = link_node();
  change.to.mapping = change.from.mapping;
  set.changes.push_back(change);
  auto changed = check_pins(set);
  ASSERT_TRUE(changed) << traced(changed.error());
  EXPECT_TRUE(changed->empty());
  EXPECT_EQ(read("vendor/b/y.txt"), "my own y\n");
}

TEST_F(LinkPinCheckTest, AnUnmovedPinNeedsNoCheck) {
  write("vendor/b/y.txt", "my own y\n");
  // `top`, top_main and top_feature all pin lib_main. The record is there without a change, so the
  // local edit is no obstacle.
  auto checked = check_pins(prepared_from(top, top_feature));
  ASSERT_TRUE(checked) << traced(checked.error());
  ASSERT_EQ(checked->size(), 1u);
  EXPECT_FALSE((*checked)[0].change.has_value());
}

TEST_F(LinkPinCheckTest, AFileTheNewPinDoesNotTouchDoesNotRefuse) {
  // notes.txt is in neither linked revision, so moving the pin neither writes nor deletes it.
  write("vendor/b/notes.txt", "mine\n");
  auto checked = check_pins(prepared_from(top, source_state));
  ASSERT_TRUE(checked) << traced(checked.error());
  ASSERT_EQ(checked->size(), 1u);
  EXPECT_TRUE((*checked)[0].change.has_value());
  EXPECT_EQ(read("vendor/b/notes.txt"), "mine\n");
}

TEST_F(LinkPinCheckTest, AMissingEndpointFailsAsSuch) {
  Hash32 missing{};
  missing.fill(0x5A);
  // The source hash names no stored state. The failure must come from opening the endpoints, not
  // appear as a link without a change.
  auto checked = check_pins(prepared_from(top, missing));
  ASSERT_FALSE(checked);
  EXPECT_NE(traced(checked.error()).find("deserializing diff endpoint states"), std::string::npos)
      << traced(checked.error());
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// The parent's own merge moves the pin of vendor/b: its base, main and
// feature revisions pin linked revisions of their own; main also changes
// top.txt and feature adds c.txt. The merge stays in the parent (its
// default scope): the link folder follows the pin the merge chooses.
enum class LibAt { None, Base, Main, Feature };

// One row of the table: where the common, the main and the feature revision of the parent pin the
// link, and what the merge makes of it. `result` is read for accepted rows alone, as a refused row
// returns before it is used.
struct PinCarryCase {
  const char* name;
  LibAt base, on_main, on_feature;
  const char* local_edit;  // in vendor/b before the merge; null: none
  // Null: the merge commits and the folder holds `result`'s files.
  const char* refusal;
  LibAt result;
};

class PinCarryTable : public AllLinksMergeTest, public ::testing::WithParamInterface<PinCarryCase> {
 protected:
  // The three trees differ so that each kind of write occurs: from main to feature x.txt and y.txt
  // are rewritten, old/gone.txt is deleted along with its folder, and z/new.txt is created.
  const std::map<std::string, std::string> lib_base_files{{"x.txt", "x\n"}, {"y.txt", "y\n"}, {"old/gone.txt", "g\n"}};
  const std::map<std::string, std::string> lib_main_files{{"x.txt", "x on main\n"}, {"y.txt", "y\n"}, {"old/gone.txt", "g\n"}};
  const std::map<std::string, std::string> lib_feature_files{
      {"x.txt", "x\n"}, {"y.txt", "y on feature\n"}, {"z/new.txt", "new\n"}};

  // lib_files_at returns references, so the case without a link needs an empty map that outlives
  // the call; a temporary would dangle.
  const std::map<std::string, std::string> no_files;

  Hash32 lib_at(LibAt at) const {
    // None becomes the all-zero hash, which commit_top takes as the order to add no link at all.
    return at == LibAt::None ? Hash32{} : at == LibAt::Base ? lib_base : at == LibAt::Main ? lib_main : lib_feature;
  }
  const std::map<std::string, std::string>& lib_files_at(LibAt at) const {
    return at == LibAt::None   ? no_files
           : at == LibAt::Base ? lib_base_files
           : at == LibAt::Main ? lib_main_files
                               : lib_feature_files;
  }

  // The working copy on main: its own files and vendor/b as main pins it.
  void diverge_pins(LibAt base, LibAt on_main, LibAt on_feature) {
    // diverge supplies the linked revisions; the parent revisions it made are then replaced by
    // three that pin what the row asks for. The pins are arguments and not read from GetParam, so
    // the plain tests of this fixture can use this as well.
    diverge(lib_base_files, lib_main_files, lib_feature_files);
    const std::map<std::string, std::string> own{{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}};
    const std::map<std::string, std::string> own_main{{"top.txt", "top on main\n"}, {"vendor/readme.txt", "r\n"}};
    const Hash32 parent_base = commit_top(lib_at(base), own, {}, kMain);
    top_main = commit_top(lib_at(on_main), own_main, parent_base, kMain);
    auto own_feature = own;
    own_feature["c.txt"] = "c\n";
    top_feature = commit_top(lib_at(on_feature), own_feature, parent_base, kFeature);
    set_local_latest(parent_base, kMain);
    set_local_latest(top_main, kMain);
    set_local_latest(top_feature, kFeature);
    parent_stack(kMain, {});
    parent_stack(kFeature, {branch::BranchPoint{parent_base, kMain}});
    // diverge filled vendor/b with main's linked files. They must go first, or a row that pins
    // another revision, or none, would start with files left over from it.
    std::filesystem::remove_all(work / "vendor/b");
    check_out(files(own_main), top_main, kMain);
    for (const auto& [path, text] : lib_files_at(on_main)) write("vendor/b/" + path, text);
  }

  MergeResult<MergeStartOutcome> merge_parent(bool no_commit = false) {
    // Sets neither a scope nor a connection, so the merge stays in the parent and works from the
    // states in the local store.
    MergeRequest request;
    request.source_branch = kFeature;
    request.message = "merge feature";
    request.no_commit = no_commit;
    request.source_revision = top_feature;
    return call.run(run_merge_start(repo, std::move(request)));
  }

  // What vendor/b holds, file by file.
  std::map<std::string, std::string> link_folder() {
    std::map<std::string, std::string> out;
    // The iterator would throw for a folder that does not exist. An empty answer also compares
    // equal to the files expected for a revision without the link.
    if (!std::filesystem::exists(work / "vendor/b")) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work / "vendor/b"))
      if (entry.is_regular_file())
        out[std::filesystem::relative(entry.path(), work / "vendor/b").generic_string()] = read(
            std::filesystem::relative(entry.path(), work).generic_string());
    return out;
  }

  // Reads the pin from the link list, where link_pin_in reads it from the node. The merge has to
  // move both, and checking just one would miss a state in which they disagree.
  Hash32 link_entry_pin_in(const Hash32& state_id) {
    auto opened = call.run(state::open_state_header(*repo->access, state_id)).value();
    auto found = call.run(state::find_node_by_path(*opened, *repo->access, "vendor/b", state::LinkOpener{})).value();
    auto entry = call.run(state::find_state_link(*opened, *repo->access, kLinkedLib, found.node));
    EXPECT_TRUE(entry) << entry.error().display();
    return entry ? entry->signature : Hash32{};
  }
};

TEST_P(PinCarryTable, TheLinkFolderFollowsThePinTheMergeChooses) {
  const PinCarryCase& c = GetParam();
  diverge_pins(c.base, c.on_main, c.on_feature);
  // The edit is made after the checkout and before the listing is taken, so a refused merge has to
  // leave it in place.
  if (c.local_edit) write(std::string("vendor/b/") + c.local_edit, "my own edit\n");
  const auto before = disk();
  auto merged = merge_parent();
  if (c.refusal) {
    ASSERT_FALSE(merged);
    // The row gives only the fixed part of the message. In a pin conflict the hashes follow it,
    // and they are checked in a test of their own.
    EXPECT_NE(traced(merged.error()).find(c.refusal), std::string::npos) << traced(merged.error());
    EXPECT_EQ(disk(), before) << "nothing is written";
    EXPECT_EQ(staged_anchor(), Hash32{});
    EXPECT_EQ(anchor().revision, top_main);
    return;
  }
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  ASSERT_TRUE(merged->committed);
  EXPECT_EQ(anchor().revision, merged->id);
  EXPECT_EQ(read("top.txt"), "top on main\n");
  EXPECT_EQ(read("c.txt"), "c\n");
  // Whole maps are compared, so a file left behind counts as a failure just as much as one that
  // was not written.
  EXPECT_EQ(link_folder(), lib_files_at(c.result));
  EXPECT_FALSE(std::filesystem::exists(work / "vendor/b/old")) << "a folder the new pin lacks goes";
  EXPECT_EQ(link_pin_in(merged->id), lib_at(c.result));
  EXPECT_EQ(link_entry_pin_in(merged->id), lib_at(c.result));
}

TEST_F(PinCarryTable, ADryRunWithAMovedPinWritesNothing) {
  diverge_pins(LibAt::Main, LibAt::Main, LibAt::Feature);
  const auto before = disk();
  // The pin would move here, so there are link files to write and files to delete; a dry run must
  // do neither and still answer with success.
  call.context->dry_run = true;
  auto merged = merge_parent();
  call.context->dry_run = false;
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->committed);
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, top_main);
}

INSTANTIATE_TEST_SUITE_P(
    Links, PinCarryTable,
    ::testing::Values(
        PinCarryCase{"MovedOnFeatureOnly", LibAt::Main, LibAt::Main, LibAt::Feature, nullptr, nullptr, LibAt::Feature},
        PinCarryCase{"MovedOnMainOnly", LibAt::Main, LibAt::Feature, LibAt::Main, nullptr, nullptr, LibAt::Feature},
        PinCarryCase{"MovedOnBothToTheSameRevision", LibAt::Main, LibAt::Feature, LibAt::Feature, nullptr, nullptr,
                     LibAt::Feature},
        PinCarryCase{"MovedOnBothToDifferentRevisions", LibAt::Base, LibAt::Main, LibAt::Feature, nullptr,
                     "Link pin conflict at vendor/b (flag change): this branch pins ", LibAt::Main},
        PinCarryCase{"ALocalEditTheNewPinWouldOverwrite", LibAt::Main, LibAt::Main, LibAt::Feature, "y.txt",
                     "Local modifications prevent synchronization", LibAt::Main},
        PinCarryCase{"ALocalEditOfAFileTheNewPinDeletes", LibAt::Main, LibAt::Main, LibAt::Feature, "old/gone.txt",
                     "Local modifications prevent synchronization", LibAt::Main},
        PinCarryCase{"AddedOnFeature", LibAt::None, LibAt::None, LibAt::Feature, nullptr, nullptr, LibAt::Feature},
        PinCarryCase{"AddedOverALocalFileOfItsOwnPath", LibAt::None, LibAt::None, LibAt::Feature, "y.txt",
                     "Local modifications prevent synchronization", LibAt::None}),
    [](const ::testing::TestParamInfo<PinCarryCase>& info) { return std::string(info.param.name); });

TEST_F(PinCarryTable, APinTakenFromTheMergedBranchIsLogged) {
  diverge_pins(LibAt::Main, LibAt::Main, LibAt::Feature);
  std::vector<std::string> lines;
  {
    // The lines are copied out because the capture ends with this block, while the comparison
    // comes after it.
    vossel::testing::LogCapture log(base::kLogInfo, link::kLinkLogTarget);
    auto merged = merge_parent();
    ASSERT_TRUE(merged) << traced(merged.error());
    for (const auto& line : log.lines()) lines.push_back(line.message);
  }
  const std::string expected = "Link vendor/b pin " + state::hex_lower(lib_main) + " -> " + state::hex_lower(lib_feature) +
                               " from merged branch";
  // Exactly one line is wanted: none would hide the move, and a second would mean the pin was
  // reported again when it was applied.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << ::testing::PrintToString(lines);
}

TEST_F(PinCarryTable, ThePinConflictNamesBothPins) {
  diverge_pins(LibAt::Base, LibAt::Main, LibAt::Feature);
  auto merged = merge_parent();
  ASSERT_FALSE(merged);
  const std::string text = traced(merged.error());
  EXPECT_NE(text.find("this branch pins " + state::hex_lower(lib_main) + ", the merged branch pins " +
                      state::hex_lower(lib_feature)),
            std::string::npos)
      << text;
  // The message also has to offer the command with the link's own path filled in, so that the user
  // can choose a pin by hand.
  EXPECT_NE(text.find("`vossel link update vendor/b --pin <revision>`"), std::string::npos) << text;
}

TEST_F(PinCarryTable, AnUntrackedFileInTheLinkFolderStaysAndDoesNotRefuse) {
  diverge_pins(LibAt::Main, LibAt::Main, LibAt::Feature);
  // The file belongs to neither pinned revision. It is not in the way of the new files, and
  // replacing the folder as a whole would wrongly take it along.
  write("vendor/b/notes.txt", "mine\n");
  auto merged = merge_parent();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_TRUE(merged->committed);
  EXPECT_EQ(read("vendor/b/notes.txt"), "mine\n");
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
}

TEST_F(PinCarryTable, AbortAfterAnAddedLinkTakesItsFolderAway) {
  diverge_pins(LibAt::None, LibAt::None, LibAt::Feature);
  const auto before = disk();
  auto merged = merge_parent(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  // Confirms the starting point: the added link's files are on disk and staged, so the abort has
  // something to remove.
  ASSERT_EQ(link_folder(), lib_feature_files);
  EXPECT_EQ(link_entry_pin_in(merged->id), lib_feature);
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before);
  // The link's folder itself has to go, not just its files, because main has no link at vendor/b.
  // The neighbour vendor/readme.txt belongs to the parent and stays.
  EXPECT_FALSE(std::filesystem::exists(work / "vendor/b"));
  EXPECT_EQ(read("vendor/readme.txt"), "r\n");
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(PinCarryTable, AbortAfterAMovedPinRestoresTheOldPinAndItsFiles) {
  diverge_pins(LibAt::Main, LibAt::Main, LibAt::Feature);
  const auto before = disk();
  auto merged = merge_parent(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  ASSERT_FALSE(merged->committed);
  // The staged state already pins lib_feature in the node and in the link list, while the current
  // revision still pins lib_main. That is where the abort gets the old pin from.
  ASSERT_EQ(staged_anchor(), merged->id);
  EXPECT_EQ(link_pin_in(merged->id), lib_feature);
  EXPECT_EQ(link_entry_pin_in(merged->id), lib_feature);
  EXPECT_EQ(link_folder(), lib_feature_files);

  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before) << "the old pin's files are back, the merge's gone";
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(anchor().revision, top_main);
  // The revision itself was never changed, so once the staged state is gone the old pin is in
  // force again.
  EXPECT_EQ(link_pin_in(anchor().revision), lib_main);
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// Three links, vendor/b, vendor/c and vendor/d, pin the linked main line on
// every parent revision; the merge brings the linked feature line into each.
class ThreeLinksMergeTest : public AllLinksMergeTest {
 protected:
  Hash32 commit_three_links(const std::map<std::string, std::string>& own, const Hash32& parent, const BranchId& on) {
    auto built = call.run(states->build(files(own))).value();
    auto vendor = call.run(state::find_node_by_path(*built, *repo->access, "vendor", state::LinkOpener{})).value();
    // All three links pin the same revision of the same repository under different names, so each
    // needs its own node and list entry but none needs linked revisions of its own.
    for (const char* name : {"b", "c", "d"}) add_link_at_vendor_b(*built, vendor.node, lib_main, name);
    return store_top(*built, parent, on);
  }

  void diverge_three() {
    diverge({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
            {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
    const std::map<std::string, std::string> own{{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}};
    const std::map<std::string, std::string> own_main{{"top.txt", "top on main\n"}, {"vendor/readme.txt", "r\n"}};
    // diverge leaves `top` with a single link, so these revisions get a common start of their own
    // with all three. Feature's stack below names `start` for the same reason.
    const Hash32 start = commit_three_links(own, {}, kMain);
    top_main = commit_three_links(own_main, start, kMain);
    top_feature = commit_three_links({{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}, {"c.txt", "c\n"}}, start,
                                     kFeature);
    set_local_latest(start, kMain);
    set_local_latest(top_main, kMain);
    set_local_latest(top_feature, kFeature);
    parent_stack(kMain, {});
    parent_stack(kFeature, {branch::BranchPoint{start, kMain}});
    check_out(files(own_main), top_main, kMain);
    // diverge has already written vendor/b. The other two folders get the same files here, so all
    // three match the pin before the merge.
    for (const char* name : {"c", "d"}) {
      write(std::string("vendor/") + name + "/x.txt", "x on main\n");
      write(std::string("vendor/") + name + "/y.txt", "y\n");
    }
  }
};

// The three links share one linked repository, whose branch one commit
// only can advance: the merge is left staged.
TEST_F(ThreeLinksMergeTest, EveryLinkedRepositoryIsMerged) {
  diverge_three();
  // Each folder has to receive the feature content of y.txt, although the three linked merges have
  // the same source and the same pin.
  auto merged = merge_all(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  EXPECT_EQ(staged_anchor(), merged->id);
  for (const char* name : {"b", "c", "d"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(std::string("vendor/") + name + "/y.txt"), "y on feature\n");
  }
}

// The third link's folder holds a local edit its merge would overwrite: the
// merge is refused before the first linked repository is applied.
TEST_F(ThreeLinksMergeTest, ARefusalInTheThirdLinkComesBeforeAnyLinkIsApplied) {
  diverge_three();
  // Links are handled in the order b, c, d, so an edit in the last one tells a check made up front
  // from one made link by link, which would have merged b and c already.
  write("vendor/d/y.txt", "mine\n");
  const auto before = disk();
  auto merged = merge_all();
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().is<error_set::LocalModifications>()) << traced(merged.error());
  // The error names vendor/d, so with several links the user can tell which folder is in the way.
  EXPECT_NE(traced(merged.error()).find("merging link vendor/d"), std::string::npos) << traced(merged.error());
  EXPECT_EQ(disk(), before) << "no linked folder was merged";
  EXPECT_EQ(staged_anchor(), Hash32{}) << "no checkpoint was stored";
  const auto linked_staged = call.run(repository::load_staged_anchor(*linked_repository_view(*repo, kLinkedLib, "vendor/b")));
  ASSERT_TRUE(linked_staged);
  EXPECT_TRUE(!*linked_staged || state::is_zero_hash(**linked_staged)) << "no linked repository was staged";
  EXPECT_EQ(anchor().revision, top_main);
}

// The second linked repository fails to apply after the first was merged:
// the checkpoint left behind pins vendor/b at its merge result.
class InterruptedLinksMergeTest : public ThreeLinksMergeTest {
 protected:
  // The listing from before the interrupted merge, which the abort has to reproduce, and the
  // linked revision the first link ended at.
  std::map<std::string, std::string> before;
  Hash32 linked_result{};

  void interrupt_after_the_first_link() {
    diverge_three();
    before = disk();
    MergeRequest request;
    request.source_branch = kFeature;
    // Calls the two halves of the merge directly, preparing and applying, because the failure has
    // to be placed between them. Only the first two of the three links are handed in, so vendor/d
    // is still unmerged when the merge runs again.
    auto current = call.run(state::open_state_header(*repo->access, top_main)).value();
    const auto listed = call.run(link::list_links(*current, *repo->access)).value();
    ASSERT_EQ(listed.size(), 3u);
    std::vector<LinkToMerge> to_merge;
    for (std::size_t i = 0; i < 2; ++i) {
      auto path = call.run(state::get_state_node_path(*current, *repo->access, listed[i].local_node)).value();
      to_merge.push_back(LinkToMerge{path, listed[i], lib_feature});
    }
    ASSERT_EQ(to_merge[0].path, "vendor/b");
    // Preparation runs with valid sources and succeeds. The second link's source is spoiled
    // afterwards, so the first link is applied in full before the second fails.
    auto prepared = call.run(prepare_linked_merges(*repo, request, *current, to_merge));
    ASSERT_TRUE(prepared) << traced(prepared.error());
    (*prepared)[1].set.source = Hash32{0xEE, 0x02};  // names no stored state
    auto merged = call.run(merge_linked_repositories(repo, request, current, top_main, std::move(*prepared), {}, {}));
    ASSERT_FALSE(merged);
    ASSERT_TRUE(vossel::testing::has_context(merged.error(), "merging link " + to_merge[1].path)) << traced(merged.error());
    ASSERT_EQ(read("vendor/b/y.txt"), "y on feature\n");
    const auto linked = linked_repository_view(*repo, kLinkedLib, "vendor/b");
    // The linked repository's own staged anchor names the result of the first merge. The parent's
    // checkpoint must pin that same state, or neither a resume nor an abort could find it.
    linked_result = call.run(repository::load_staged_anchor(*linked)).value().value_or(Hash32{});
    ASSERT_NE(staged_anchor(), Hash32{});
    ASSERT_EQ(link_pin_in(staged_anchor()), linked_result);
  }
};

TEST_F(InterruptedLinksMergeTest, TheAbortTakesTheMergedLinkFolderBack) {
  // A failed ASSERT in the helper only returns from the helper. This wrapper ends the test as
  // well, so the abort does not run on a setup that went wrong.
  ASSERT_NO_FATAL_FAILURE(interrupt_after_the_first_link());
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
}

TEST_F(InterruptedLinksMergeTest, MergingAgainSkipsTheMergedLinkAndCarriesItsResult) {
  ASSERT_NO_FATAL_FAILURE(interrupt_after_the_first_link());
  vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
  auto merged = merge_all(/*no_commit=*/true);
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  EXPECT_TRUE(log.contains(base::kLogInfo, "Resuming: skipping already-merged link at vendor/b"));
  // vendor/c failed before it was applied, so it must be merged now and not be skipped like
  // vendor/b.
  EXPECT_FALSE(log.contains("Resuming: skipping already-merged link at vendor/c"));
  // The skipped link keeps exactly the revision from the first run. A different pin would mean it
  // was merged a second time.
  EXPECT_EQ(link_pin_in(merged->id), linked_result);
  for (const char* name : {"b", "c", "d"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(std::string("vendor/") + name + "/y.txt"), "y on feature\n");
  }
  EXPECT_EQ(read("c.txt"), "c\n");
}

// The merged branch re-pinned vendor/b at the linked feature line, and the
// merge across links merges that line inside the link: the linked merge's
// result is the pin, and the folder keeps both lines' changes.
TEST_F(AllLinksMergeTest, APinTheParentsMergeMovesIsLeftToTheLinkedMerge) {
  diverge_both({{"x.txt", "x\n"}, {"y.txt", "y\n"}}, {{"x.txt", "x on main\n"}, {"y.txt", "y\n"}},
               {{"x.txt", "x\n"}, {"y.txt", "y on feature\n"}});
  // Replaces the feature revision by one that pins lib_feature. The parent's merge on its own
  // would follow that pin, and the folder would lose the change main made to x.txt.
  top_feature = commit_top(lib_feature, {{"top.txt", "top\n"}, {"vendor/readme.txt", "r\n"}, {"c.txt", "c\n"}}, top,
                           kFeature);
  set_local_latest(top_feature, kFeature);
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  ASSERT_TRUE(merged->committed);
  EXPECT_EQ(read("c.txt"), "c\n");
  EXPECT_EQ(read("vendor/b/x.txt"), "x on main\n");
  EXPECT_EQ(read("vendor/b/y.txt"), "y on feature\n");
  const Hash32 pin = link_pin_in(merged->id);
  auto linked = call.run(state::open_state_header(*lib_access, pin)).value()->header();
  // The pin is neither of the two lines but the merge of both, so the linked merge had the last
  // word over the parent's pin move.
  EXPECT_EQ(linked.base_state, lib_main);
  EXPECT_EQ(linked.second_state, lib_feature);
}

}  // namespace
}  // namespace vossel::merge_start

namespace vossel::merge_start {
namespace {

// The link at vendor/b exposes the linked repository's folder "sub" only:
// the link folder holds sub's files below it, and nothing of the rest.
class SubtreeLinkMergeTest : public AllLinksMergeTest {
 protected:
  void SetUp() override {
    AllLinksMergeTest::SetUp();
    // Set here and not in a test body, since diverge reads it both for the link node and for the
    // files it puts on disk.
    lib_exposed = "sub";
  }

  std::set<std::string> link_folder_files() {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work / "vendor/b"))
      if (!entry.is_directory()) out.insert(std::filesystem::relative(entry.path(), work / "vendor/b").generic_string());
    return out;
  }

  // The node at `path` of the linked state that the parent's state pins.
  state::Node lib_node(const Hash32& parent_state, const std::string& path) {
    // Goes from the parent's state through its pin into the linked state. Paths are therefore the
    // linked repository's own, such as sub/t.txt, and not the ones on disk.
    auto linked = call.run(state::open_state_header(*lib_access, link_pin_in(parent_state))).value();
    return lib_node_of(*linked, path);
  }
  state::Node lib_node_of(state::State& linked, const std::string& path) {
    auto found = call.run(state::find_node_by_path(linked, *lib_access, path, state::LinkOpener{})).value();
    return call.run(state::read_state_node(linked, *lib_access, found.node)).value();
  }
  state::NodeAddress lib_address(const Hash32& lib_state, const std::string& path) {
    auto opened = call.run(state::open_state_header(*lib_access, lib_state)).value();
    return lib_node_of(*opened, path).address;
  }

  static bool open_conflict(const state::Node& node) {
    // Each flag is compared with its whole mask, so a flag made of several bits counts only when
    // all of them are set. A file marked as both conflicted and resolved is no longer open.
    return (node.flags & state::node_flags::StagedMergeConflict) == state::node_flags::StagedMergeConflict &&
           (node.flags & state::node_flags::StagedMergeResolved) != state::node_flags::StagedMergeResolved;
  }

  std::vector<std::string> reported_conflicts() {
    std::vector<std::string> out;
    for (const auto* e : events_of<MergeConflictEventData>(kMergeConflictEvent)) out.push_back(e->path);
    return out;
  }
};

TEST_F(SubtreeLinkMergeTest, AConflictInTheExposedFolderIsRealizedThereAndTheRestStaysInTheLinkedState) {
  const std::string lines = "one\ntwo\nthree\n";
  // Each file covers one path through the merge: a conflict in the exposed folder, a change and a
  // new file there, and a change outside it.
  diverge_both({{"sub/t.txt", lines}, {"sub/x.txt", "x\n"}, {"other/y.txt", "y\n"}},
               {{"sub/t.txt", "one\ntwo main\nthree\n"}, {"sub/x.txt", "x\n"}, {"other/y.txt", "y\n"}},
               {{"sub/t.txt", "one\ntwo feature\nthree\n"},
                {"sub/x.txt", "x on feature\n"},
                {"sub/n/new.txt", "new\n"},
                {"other/y.txt", "y on feature\n"}});
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_TRUE(merged->conflicts);
  EXPECT_FALSE(merged->committed);
  // Written at the folder's paths; nothing of the rest of the repository.
  EXPECT_NE(read("vendor/b/t.txt").find("<<<<<<<"), std::string::npos) << read("vendor/b/t.txt");
  EXPECT_EQ(read("vendor/b/x.txt"), "x on feature\n");
  EXPECT_EQ(read("vendor/b/n/new.txt"), "new\n");
  // The prefix test allows side files written beside the conflicted t.txt. Anything else, above
  // all a path from other, fails.
  for (const std::string& file : link_folder_files())
    EXPECT_TRUE(file.starts_with("t.txt") || file == "x.txt" || file == "n/new.txt") << file;
  EXPECT_EQ(reported_conflicts(), (std::vector<std::string>{"vendor/b/t.txt"}));
  // The linked merge holds all of it at its own paths.
  auto staged = call.run(state::open_state_header(*repo->access, merged->id)).value();
  EXPECT_TRUE(merge::has_merge_conflicts(*staged));
  EXPECT_TRUE(open_conflict(lib_node(merged->id, "sub/t.txt")));
  // The linked state keeps the feature content for files in the folder and beside it alike:
  // exposing a part limits what is written to disk, not what is merged.
  EXPECT_EQ(lib_node(merged->id, "sub/x.txt").address, lib_address(lib_feature, "sub/x.txt"));
  EXPECT_EQ(lib_node(merged->id, "other/y.txt").address, lib_address(lib_feature, "other/y.txt"));
  EXPECT_EQ(lib_node(merged->id, "sub/n/new.txt").address, lib_address(lib_feature, "sub/n/new.txt"));
}

TEST_F(SubtreeLinkMergeTest, AConflictOutsideTheExposedFolderIsLoggedAndNotWrittenWhileTheOtherIsRealized) {
  const std::string lines = "one\ntwo\nthree\n";
  diverge_both({{"sub/t.txt", lines}, {"other/o.txt", lines}},
               {{"sub/t.txt", "one\ntwo main\nthree\n"}, {"other/o.txt", "one\ntwo main\nthree\n"}},
               {{"sub/t.txt", "one\ntwo feature\nthree\n"}, {"other/o.txt", "one\ntwo feature\nthree\n"}});
  std::vector<std::string> logged;
  // The result is needed after the log capture has ended, so it is declared ahead of that block
  // and given an error until the merge has run.
  MergeResult<MergeStartOutcome> merged = std::unexpected(MergeError::internal("not run"));
  {
    vossel::testing::LogCapture log(base::kLogInfo, kMergeLogTarget);
    merged = merge_all();
    for (const auto& line : log.lines())
      if (line.level == base::kLogInfo) logged.push_back(line.message);
  }
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_TRUE(merged->conflicts);
  // Named once, at its path in the linked repository, as it has no path in the working copy.
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "Conflict at other/o.txt is outside what the link at vendor/b exposes, not realized"),
            1)
      << ::testing::PrintToString(logged);
  EXPECT_NE(read("vendor/b/t.txt").find("<<<<<<<"), std::string::npos);
  for (const std::string& file : link_folder_files()) EXPECT_TRUE(file.starts_with("t.txt")) << file;
  EXPECT_FALSE(std::filesystem::exists(work / "vendor/b/other"));
  // Only the conflict with a place on disk is reported as an event; the one outside must not
  // appear as a path the user could open.
  EXPECT_EQ(reported_conflicts(), (std::vector<std::string>{"vendor/b/t.txt"}));
  // Left open in the linked merge, with this line's content.
  EXPECT_TRUE(open_conflict(lib_node(merged->id, "sub/t.txt")));
  const state::Node outside = lib_node(merged->id, "other/o.txt");
  EXPECT_TRUE(open_conflict(outside));
  // The file could not be merged, so the state holds main's content for it together with the open
  // mark.
  EXPECT_EQ(outside.address, lib_address(lib_main, "other/o.txt"));
}

// A clean merge through the link writes only the exposed folder and is
// committed: the linked revision holds both lines' changes at its own paths,
// beside the folder too, and the parent pins it.
TEST_F(SubtreeLinkMergeTest, ACleanMergeInsideTheLinkWritesOnlyTheExposedFolderAndIsCommitted) {
  // Each line changes another file in sub, and feature also changes a file beside it. x.txt and
  // k.txt show both lines arriving on disk, and y.txt can be seen only in the linked revision.
  diverge({{"sub/x.txt", "x\n"}, {"sub/k.txt", "k\n"}, {"other/y.txt", "y\n"}},
          {{"sub/x.txt", "x\n"}, {"sub/k.txt", "k on main\n"}, {"other/y.txt", "y\n"}},
          {{"sub/x.txt", "x on feature\n"}, {"sub/k.txt", "k\n"}, {"other/y.txt", "y on feature\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  ASSERT_TRUE(merged->committed);
  EXPECT_EQ(anchor().revision, merged->id);
  EXPECT_EQ(staged_anchor(), Hash32{});
  EXPECT_EQ(link_folder_files(), (std::set<std::string>{"x.txt", "k.txt"}));
  EXPECT_EQ(read("vendor/b/x.txt"), "x on feature\n");
  EXPECT_EQ(read("vendor/b/k.txt"), "k on main\n");

  const Hash32 pin = link_pin_in(merged->id);
  ASSERT_NE(pin, lib_main);
  auto linked = call.run(state::open_state_header(*lib_access, pin)).value();
  EXPECT_EQ(linked->header().base_state, lib_main);
  EXPECT_EQ(linked->header().second_state, lib_feature);
  EXPECT_FALSE(merge::is_merge_in_progress(*linked));
  // Pairs each path with the line its content must come from; k.txt is the one that main changed.
  for (const auto& [path, from] : std::vector<std::pair<std::string, Hash32>>{
           {"sub/x.txt", lib_feature}, {"sub/k.txt", lib_main}, {"other/y.txt", lib_feature}}) {
    SCOPED_TRACE(path);
    const state::Node node = lib_node_of(*linked, path);
    // The content; a file without an identifier gets one when committed.
    const state::NodeAddress expected = lib_address(from, path);
    EXPECT_TRUE(std::equal(node.address.begin(), node.address.begin() + 32, expected.begin()));
    // Once committed, no staged mark may be left on a file, including the one that was never
    // written to disk.
    EXPECT_EQ(node.flags & state::node_flags::StagedBits, 0);
  }
}

// The same across every link: the parent's merge is committed with it.
TEST_F(SubtreeLinkMergeTest, ACleanMergeAcrossLinksIsCommitted) {
  // The linked main holds the same files as the base, so everything that changes comes from
  // feature. The result is still recorded as a merge, with lib_feature as its second parent.
  diverge_both({{"sub/x.txt", "x\n"}, {"other/y.txt", "y\n"}}, {{"sub/x.txt", "x\n"}, {"other/y.txt", "y\n"}},
               {{"sub/x.txt", "x on feature\n"}, {"other/y.txt", "y on feature\n"}});
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  ASSERT_TRUE(merged->committed);
  EXPECT_EQ(anchor().revision, merged->id);
  EXPECT_EQ(read("vendor/b/x.txt"), "x on feature\n");
  EXPECT_EQ(read("c.txt"), "c\n");
  const Hash32 pin = link_pin_in(merged->id);
  auto linked = call.run(state::open_state_header(*lib_access, pin)).value();
  EXPECT_EQ(linked->header().second_state, lib_feature);
  EXPECT_EQ(lib_node_of(*linked, "other/y.txt").address, lib_address(lib_feature, "other/y.txt"));
}

// A conflict beside the exposed folder has no place in the working copy:
// once the one inside is resolved, the commit is refused and names it.
TEST_F(SubtreeLinkMergeTest, AnOpenConflictOutsideTheExposedFolderRefusesTheCommit) {
  const std::string lines = "one\ntwo\nthree\n";
  diverge({{"sub/t.txt", lines}, {"other/o.txt", lines}},
          {{"sub/t.txt", "one\ntwo main\nthree\n"}, {"other/o.txt", "one\ntwo main\nthree\n"}},
          {{"sub/t.txt", "one\ntwo feature\nthree\n"}, {"other/o.txt", "one\ntwo feature\nthree\n"}});
  auto merged = merge_link();
  ASSERT_TRUE(merged) << traced(merged.error());
  ASSERT_TRUE(merged->conflicts);
  write("vendor/b/t.txt", "one\nboth\nthree\n");
  auto resolved = call.run(merge_resolve(*repo, {"vendor/b/t.txt"}));
  ASSERT_TRUE(resolved) << traced(resolved.error());
  // Taken after the resolution, which may itself store a new staged state, so the comparison below
  // concerns the commit alone.
  const Hash32 staged_before = staged_anchor();

  commit::CommitRequest request;
  request.message = "merged in b";
  auto committed = call.run(commit::run_commit_in_filesystem_operation(
      repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions))));
  ASSERT_FALSE(committed) << "an open conflict outside the exposed folder was committed";
  EXPECT_TRUE(committed.error().is<error_set::Conflict>()) << committed.error().display();
  // The text gives the path within the linked repository and, separately, where that repository is
  // linked, because the two do not join into a path on disk.
  EXPECT_EQ(committed.error().display(),
            "Unable to commit when other/o.txt in the repository linked at vendor/b is still in conflict");
  EXPECT_TRUE(vossel::testing::has_context(
      committed.error(),
      "other/o.txt lies outside sub, the folder the link at vendor/b exposes, so its conflict cannot be resolved in "
      "the working copy"));
  EXPECT_EQ(anchor().revision, top);
  // The refused commit leaves the resolved conflict staged and the revision where it was, so the
  // user can still abort without losing anything else.
  EXPECT_EQ(staged_anchor(), staged_before);
  EXPECT_EQ(link_pin_in(anchor().revision), lib_main);
}

// The folder's files are held against the linked repository's nodes in that
// folder, never against a same-named node at the repository's root, and a
// file the merge moves out of the folder is held like one it deletes.
struct ExposedLocalFileCase {
  const char* name;
  std::map<std::string, std::string> base;  // main keeps it
  std::map<std::string, std::string> feature;
  std::vector<std::string> identified;  // files paired into a move
  std::string path;                     // below vendor/b
  std::optional<std::string> local;     // written there before the merge
  bool refused;
  std::optional<std::string> after;  // none: the file is gone
};

// googletest finds this by the argument's namespace and prints the case's name instead of its raw
// contents when a check fails.
void PrintTo(const ExposedLocalFileCase& c, std::ostream* os) { *os << c.name; }

class ExposedLocalFileTable : public SubtreeLinkMergeTest,
                              public ::testing::WithParamInterface<ExposedLocalFileCase> {};

TEST_P(ExposedLocalFileTable, LocalFilesAreHeldAgainstWhatTheFolderShows) {
  const ExposedLocalFileCase& c = GetParam();
  // Set before diverge, which passes it on to every linked revision it builds.
  lib_identified = c.identified;
  // Main's tree equals the base, so the feature line alone decides what happens to the file.
  diverge(c.base, c.base, c.feature);
  if (c.local) write("vendor/b/" + c.path, *c.local);
  auto merged = merge_link();
  if (c.refused) {
    ASSERT_FALSE(merged) << "a local edit was overwritten";
    EXPECT_TRUE(merged.error().is<error_set::LocalModifications>()) << traced(merged.error());
    EXPECT_EQ(staged_anchor(), Hash32{});
  } else {
    ASSERT_TRUE(merged) << traced(merged.error());
  }
  // One check covers both outcomes: with no `after` the file has to be gone, otherwise it has to
  // exist, and its content is compared next.
  EXPECT_EQ(std::filesystem::exists(work / "vendor/b" / c.path), c.after.has_value());
  if (c.after) {
    EXPECT_EQ(read("vendor/b/" + c.path), *c.after);
  }
}

// sub/t.txt is shown as vendor/b/t.txt, which has the same name as the t.txt at the linked
// repository's root. The contents differ, so it can be told which of the two a check looked at.
const std::map<std::string, std::string> kRootTwinBase{{"sub/t.txt", "t\n"}, {"t.txt", "root\n"}};
const std::map<std::string, std::string> kRootTwinFeature{{"sub/t.txt", "t on feature\n"}, {"t.txt", "root\n"}};
// a.txt keeps its content and goes from sub to other. Seen from the link's folder it disappears,
// though the linked repository still has it.
const std::map<std::string, std::string> kMoveOutBase{{"sub/a.txt", "a\n"}, {"sub/k.txt", "k\n"}};
const std::map<std::string, std::string> kMoveOutFeature{{"other/a.txt", "a\n"}, {"sub/k.txt", "k\n"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExposedLocalFileTable,
    ::testing::Values(
        ExposedLocalFileCase{"root_twin_unchanged", kRootTwinBase, kRootTwinFeature, {}, "t.txt", std::nullopt, false,
                             "t on feature\n"},
        ExposedLocalFileCase{"root_twin_edited_to_its_content", kRootTwinBase, kRootTwinFeature, {}, "t.txt", "root\n",
                             true, "root\n"},
        ExposedLocalFileCase{"moved_out_unchanged", kMoveOutBase, kMoveOutFeature, {"sub/a.txt", "other/a.txt"},
                             "a.txt", std::nullopt, false, std::nullopt},
        ExposedLocalFileCase{"moved_out_edited", kMoveOutBase, kMoveOutFeature, {"sub/a.txt", "other/a.txt"}, "a.txt",
                             "mine\n", true, "mine\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The abort takes back what the merge wrote in the folder, at the folder's
// paths, and writes nothing of the rest.
TEST_F(SubtreeLinkMergeTest, AbortingTheMergeRestoresTheExposedFolderOnly) {
  const std::string lines = "one\ntwo\nthree\n";
  // The merge writes t.txt, x.txt and n/new.txt below vendor/b. The conflict in other/o.txt and
  // the change to other/y.txt stay in the linked state, so the abort has nothing to restore for
  // them.
  diverge_both({{"sub/t.txt", lines}, {"sub/x.txt", "x\n"}, {"other/o.txt", lines}, {"other/y.txt", "y\n"}},
               {{"sub/t.txt", "one\ntwo main\nthree\n"}, {"sub/x.txt", "x\n"},
                {"other/o.txt", "one\ntwo main\nthree\n"}, {"other/y.txt", "y\n"}},
               {{"sub/t.txt", "one\ntwo feature\nthree\n"}, {"sub/x.txt", "x on feature\n"},
                {"sub/n/new.txt", "new\n"}, {"other/o.txt", "one\ntwo feature\nthree\n"},
                {"other/y.txt", "y on feature\n"}});
  const auto before = disk();
  auto merged = merge_all();
  ASSERT_TRUE(merged) << traced(merged.error());
  ASSERT_TRUE(merged->conflicts);
  // Makes sure that the merge did write something, or the comparison after the abort would hold
  // without it having done any work.
  ASSERT_NE(disk(), before);
  auto aborted = call.run(merge_abort(*repo));
  ASSERT_TRUE(aborted) << traced(aborted.error());
  EXPECT_EQ(disk(), before);
  EXPECT_EQ(staged_anchor(), Hash32{});
}

}  // namespace
}  // namespace vossel::merge_start
