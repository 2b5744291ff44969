// A repository that links another, driven as a user would without a remote:
// repository A links repository B at vendor/b, pinned to B's second revision
// and following B's "main". A sync brings B's files into vendor/b, a commit
// of an edit there commits to B and re-pins A's link, a move from A into the
// link is refused, a new branch of A gets its branch in B, and merges of A's
// branches carry the link's pin: a pin moved on one side is taken, pins moved
// on both sides are a conflict.

#include <gtest/gtest.h>

#include <fstream>

#include "local_commit.hpp"
#include "stored_metadata_services.hpp"
#include "realize_test_trees.hpp"
#include "sync_fixture.hpp"
#include "vossel/base/runtime.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/branch/branch_metadata_load.hpp"
#include "vossel/branch/branch_metadata_records.hpp"
#include "vossel/branch/metadata_block.hpp"
#include "vossel/branch_create/branch_create.hpp"
#include "vossel/branch_create/linked_branches.hpp"
#include "vossel/link/link_records.hpp"
#include "vossel/merge_start/merge_start.hpp"
#include "vossel/repository/create.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/store_handles/metadata_values.hpp"
#include "vossel/state/metadata_addresses.hpp"
#include "vossel/switch/branch_switch.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::branch::test {
namespace {

namespace fs = std::filesystem;
using sync::test::create_local_repository;
using sync::test::LocalInstance;

// B is no repository on disk of its own: its states and records live in A's stores under this id.
constexpr state::RepositoryId kLinkedB{0x4C, 0x42, 0x45, 0x32};
constexpr BranchId kLinkedBMain{0x42, 0x4D, 0x41, 0x49, 0x4E};

void link_e2e_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  vossel::testing::write_file(p, text);
}

std::string link_e2e_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root`, by its path relative to it.
std::map<std::string, std::string> link_e2e_files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map, so a comparison fails with a readable difference instead
  // of an exception.
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).generic_string()] = link_e2e_read(entry.path());
  return out;
}

// The length has to be given because the literal starts with a zero byte, where the plain
// constructor would stop. The 14 bytes include the literal's closing zero, which makes 70,014 in
// all. Zero bytes, a CRLF and bytes that are not valid UTF-8 would show any treatment as text.
const std::string kLinkE2eBlob = std::string("\0\x01\xff\xfe binary\r\n", 14) + std::string(70'000, '\x5a');
const std::map<std::string, std::string> kLinkedFirst{{"readme.md", "b one\n"}, {"src/lib.c", "int one;\n"}};
// Changes both files of the first revision and adds one. It copies kLinkE2eBlob during static
// initialisation, which follows the order of definition, so the blob has to stay above it.
const std::map<std::string, std::string> kLinkedSecond{
    {"readme.md", "b two\n"}, {"src/lib.c", "int one;\nint two;\n"}, {"data/blob.bin", kLinkE2eBlob}};

// Holds A's working copy and the ids of the revisions the tests build on. The helpers share
// nothing but that working copy and its stores: each opens the repository through with_repo, runs
// one coroutine to its end and returns plain values, where a zero id or hash stands for "not
// found".
class LinkEndToEnd : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::unique_ptr<LocalInstance> instance;
  sync::SyncServices services;
  BranchId a_main{};
  // A's revision without a link, and B's two revisions. Tests use a_first as the parent of the
  // revision that adds the link and as the place to return to.
  Hash32 a_first{}, b_first{}, b_second{};

  void SetUp() override {
    const auto failed = create_local_repository(work);
    ASSERT_FALSE(failed) << *failed;
    instance = std::make_unique<LocalInstance>(work);
    services = stored_metadata_services();
    // The id of A's "main" is chosen when the repository is created, so it has to be looked up.
    // That needs `instance`, which is why it comes after it.
    a_main = resolve(handle_of_a(), "main");
    ASSERT_NE(a_main, BranchId{});
    link_e2e_write(work / "top.txt", "top\n");
    // Also puts the folder "vendor" into A's tree; commit_link_in_a looks it up as the parent of
    // the link.
    link_e2e_write(work / "vendor/readme.txt", "vendored here\n");
    ASSERT_EQ(instance->stage({(work / "top.txt").string(), (work / "vendor/readme.txt").string()}), "");
    auto first = instance->commit("first");
    ASSERT_TRUE(first) << first.error().display();
    a_first = *first;
    b_first = commit_in_b(kLinkedFirst, {});
    b_second = commit_in_b(kLinkedSecond, b_first);
    // commit_in_b stores states and moves no branch. B's "main" is therefore made here by hand: a
    // metadata blob, the record that points to it, and the latest revision. No claim for its name
    // is written, so the tests reach it by its id.
    ASSERT_TRUE(with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      const RepositoryHandle b = linked_repository_handle(branch_create_handle(*repo, {}), kLinkedB);
      MetadataBlock block;
      EXPECT_TRUE(set_metadata_text(block, kMetaName, "main"));
      auto address = co_await write_branch_metadata_blob(b, block);
      EXPECT_TRUE(address) << address.error().display();
      if (!address) co_return false;
      auto key = derive_branch_record_key(kBranchMetadataRecord, kLinkedB, kLinkedBMain);
      // The record's value type is not the address type, so the 32 bytes are copied over.
      mutable_store::Value32 value{};
      std::copy(address->begin(), address->end(), value.begin());
      auto stored = co_await repo->record->stores.mutable_store->store(kLinkedB, key.hash, value,
                                                                       static_cast<std::uint32_t>(key.kind));
      EXPECT_TRUE(stored);
      // The third argument is the revision the branch was at, the fourth the one it moves to. B's
      // "main" has none yet, hence the zero hash.
      auto latest = co_await store_branch_latest(b, kLinkedBMain, Hash32{}, b_second, true);
      EXPECT_TRUE(latest) << latest.error().display();
      co_return stored && latest;
    }));
  }

  template <class T>
  T with_repo(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    // The body has finished when this returns, so lambdas may refer to the locals of the calling
    // helper.
    return instance->with_repository<T>(std::move(body));
  }

  // Gives a function rather than a handle, because a handle is made from an open repository and
  // there is one just while a with_repo body runs.
  std::function<RepositoryHandle(const repository::Repository&)> handle_of_a() {
    return [](const repository::Repository& repo) { return branch_create_handle(repo, {}); };
  }
  std::function<RepositoryHandle(const repository::Repository&)> handle_of_b() {
    return [](const repository::Repository& repo) {
      return linked_repository_handle(branch_create_handle(repo, {}), kLinkedB);
    };
  }

  // The id that holds `name` in the repository `of` selects, or the zero id when there is none.
  BranchId resolve(std::function<RepositoryHandle(const repository::Repository&)> of, std::string name) {
    return with_repo<BranchId>([&](repository::SharedRepository repo) -> asio::awaitable<BranchId> {
      auto id = co_await lookup_branch_name_locally(of(*repo), name);
      co_return id.value_or(BranchId{});
    });
  }

  // The revision at a branch's head in A or B, zero when it cannot be read.
  Hash32 latest_of(std::function<RepositoryHandle(const repository::Repository&)> of, const BranchId& id) {
    return with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto value = co_await load_branch_record(of(*repo), kBranchHeadRecord, id);
      co_return value.value_or(Hash32{});
    });
  }

  repository::CurrentAnchorRecord anchor() {
    return with_repo<repository::CurrentAnchorRecord>(
        [](repository::SharedRepository repo) -> asio::awaitable<repository::CurrentAnchorRecord> {
          auto a = co_await repository::load_current_anchor_record(*repo);
          co_return a.value_or(repository::CurrentAnchorRecord{});
        });
  }

  // The staged anchor; zero when nothing is staged.
  Hash32 staged_now() {
    return with_repo<Hash32>([](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto staged = co_await repository::poll_load_staged_anchor(*repo);
      // Two layers are unwrapped: whether the load worked, and whether anything is staged. Both
      // negatives give the zero hash.
      co_return staged && *staged ? **staged : Hash32{};
    });
  }

  // A revision of B on its "main" (states in B's partition of the one store).
  // With `inner`, the revision also links repository `inner->first` at
  // "inner", pinned to `inner->second` and following its parent's branch.
  Hash32 commit_in_b(const std::map<std::string, std::string>& contents, const Hash32& parent,
                     const state::RepositoryId& which = kLinkedB,
                     std::optional<std::pair<state::RepositoryId, Hash32>> inner = std::nullopt) {
    // Builds the tree from `contents` alone. `parent` supplies the base state and the number but
    // no files, so a file left out of `contents` is absent from the new revision. The branch
    // record is not moved either; callers link the returned hash directly.
    return with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      realize::test::StateBuilder b(repo->record->stores.immutable, which, which);
      auto built = co_await b.build(sync::test::files(contents));
      EXPECT_TRUE(built) << built.error().display();
      if (!built) co_return Hash32{};
      if (inner) {
        state::Node node;
        node.flags = state::node_flags::Link;
        node.name_hash = state::hash_node_name("inner");
        // The node's address carries two values: the pinned revision in the first 32 bytes and the
        // linked repository's id from byte 32 on.
        std::copy(inner->second.begin(), inner->second.end(), node.address.begin());
        std::copy(inner->first.begin(), inner->first.end(), node.address.begin() + 32);
        // The node has to be attached first, because the list entry below refers to it by the id
        // this returns.
        auto attached = co_await state::attach_child_node(**built, *b.access(), state::ROOT_NODE, node, "inner");
        EXPECT_TRUE(attached) << attached.error().display();
        if (!attached) co_return Hash32{};
        state::StateLink entry;
        entry.link_id = inner->first;
        entry.signature = inner->second;
        entry.local_node = *attached;
        auto listed = co_await state::add_state_link(**built, *b.access(), entry);
        EXPECT_TRUE(listed) << listed.error().display();
      }
      std::vector<std::uint8_t> metadata;
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", kLinkedBMain,
                                                       store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(*b.access(), metadata);
      // The first revision is number 1 and a later one follows its parent: b_first is 1, b_second
      // is 2, and an edit committed on top of it is 3, as a test below checks.
      std::uint64_t number = 1;
      if (parent != Hash32{})
        number = (co_await state::open_state_header(*b.access(), parent)).value()->header().revision_number + 1;
      (*built)->update_header([&](state::StateHeader& h) {
        // Number, base and metadata go into the header before the state is stored, since the
        // returned hash stands for the finished state.
        h.revision_number = number;
        h.base_state = parent;
        h.revision_metadata = digest.value_or(Hash32{});
      });
      auto stored = co_await state::store_state(**built, *b.access());
      EXPECT_TRUE(stored) << stored.error().display();
      co_return stored.value_or(Hash32{});
    });
  }

  // A's next revision on "main": A's `parent` with the link node vendor/b
  // pinning `pin` of B and its link list entry following B's "main", made
  // with the link records' own routines. The folders above the link sum up
  // what they hold, so their addresses change with it. With `exposed`, the
  // link shows only that folder of B.
  Hash32 commit_link_in_a(const Hash32& parent, const Hash32& pin, const std::string& exposed = {}) {
    return with_repo<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      const state::StoreAccess& access = *repo->access;
      auto opened = co_await state::open_state_header(access, parent);
      EXPECT_TRUE(opened) << opened.error().display();
      if (!opened) co_return Hash32{};
      // The parent's state is opened and edited in memory, then stored as a new revision. Files
      // that are not touched come along without being rebuilt, and the parent stays readable under
      // its own hash.
      state::State& next = **opened;
      auto vendor = co_await state::find_node_by_path(next, access, "vendor", state::LinkOpener{});
      EXPECT_TRUE(vendor) << vendor.error().display();
      if (!vendor) co_return Hash32{};
      state::Node node;
      // To expose one folder, the link node's child is set to that folder's node in B's pinned
      // state. For "src" it is the id of B's "src" node, so the pinned revision must be opened
      // first. Without `exposed` the child keeps its default.
      if (!exposed.empty()) {
        auto b_access = state::local_store_access(repo->record->stores.immutable, kLinkedB);
        auto pinned = co_await state::open_state_header(*b_access, pin);
        EXPECT_TRUE(pinned) << pinned.error().display();
        if (!pinned) co_return Hash32{};
        auto source = co_await state::find_node_by_path(**pinned, *b_access, exposed, state::LinkOpener{});
        EXPECT_TRUE(source) << source.error().display();
        if (!source) co_return Hash32{};
        node.child = source->node;
      }
      node.flags = state::node_flags::Link;
      node.name_hash = state::hash_node_name("b");
      // Same layout as for an inner link: the pin first, then B's id from byte 32 on.
      std::copy(pin.begin(), pin.end(), node.address.begin());
      std::copy(kLinkedB.begin(), kLinkedB.end(), node.address.begin() + 32);
      auto attached = co_await state::attach_child_node(next, access, vendor->node, node, "b");
      EXPECT_TRUE(attached) << attached.error().display();
      if (!attached) co_return Hash32{};
      // Both folders above the link, "vendor" and the root, take the pin into their sums.
      for (const state::NodeId folder : {vendor->node, state::ROOT_NODE}) {
        auto block = co_await state::get_state_node_block(next, access, state::block_index_of(folder));
        EXPECT_TRUE(block);
        if (!block) co_return Hash32{};
        // Held while the record is read, changed and written back. It is released at the end of
        // each round, before the next co_await, so the coroutine is not suspended while holding
        // it.
        std::unique_lock guard((*block)->lock);
        state::Node record = (*block)->content.image.node(state::slot_of(folder));
        // The sum is an exclusive or, so a new child is added without reading its siblings. Doing
        // it a second time would take the pin out again.
        for (std::size_t i = 0; i < pin.size(); ++i) record.address[i] ^= pin[i];
        (*block)->content.image.set_node(state::slot_of(folder), record);
      }
      // The entry repeats the pin that the node carries and adds the branch to follow. link_in
      // reads the two pins separately so that tests can compare them.
      state::StateLink entry;
      entry.link_id = kLinkedB;
      entry.branch = kLinkedBMain;
      entry.signature = pin;
      entry.local_node = *attached;
      auto listed = co_await state::add_state_link(next, access, entry);
      EXPECT_TRUE(listed) << listed.error().display();
      std::vector<std::uint8_t> metadata;
      const std::string message = "link vendor/b";
      EXPECT_TRUE(store_handles::append_metadata_entry(
          metadata, "message", std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
          store_handles::MetadataValueType::Text));
      EXPECT_TRUE(store_handles::append_metadata_entry(metadata, "branch", a_main, store_handles::MetadataValueType::Id));
      auto digest = co_await state::poll_write_metadata(access, metadata);
      const std::uint64_t number = next.header().revision_number + 1;
      next.update_header([&](state::StateHeader& h) {
        h.revision_number = number;
        h.base_state = parent;
        // The header was copied from the parent, so a second parent it may have had is cleared:
        // this revision has one.
        h.second_state = Hash32{};
        h.revision_metadata = digest.value_or(Hash32{});
      });
      // The blocks above were changed directly, so the state is marked as changed before it is
      // stored.
      next.mark_dirty();
      auto stored = co_await state::store_state(next, access);
      EXPECT_TRUE(stored) << stored.error().display();
      if (!stored) co_return Hash32{};
      // Moves "main" of A from `parent` to the new revision but leaves the working copy at
      // `parent`. That gap is what the following sync closes.
      auto latest = co_await store_branch_latest(branch_create_handle(*repo, {}), a_main, parent, *stored, true);
      EXPECT_TRUE(latest) << latest.error().display();
      co_return *stored;
    });
  }

  // The link's pin at vendor/b of A's revision `revision`: the node's and its
  // link list entry's, which must agree, and the branch the entry follows.
  struct LinkAt {
    Hash32 node_pin{}, entry_pin{};
    BranchId follows{};
  };
  // Reads the pin from both places without requiring that they agree; the tests compare them.
  // Whatever cannot be read stays zero and is also reported as a failure.
  LinkAt link_in(const Hash32& revision) {
    return with_repo<LinkAt>([&](repository::SharedRepository repo) -> asio::awaitable<LinkAt> {
      LinkAt out;
      auto opened = co_await state::open_state_header(*repo->access, revision);
      EXPECT_TRUE(opened);
      if (!opened) co_return out;
      auto found = co_await state::find_node_by_path(**opened, *repo->access, "vendor/b", state::LinkOpener{});
      EXPECT_TRUE(found);
      if (!found) co_return out;
      auto node = co_await state::read_state_node(**opened, *repo->access, found->node);
      EXPECT_TRUE(node);
      if (node) out.node_pin = link::link_node_pin(*node);
      // Looked up by repository and node together, so it is the entry that belongs to the link at
      // this path.
      auto entry = co_await state::find_state_link(**opened, *repo->access, kLinkedB, found->node);
      EXPECT_TRUE(entry) << entry.error().display();
      if (entry) {
        out.entry_pin = entry->signature;
        out.follows = entry->branch;
      }
      co_return out;
    });
  }

  // Returns a copy of the header, which stays valid after the opened state is gone. The state is
  // sought under B's id, so a revision of A is not found here.
  state::StateHeader b_header(const Hash32& revision) {
    return with_repo<state::StateHeader>([&](repository::SharedRepository repo) -> asio::awaitable<state::StateHeader> {
      auto access = state::local_store_access(repo->record->stores.immutable, kLinkedB);
      auto opened = co_await state::open_state_header(*access, revision);
      EXPECT_TRUE(opened);
      co_return opened ? (*opened)->header() : state::StateHeader{};
    });
  }

  // Writes, stages and commits one file on the current branch. A failure gives the zero hash,
  // which most callers assert against before they go on.
  Hash32 commit_edit(const std::string& path, const std::string& text, const std::string& message) {
    link_e2e_write(work / path, text);
    EXPECT_EQ(instance->stage({(work / path).string()}), "");
    auto committed = instance->commit(message);
    EXPECT_TRUE(committed) << committed.error().display();
    return committed.value_or(Hash32{});
  }

  repository::CallOutcome switch_to(const std::string& name) {
    sync::VosselBranchSwitchArgs args;
    args.branch = name;
    return instance->call().run(branch_switch::switch_branch_call(args, work, services));
  }

  // Merges `source` into the branch the working copy is on, so switch to the target first.
  merge_start::MergeResult<merge_start::MergeStartOutcome> merge_from(const BranchId& source) {
    return with_repo<merge_start::MergeResult<merge_start::MergeStartOutcome>>(
        [&](repository::SharedRepository repo)
            -> asio::awaitable<merge_start::MergeResult<merge_start::MergeStartOutcome>> {
          merge_start::MergeRequest request;
          request.source_branch = source;
          request.message = "merge feature";
          co_return co_await merge_start::run_merge_start(repo, std::move(request));
        });
  }

  // The text that explains a failure may sit in an inner frame instead of the outermost message.
  // Joining all contexts lets a test search for it wherever it is.
  static std::string link_e2e_traced(const error_set::MergeError& error) {
    std::string out = error.display();
    for (const auto& frame : error.trace().locations)
      if (frame.context) out += " <- " + std::string(*frame.context);
    return out;
  }

  std::map<std::string, std::string> own_files() {
    auto all = link_e2e_files_below(work);
    // Leaves out the engine's own folder. The paths use "/" on each platform, so the prefix
    // matches everywhere.
    std::erase_if(all, [](const auto& e) { return e.first.starts_with(".vossel/"); });
    return all;
  }
};

TEST_F(LinkEndToEnd, SyncCommitMoveBranchAndMergeThroughALink) {
  // Synchronising A to the revision that adds the link realizes B's second
  // revision in vendor/b, byte for byte.
  const Hash32 a_linked = commit_link_in_a(a_first, b_second);
  ASSERT_NE(a_linked, Hash32{});
  // A's "main" is already at the linked revision and the working copy still at a_first, so this
  // has the whole link to bring in.
  auto synced = instance->sync({});
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(anchor().revision, a_linked);
  std::map<std::string, std::string> expected{{"top.txt", "top\n"}, {"vendor/readme.txt", "vendored here\n"}};
  // B's paths move below the mount: "src/lib.c" is expected at "vendor/b/src/lib.c".
  for (const auto& [path, text] : kLinkedSecond) expected["vendor/b/" + path] = text;
  EXPECT_EQ(own_files(), expected);
  EXPECT_EQ(link_e2e_read(work / "vendor/b/data/blob.bin"), kLinkE2eBlob);

  // An edit inside vendor/b, staged and committed in A, is committed to B
  // on the branch the link follows, and A's link is pinned to it.
  const Hash32 a_edited = commit_edit("vendor/b/src/lib.c", "int one;\nint two;\nint three;\n", "edit in b");
  ASSERT_NE(a_edited, Hash32{});
  const LinkAt edited = link_in(a_edited);
  ASSERT_NE(edited.node_pin, b_second) << "the link was not re-pinned";
  EXPECT_EQ(edited.entry_pin, edited.node_pin);
  EXPECT_EQ(edited.follows, kLinkedBMain);
  // The pin read from A is opened as a revision of B: it must follow b_second and be B's third.
  const state::StateHeader b_third = b_header(edited.node_pin);
  EXPECT_EQ(b_third.base_state, b_second);
  EXPECT_EQ(b_third.revision_number, 3u);
  EXPECT_EQ(latest_of(handle_of_b(), kLinkedBMain), edited.node_pin) << "B's main did not get the commit";
  EXPECT_EQ(link_in(a_linked).node_pin, b_second) << "the earlier revision keeps its pin";

  // Moving a file of A into the link is refused, and nothing is staged.
  const Hash32 staged_before = staged_now();
  // The file is moved on disk first; stage_move is then told about a move that has already
  // happened.
  fs::rename(work / "top.txt", work / "vendor/b/top.txt");
  auto moved = instance->call().run(
      file::stage_move(work, file::VosselFileStageMoveArgs{(work / "top.txt").string(), (work / "vendor/b/top.txt").string()}));
  // The message is a pointer and a length inside the record, so it is copied out before the record
  // is freed below.
  const std::string refusal = moved.code == 0 ? "" : std::string(moved.message.ptr, moved.message.len);
  error_set::free_error_record(moved);
  EXPECT_NE(refusal.find("Moving or copying a path into, out of or within a link, or a link's mount, at "),
            std::string::npos)
      << "the move was not refused: " << refusal;
  // The prefix names the step that refused: the lookup of the target, before anything was staged.
  EXPECT_TRUE(refusal.starts_with("looking up the move target vendor/b/top.txt: ")) << refusal;
  EXPECT_EQ(staged_now(), staged_before) << "the refused move staged something";
  // Undone because later steps edit top.txt and compare the files of the working copy.
  fs::rename(work / "vendor/b/top.txt", work / "top.txt");

  // A branch created in A gets the branch of the same id and name in B,
  // starting at the link's pin, and A's link follows it.
  auto created = instance->call().run(create(VosselBranchCreateArgs{"feature", "", std::nullopt}, work));
  ASSERT_TRUE(created.ok()) << created.message.value_or("");
  const BranchId a_feature = resolve(handle_of_a(), "feature");
  ASSERT_NE(a_feature, BranchId{});
  EXPECT_EQ(resolve(handle_of_b(), "feature"), a_feature) << "no matching branch in B";
  EXPECT_EQ(latest_of(handle_of_b(), a_feature), edited.node_pin);
  // The branch a link follows is part of A's revision. The anchor therefore names another revision
  // than a_edited: same pin, but an entry that follows the new branch.
  const Hash32 a_feature_start = anchor().revision;
  EXPECT_EQ(anchor().branch, a_feature);
  EXPECT_EQ(link_in(a_feature_start).follows, a_feature);
  EXPECT_EQ(link_in(a_feature_start).node_pin, edited.node_pin);

  // Feature moves the pin; main leaves it: the merge into main takes
  // feature's pin and vendor/b follows it.
  const Hash32 a_feature_edit = commit_edit("vendor/b/readme.md", "b on feature\n", "feature edit in b");
  // With the link following "feature", the edit is committed to B's "feature", and B's "main" has
  // to stay where it was.
  const Hash32 b_on_feature = link_in(a_feature_edit).node_pin;
  ASSERT_NE(b_on_feature, edited.node_pin);
  EXPECT_EQ(latest_of(handle_of_b(), a_feature), b_on_feature);
  EXPECT_EQ(latest_of(handle_of_b(), kLinkedBMain), edited.node_pin) << "B's main moved with feature's commit";
  auto back = switch_to("main");
  ASSERT_TRUE(back.ok()) << back.message.value_or("");
  // Going back to "main" also takes vendor/b back to the content of main's pin.
  EXPECT_EQ(link_e2e_read(work / "vendor/b/readme.md"), "b two\n");
  // Gives "main" a revision of its own that leaves the link alone. The branches have now diverged,
  // with the pin moved on just one side.
  const Hash32 a_main_own = commit_edit("top.txt", "top on main\n", "main edit");
  auto merged = merge_from(a_feature);
  ASSERT_TRUE(merged) << link_e2e_traced(merged.error());
  EXPECT_FALSE(merged->conflicts);
  ASSERT_TRUE(merged->committed);
  // The merge has committed its result, so node and list entry are read from the new revision of
  // A.
  EXPECT_EQ(link_in(merged->id).node_pin, b_on_feature);
  EXPECT_EQ(link_in(merged->id).entry_pin, b_on_feature);
  EXPECT_EQ(link_e2e_read(work / "vendor/b/readme.md"), "b on feature\n");
  EXPECT_EQ(link_e2e_read(work / "top.txt"), "top on main\n");
  EXPECT_NE(a_main_own, Hash32{});

  // Both move the pin from the merged revision: the merge is refused as a
  // pin conflict and the working copy is left as it was.
  const Hash32 a_main_moves = commit_edit("vendor/b/src/lib.c", "int main_side;\n", "main edit in b");
  // The last merge gave "main" the pin that "feature" already had, so b_on_feature is the common
  // starting point from which both sides now move.
  ASSERT_NE(link_in(a_main_moves).node_pin, b_on_feature);
  auto to_feature = switch_to("feature");
  ASSERT_TRUE(to_feature.ok()) << to_feature.message.value_or("");
  // The two edits touch different files of B, lib.c and readme.md. The refusal below is thus about
  // the two pins and not about file contents.
  const Hash32 a_feature_moves = commit_edit("vendor/b/readme.md", "b on feature again\n", "feature edit again");
  ASSERT_NE(link_in(a_feature_moves).node_pin, b_on_feature);
  auto to_main = switch_to("main");
  ASSERT_TRUE(to_main.ok()) << to_main.message.value_or("");
  // Taken after the switch back to "main", directly before the merge that has to leave these files
  // alone.
  const auto before = own_files();
  auto conflicting = merge_from(a_feature);
  // The conflict is returned as an error, not as an outcome with `conflicts` set.
  ASSERT_FALSE(conflicting) << "pins moved on both sides were merged";
  EXPECT_NE(link_e2e_traced(conflicting.error()).find("Link pin conflict at vendor/b"), std::string::npos)
      << link_e2e_traced(conflicting.error());
  EXPECT_EQ(own_files(), before);
  EXPECT_EQ(anchor().revision, a_main_moves);
}

// vendor/b shows only B's folder "src". An edit there is committed to B at
// its path below that folder, the rest of B keeps its content, and A's link
// is re-pinned to B's new revision.
TEST_F(LinkEndToEnd, AnEditInALinkThatExposesOneFolderIsCommittedBelowThatFolder) {
  const Hash32 a_linked = commit_link_in_a(a_first, b_second, "src");
  ASSERT_NE(a_linked, Hash32{});
  auto synced = instance->sync({});
  ASSERT_TRUE(synced) << synced.error().display();
  // The folder's own name disappears: B's "src/lib.c" is shown as "vendor/b/lib.c", and B's readme
  // and blob are not shown at all.
  EXPECT_EQ(link_e2e_files_below(work / "vendor/b"),
            (std::map<std::string, std::string>{{"lib.c", "int one;\nint two;\n"}}));

  const std::string edit = "int one;\nint two;\nint three;\n";
  const Hash32 a_edited = commit_edit("vendor/b/lib.c", edit, "edit in src");
  ASSERT_NE(a_edited, Hash32{});
  const LinkAt edited = link_in(a_edited);
  ASSERT_NE(edited.node_pin, b_second) << "the link was not re-pinned";
  EXPECT_EQ(edited.entry_pin, edited.node_pin);
  // The new revision continues B's history although A shows just a part of B.
  EXPECT_EQ(b_header(edited.node_pin).base_state, b_second);
  EXPECT_EQ(latest_of(handle_of_b(), kLinkedBMain), edited.node_pin);
  EXPECT_EQ(staged_now(), Hash32{});

  // B's revision: the edit at src/lib.c, nothing else of B changed.
  const auto b_node = [&](const Hash32& revision, const std::string& path) {
    // Reads one node of B at a given revision. A path that is not there gives a default node,
    // whose address and size then fail the comparison.
    return with_repo<state::Node>([&](repository::SharedRepository repo) -> asio::awaitable<state::Node> {
      auto access = state::local_store_access(repo->record->stores.immutable, kLinkedB);
      auto opened = co_await state::open_state_header(*access, revision);
      EXPECT_TRUE(opened);
      if (!opened) co_return state::Node{};
      auto found = co_await state::find_node_by_path(**opened, *access, path, state::LinkOpener{});
      EXPECT_TRUE(found) << path;
      // A lookup can succeed and still yield no node, so both are tested before the node is read.
      if (!found || state::is_no_node(found->node)) co_return state::Node{};
      auto node = co_await state::read_state_node(**opened, *access, found->node);
      co_return node.value_or(state::Node{});
    });
  };
  const state::Node lib_c = b_node(edited.node_pin, "src/lib.c");
  // The three lines make 29 bytes, against 18 in b_second.
  EXPECT_EQ(lib_c.size, edit.size());
  EXPECT_NE(lib_c.address, b_node(b_second, "src/lib.c").address);
  // The marks set while the file was staged must not end up in a committed revision.
  EXPECT_EQ(lib_c.flags & state::node_flags::StagedBits, 0);
  for (const char* untouched : {"readme.md", "data/blob.bin"}) {
    SCOPED_TRACE(untouched);
    // Equal addresses show that the content is unchanged without reading it, and that files
    // outside the exposed folder were carried over.
    EXPECT_EQ(b_node(edited.node_pin, untouched).address, b_node(b_second, untouched).address);
  }
  EXPECT_EQ(link_e2e_read(work / "vendor/b/lib.c"), edit);
  // The path in B must not leak back: a folder "src" here would mean that the edit was mapped
  // twice.
  EXPECT_FALSE(fs::exists(work / "vendor/b/src"));

  // Committing the link alone reads the folder the same way.
  const std::string again = "int four;\n";
  link_e2e_write(work / "vendor/b/lib.c", again);
  ASSERT_EQ(instance->stage({(work / "vendor/b/lib.c").string()}), "");
  auto alone = with_repo<commit::CommitOutcome<Hash32>>(
      [&](repository::SharedRepository repo) -> asio::awaitable<commit::CommitOutcome<Hash32>> {
        commit::CommitRequest request;
        request.message = "again in src";
        // Limits the commit to the link. The outcome is then B's new revision and not one of A,
        // which is why it is opened with b_header below.
        request.link = "vendor/b";
        co_return co_await commit::run_commit_in_filesystem_operation(
            repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
      });
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(b_header(*alone).base_state, edited.node_pin);
  // Ten bytes, the length of the new text, while the readme still has its address from b_second.
  EXPECT_EQ(b_node(*alone, "src/lib.c").size, again.size());
  EXPECT_EQ(b_node(*alone, "readme.md").address, b_node(b_second, "readme.md").address);
}

// Per-link commit messages name links by path: the link's own commit takes
// its message, and a path that names no link refuses the commit with the
// one message text.
TEST_F(LinkEndToEnd, LinkMessagesNameLinksAndOtherPathsAreRefused) {
  const Hash32 a_linked = commit_link_in_a(a_first, b_second);
  ASSERT_NE(a_linked, Hash32{});
  ASSERT_TRUE(instance->sync({}));
  link_e2e_write(work / "vendor/b/readme.md", "b edited\n");
  // Staged once for all attempts below: a refused commit has to leave it staged, or the last one
  // would have nothing to commit in B.
  ASSERT_EQ(instance->stage({(work / "vendor/b/readme.md").string()}), "");
  auto commit_with = [&](std::map<std::string, std::string> messages) {
    return with_repo<commit::CommitOutcome<Hash32>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<commit::CommitOutcome<Hash32>> {
          commit::CommitRequest request;
          request.message = "top message";
          request.link_messages = messages;
          co_return co_await commit::run_commit_in_filesystem_operation(
              repo, request, commit::default_commit_steps(commit::commit_tree_pipeline(commit::commit_deletions)));
        });
  };
  // A folder above the link, an ordinary file and a path that does not exist: being close to a
  // link is not enough.
  for (const char* stray : {"vendor", "top.txt", "missing/b"}) {
    SCOPED_TRACE(stray);
    auto refused = commit_with({{stray, "stray"}});
    ASSERT_FALSE(refused) << "a message for a path without a link was accepted";
    EXPECT_EQ(refused.error().display(), std::string("validating link message paths: Link message path '") + stray +
                                             "' does not match any linked repository");
  }
  auto committed = commit_with({{"vendor/b", "message for b"}});
  ASSERT_TRUE(committed) << committed.error().display();
  const Hash32 pin = link_in(*committed).node_pin;
  ASSERT_NE(pin, b_second);
  // Follows the pin to B's revision and reads the message from its metadata. A step that fails
  // gives an empty text, which the comparison below rejects.
  const std::string message = with_repo<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
    auto access = state::local_store_access(repo->record->stores.immutable, kLinkedB);
    auto opened = co_await state::open_state_header(*access, pin);
    if (!opened) co_return std::string();
    auto blob = co_await state::read_metadata_blob(*access, (*opened)->header().revision_metadata);
    if (!blob) co_return std::string();
    auto text = store_handles::read_metadata_text(*blob, "message");
    co_return text ? std::string(*text) : std::string();
  });
  EXPECT_EQ(message, "message for b");
}

// A link inside the linked repository: A links B at vendor/b, B links C at
// "inner". Synchronising A realizes C's files under vendor/b/inner.
TEST_F(LinkEndToEnd, ALinkTwoLevelsDeepIsRealizedThroughItsParentLink) {
  constexpr state::RepositoryId kLinkedC{0x4C, 0x43, 0x45, 0x33};
  // C's files go into the same store as B's, under C's id. The trees are built from the inside
  // out, C, B, then A, because each pin is the hash of a state that is already stored.
  const Hash32 c_first = commit_in_b({{"deep.txt", "c deep\n"}, {"sub/more.bin", kLinkE2eBlob}}, {}, kLinkedC);
  ASSERT_NE(c_first, Hash32{});
  const Hash32 b_with_inner =
      commit_in_b(kLinkedSecond, b_second, kLinkedB, std::make_pair(kLinkedC, c_first));
  ASSERT_NE(b_with_inner, Hash32{});
  const Hash32 a_linked = commit_link_in_a(a_first, b_with_inner);
  ASSERT_NE(a_linked, Hash32{});
  auto synced = instance->sync({});
  ASSERT_TRUE(synced) << synced.error().display();
  std::map<std::string, std::string> expected{{"top.txt", "top\n"}, {"vendor/readme.txt", "vendored here\n"}};
  for (const auto& [path, text] : kLinkedSecond) expected["vendor/b/" + path] = text;
  // "inner" is not a file of B, so C's paths are added below B's mount by hand.
  expected["vendor/b/inner/deep.txt"] = "c deep\n";
  expected["vendor/b/inner/sub/more.bin"] = kLinkE2eBlob;
  EXPECT_EQ(own_files(), expected);
}

// Repository `holder`'s state `revision`: the pin of the link to `linked` at
// `path` (its list entry's, checked against the node's); zero when absent.
Hash32 link_pin_at(LocalInstance& instance, const state::RepositoryId& holder, const Hash32& revision,
                   const std::string& path, const state::RepositoryId& linked) {
  return instance.with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
    // The zero id stands for A itself.
    auto access = holder == state::RepositoryId{} ? repo->access
                                                  : state::local_store_access(repo->record->stores.immutable, holder);
    auto opened = co_await state::open_state_header(*access, revision);
    if (!opened) co_return Hash32{};
    // The path stays within the holder's own state. A pin two levels down is read with a second
    // call, which takes B as the holder and the first pin as the revision.
    auto found = co_await state::find_node_by_path(**opened, *access, path, state::LinkOpener{});
    if (!found) co_return Hash32{};
    auto node = co_await state::read_state_node(**opened, *access, found->node);
    auto entry = co_await state::find_state_link(**opened, *access, linked, found->node);
    // The node and its entry are both needed. Unlike link_in, this reports no failure when one is
    // absent, so the caller has to check for zero.
    if (!node || !entry) co_return Hash32{};
    EXPECT_EQ(link::link_node_pin(*node), entry->signature) << path;
    co_return entry->signature;
  });
}

bool holds_path(LocalInstance& instance, const state::RepositoryId& holder, const Hash32& revision,
                const std::string& path) {
  // Says no both when the path is absent and when the revision cannot be opened, for instance
  // because an earlier lookup gave the zero hash.
  return instance.with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
    auto access = holder == state::RepositoryId{} ? repo->access
                                                  : state::local_store_access(repo->record->stores.immutable, holder);
    auto opened = co_await state::open_state_header(*access, revision);
    if (!opened) co_return false;
    auto found = co_await state::find_node_by_path(**opened, *access, path, state::LinkOpener{});
    co_return found.has_value();
  });
}

// A file added two links deep (A -> B at vendor/b -> C at "inner") is staged
// in C, and every link on the way is re-pinned: B's staged state pins C's
// new state and A's staged state pins that state of B. The commit keeps it.
TEST_F(LinkEndToEnd, AFileStagedTwoLinksDeepIsPinnedThroughEveryLink) {
  constexpr state::RepositoryId kLinkedC{0x4C, 0x43, 0x45, 0x33};
  const Hash32 c_first = commit_in_b({{"deep.txt", "c deep\n"}}, {}, kLinkedC);
  const Hash32 b_with_inner = commit_in_b(kLinkedSecond, b_second, kLinkedB, std::make_pair(kLinkedC, c_first));
  const Hash32 a_linked = commit_link_in_a(a_first, b_with_inner);
  ASSERT_NE(a_linked, Hash32{});
  auto synced = instance->sync({});
  ASSERT_TRUE(synced) << synced.error().display();

  link_e2e_write(work / "vendor/b/inner/new.txt", "new in c\n");
  ASSERT_EQ(instance->stage({(work / "vendor/b/inner/new.txt").string()}), "");
  // Staging gives A a state of its own that is not committed yet; the chain of pins is followed
  // from there.
  const Hash32 staged = staged_now();
  ASSERT_NE(staged, Hash32{});
  // The way down is A's staged state, the state of B it pins, then the state of C pinned by that
  // one. If one link on the way kept its old pin, the new file could not be reached from A.
  const Hash32 b_staged = link_pin_at(*instance, state::RepositoryId{}, staged, "vendor/b", kLinkedB);
  ASSERT_NE(b_staged, Hash32{});
  EXPECT_NE(b_staged, b_with_inner) << "A's link to B was not re-pinned";
  const Hash32 c_staged = link_pin_at(*instance, kLinkedB, b_staged, "inner", kLinkedC);
  ASSERT_NE(c_staged, Hash32{});
  EXPECT_NE(c_staged, c_first) << "B's link to C was not re-pinned";
  EXPECT_TRUE(holds_path(*instance, kLinkedC, c_staged, "new.txt")) << "the staged file was lost";

  auto committed = instance->commit("new file in c");
  ASSERT_TRUE(committed) << committed.error().display();
  // The pins are read afresh from the committed revision, since it need not pin the states seen
  // while staging. A break in the chain gives a zero hash and ends in the failed check below.
  const Hash32 b_committed = link_pin_at(*instance, state::RepositoryId{}, *committed, "vendor/b", kLinkedB);
  const Hash32 c_committed = link_pin_at(*instance, kLinkedB, b_committed, "inner", kLinkedC);
  EXPECT_TRUE(holds_path(*instance, kLinkedC, c_committed, "new.txt")) << "the commit lost the file";
}

// Links that lead back into a repository on the way in, or to a revision no
// store holds, fail the sync with their errors; nothing waits for ever.
TEST_F(LinkEndToEnd, NestedLinkLoopsAndMissingRepositoriesFailTheSync) {
  constexpr state::RepositoryId kLinkedC{0x4C, 0x43, 0x45, 0x33};
  // A's id is given out when the repository is created, so it has to be read from the open
  // repository.
  const state::RepositoryId a_id = with_repo<state::RepositoryId>(
      [](repository::SharedRepository repo) -> asio::awaitable<state::RepositoryId> { co_return repo->ids.repository; });
  // C links B's second revision, which closes the circle used by the second case.
  const Hash32 c_back_to_b = commit_in_b({{"c.txt", "c\n"}}, {}, kLinkedC, std::make_pair(kLinkedB, b_second));
  struct Case {
    const char* name;
    std::pair<state::RepositoryId, Hash32> inner;  // what B's revision links at "inner"
    const char* error;                             // null: any failure
  };
  // The ways through the links are A, B, A in the first case and A, B, C, B in the second. In the
  // third, C is named with a revision that was not stored, and what matters is that the sync
  // fails, not with which text.
  const Case cases[] = {
      {"back to the repository that holds the first link", {a_id, a_first}, "Cyclic link nesting detected"},
      {"back to the linked repository itself, one level further in", {kLinkedC, c_back_to_b},
       "Cyclic link nesting detected"},
      {"a revision no store holds", {kLinkedC, Hash32{0x5A, 0x5A}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own revision of B on top of b_second, so the inner links of earlier cases
    // play no part.
    const Hash32 b_with_inner = commit_in_b(kLinkedSecond, b_second, kLinkedB, c.inner);
    ASSERT_NE(b_with_inner, Hash32{});
    const Hash32 a_linked = commit_link_in_a(a_first, b_with_inner);
    ASSERT_NE(a_linked, Hash32{});
    auto synced = instance->sync({});
    ASSERT_FALSE(synced) << "a sync through a broken nested link succeeded";
    if (c.error) {
      EXPECT_NE(synced.error().display().find(c.error), std::string::npos) << synced.error().display();
    }
    // The files may be partly written by then; the anchor must still name the revision from before
    // the sync.
    EXPECT_EQ(anchor().revision, a_first) << "the sync moved the working copy past the failure";
    // The next case starts from A's first revision again.
    with_repo<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      // Takes "main" back from this case's linked revision. The next commit_link_in_a names
      // a_first as the revision the branch is at, and without the reset that would no longer be
      // so.
      auto reset = co_await store_branch_latest(branch_create_handle(*repo, {}), a_main, a_linked, a_first, true);
      EXPECT_TRUE(reset) << reset.error().display();
      co_return true;
    });
    std::error_code ec;
    // Removes whatever the failed sync left at the mount. The error code keeps a folder that was
    // never made from raising an exception.
    fs::remove_all(work / "vendor/b", ec);
  }
}

}  // namespace
}  // namespace vossel::branch::test
