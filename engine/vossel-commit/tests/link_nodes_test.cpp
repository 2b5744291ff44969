/*
 * Runs commit_link_node over small repositories that link to one another, then checks what it
 * leaves in the owner's node, link list and delta, and on the linked branch. A linked repository
 * is prepared first: commit_base stores a revision, files may be staged on it, and the hash of the
 * stored state is what add_link pins in the owner. That order matters, as a pin can only name a
 * state that already has a hash. context_of then joins the owner's state to an opener that
 * searches the fixture's map. Two further tests cover the merge state list and the self-parent
 * answer drawn from it.
 */
#include "vossel/commit/link_nodes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "call_context.hpp"
#include "state_test_support.hpp"
#include "tree_builder.hpp"
#include "vossel/branch/branch_latest.hpp"
#include "vossel/commit/link_self_parent.hpp"
#include "vossel/mutable_store/local_mutable_store.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/store_handles/metadata_entries.hpp"
#include "vossel/testing/await.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"

namespace vossel::commit {
namespace {

namespace fs = std::filesystem;
using namespace state;
using namespace state::node_flags;
using state::test::add_test_node;
using state::test::poke_test_node;

// add_link writes this branch into every link entry and head_of reads the same one back, so the
// two must keep using one constant.
constexpr branch::BranchId kLinkedBranch{0xB1};

// Builds the block with EXPECT rather than ASSERT because gtest's fatal assertions need a function
// returning void. Only the message varies between calls; the creator is fixed.
std::vector<std::uint8_t> text_metadata(const std::string& message) {
  std::vector<std::uint8_t> block;
  const std::string branch = "main";
  EXPECT_TRUE(store_handles::append_metadata_entry(
      block, "message", std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      store_handles::MetadataValueType::Text));
  EXPECT_TRUE(store_handles::append_metadata_entry(
      block, "created-by", std::span(reinterpret_cast<const std::uint8_t*>(branch.data()), branch.size()),
      store_handles::MetadataValueType::Text));
  return block;
}

// Repositories sharing one local store (a partition each) and one mutable
// store, their working copies nested as their links are.
class LinkNodesTest : public ::testing::Test {
 protected:
  // Declared first because `work` and `store` are initialised from it; members are destroyed in
  // reverse order, so the directory also goes last.
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  // Null until SetUp runs. repo() copies this pointer into each handle, so a repository made
  // earlier keeps the store it was given then.
  std::shared_ptr<mutable_store::MutableStorage> records;
  state::test::CallContext call;

  // `linked` is what the opener hands to the commit, while `state` is what the test builds and
  // stages in. `state` stays null until a test or commit_base sets it.
  struct Repo {
    LinkedRepository linked;
    SharedState state;
    const StoreAccess& access() const { return *linked.handle.access; }
  };
  // The tests hold `Repo&` references across further repo() calls, which works because inserting
  // into a std::map does not move its elements. Erasing or clearing ends those references.
  std::map<RepositoryId, Repo> repos;

  void SetUp() override {
    auto opened = vossel::testing::run_await(mutable_store::open_local_mutable_store(mutable_store::MutableStoreOptions{}));
    ASSERT_TRUE(opened.has_value());
    records = opened->store;
  }

  // The tag alone decides the identity: repo(2, "lib") has the id {2, 0x11} and the folder
  // work/lib. Calling it again with the same tag refills the handle of the same entry and leaves
  // its `state` alone. An empty folder name stands for the root of the working copy, used by the
  // outermost repository.
  Repo& repo(std::uint8_t tag, const std::string& folder) {
    const RepositoryId id{tag, 0x11};
    Repo& r = repos[id];
    r.linked.handle.id = id;
    r.linked.handle.access = local_store_access(store, id);
    r.linked.handle.mutable_store = records;
    fs::create_directories(work / folder);
    r.linked.operation = working_copy::FilesystemOperation::native((work / folder).string());
    return r;
  }
  // Number 0 is used here for states still being staged and 1 for a first revision. The default
  // parent is the zero hash, meaning no base.
  static SharedState new_state(std::uint64_t number, const Hash32& parent = {}) {
    StateHeader header;
    header.revision_number = number;
    header.base_state = parent;
    return std::make_shared<State>(header, Hash32{}, false);
  }
  Hash32 store_state_of(Repo& r) { return call.run(state::store_state(*r.state, r.access())).value(); }
  // A committed revision of `r` holding `file`; `r.state` becomes a state
  // staged on it, with nothing staged yet.
  Hash32 commit_base(Repo& r, const std::string& file) {
    // Number 1 makes this the parent of whatever is committed on it, so the next revision is
    // expected to be number 2.
    r.state = new_state(1);
    add_test_node(*r.state, r.access(), file, ROOT_NODE, File);
    const Hash32 base = store_state_of(r);
    // Opened afresh from the stored hash, so that later staging edits another State object than
    // the one just stored.
    r.state = call.run(open_state_header(r.access(), base)).value();
    // The opened header still carries the base's own number and parent. Resetting the number to 0
    // and naming `base` as the parent turns it into a state staged on that revision.
    r.state->update_header([&](StateHeader& h) {
      h.revision_number = 0;
      h.base_state = base;
    });
    return base;
  }
  // Stages a new file (written to the working copy) in `r.state`.
  NodeId stage_new_file(Repo& r, const std::string& folder, const std::string& name, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a commit can read it.
    std::ofstream(work / folder / name) << content;
    // As staging leaves it: the file marked, the root (which takes no marks) not.
    return add_test_node(*r.state, r.access(), name, ROOT_NODE, File | StagedAdd);
  }
  // Marks `node` of `r.state` with `flags`, queued for the next store.
  void mark_node(Repo& r, NodeId node, std::uint16_t flags) {
    auto block = call.run(get_state_node_block(*r.state, r.access(), block_index_of(node))).value();
    bool was_dirty = false;
    {
      // The node is copied out, changed and written back as a whole, so the lock has to span all
      // three steps or another writer's change could be lost.
      std::unique_lock guard(block->lock);
      Node n = block->content.image.node(slot_of(node));
      n.flags |= flags;
      block->content.image.set_node(slot_of(node), n);
      // Read before touch(), so that it tells how the block stood before this edit.
      was_dirty = block->content.dirty;
      block->content.touch();
    }
    // A block that was already dirty is not queued a second time. The guard's scope has ended, so
    // the block's lock is not held during this call.
    if (!was_dirty) queue_dirty_node_block(*r.state, block, block_index_of(node));
  }
  // Gives `node` of `r.state` the stamp word a dirty mark leaves.
  void stamp_node(Repo& r, NodeId node, std::uint32_t stamp) {
    // Unlike mark_node, this neither touches nor queues the block. The stamp is put into the
    // loaded image alone, where the commit finds it when it works on the same state.
    auto block = call.run(get_state_node_block(*r.state, r.access(), block_index_of(node))).value();
    std::unique_lock guard(block->lock);
    Node n = block->content.image.node(slot_of(node));
    n.ext_flags = stamp;
    block->content.image.set_node(slot_of(node), n);
  }
  // Events 161 queued since the last call (they are taken).
  std::ptrdiff_t committed_events() {
    return std::ranges::count_if(call.events(), [](const auto& e) { return e.kind == 161; });
  }
  // Adds a link node to `owner.state` pinned at `pinned` of `linked`, with
  // its entry in the link list.
  NodeId add_link(Repo& owner, const Repo& linked, const std::string& name, const Hash32& pinned,
                  std::uint16_t flags) {
    // The address holds the pinned revision hash in its first 32 bytes and the linked repository's
    // id from byte 32 on. pin_of reads back the first part.
    NodeAddress address{};
    std::copy(pinned.begin(), pinned.end(), address.begin());
    std::copy(linked.linked.handle.id.begin(), linked.linked.handle.id.end(), address.begin() + 32);
    // The node has to exist before the list entry is made, because the entry refers to it by its
    // node id. The entry also repeats the pin as its signature, so hash and signature start out
    // equal.
    const NodeId id = add_test_node(*owner.state, owner.access(), name, ROOT_NODE, Link | flags, address, 0);
    StateLink entry;
    entry.link_id = linked.linked.handle.id;
    entry.branch = kLinkedBranch;
    entry.signature = pinned;
    entry.local_node = id;
    EXPECT_TRUE(call.run(add_state_link(*owner.state, owner.access(), entry)));
    return id;
  }
  // Delta and progress are new for each context, so what a test counts in them comes from commits
  // run with that context. `messages` maps a link's path, seen from the outermost repository, to
  // its commit message.
  std::shared_ptr<LinkCommitContext> context_of(Repo& owner, std::vector<std::uint8_t> metadata,
                                                CommitMessageTable messages = {}) {
    auto c = std::make_shared<LinkCommitContext>();
    c->access = owner.linked.handle.access;
    c->staged = owner.state;
    c->delta = std::make_shared<DeltaBuffer>();
    c->metadata = std::move(metadata);
    c->link_messages = std::make_shared<const CommitMessageTable>(std::move(messages));
    c->progress = std::make_shared<CommitProgress>();
    // The map is searched when the commit asks, not when the context is built, so a test can make
    // a link unknown by erasing its repository afterwards. The lambda captures `this`, so a
    // context must not outlive the fixture. The path argument is ignored.
    c->open_linked = [this](const RepositoryId& id, const std::string&) -> asio::awaitable<CommitResult<LinkedRepository>> {
      auto it = repos.find(id);
      if (it == repos.end()) co_return std::unexpected(CommitError::make(error_set::RepositoryNotFound{"linked"}));
      co_return it->second.linked;
    };
    return c;
  }
  CommitResult<void> commit_link(const LinkCommitContext& c, NodeId link, const std::string& path) {
    return call.run(commit_link_node(c, link, path::vossel_path_value_from_str(path)));
  }
  Node node(Repo& r, NodeId id) { return call.run(read_state_node(*r.state, r.access(), id)).value(); }
  static Hash32 pin_of(const Node& n) {
    Hash32 h{};
    std::copy_n(n.address.begin(), 32, h.begin());
    return h;
  }
  // A branch without a record and a failed load both come back as the zero hash, which the tests
  // take to mean that there is no head.
  Hash32 head_of(const Repo& r) {
    return call.run(branch::load_branch_record(r.linked.handle, branch::kBranchHeadRecord, kLinkedBranch))
        .value_or(Hash32{});
  }
  std::string message_of(const Repo& r, const Hash32& revision) {
    auto opened = call.run(open_state_header(r.access(), revision)).value();
    auto blob = call.run(poll_read_immutable_data(r.access(), read_state_header_digest(*opened), std::nullopt)).value();
    return std::string(store_handles::read_metadata_text(blob, "message").value_or("<none>"));
  }
  // Keeps the order and any repeats of the delta's entries. Comparing with a list of one link
  // therefore also proves that nothing else was recorded.
  std::vector<NodeId> delta_nodes(const LinkCommitContext& c) {
    std::vector<NodeId> out;
    std::shared_lock guard(c.delta->lock);
    for (const auto& e : decode_delta_block(c.delta->bytes).entries) out.push_back(e.node);
    return out;
  }
};

TEST_F(LinkNodesTest, OneLevelOfLinks) {
  struct Case {
    const char* name;
    bool linked_committed;  // the pin names a committed revision
    std::uint16_t link_flags;
    bool staged_change;  // the linked repository has a staged file
    bool with_head;      // the linked branch already has a latest revision
    // Expected outcome: whether the linked branch gets a new revision. When false, the pin must
    // end at the base.
    bool new_revision;
    // Text the log must contain; null means that none is looked for.
    const char* log;
  } cases[] = {
      {"added link to a committed revision", true, StagedAdd, false, false, false, nullptr},
      {"linked repository without staged changes", true, StagedModify, false, false, false, "Link hash is unchanged"},
      {"staged file, branch without a head", false, StagedModify, true, false, true, "Link node revision was"},
      {"staged file, branch with a head", false, StagedModify, true, true, true, "Link node revision was"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Cleared before SetUp replaces the mutable store, as repositories from the previous row would
    // still hold the old one. The state store is shared by all rows.
    repos.clear();
    SetUp();  // a mutable store of its own: no branch head from the case before
    Repo& top = repo(1, "");
    Repo& lib = repo(2, "lib");
    top.state = new_state(0);
    const Hash32 base = commit_base(lib, "old.txt");
    if (k.with_head) {
      ASSERT_TRUE(call.run(branch::store_branch_latest(lib.linked.handle, kLinkedBranch, Hash32{}, base)));
    }
    // With nothing staged the pin is the committed base itself. Otherwise it is replaced by the
    // hash of the staged state, which is stored only after the file was added so that the hash
    // covers it.
    Hash32 pinned = base;
    if (k.staged_change) {
      stage_new_file(lib, "lib", "new.txt", "fresh content");
      pinned = store_state_of(lib);  // the linked state as staged
    }
    const NodeId link = add_link(top, lib, "lib", pinned, k.link_flags);
    // Any nonzero value serves: the check for zero further down could not otherwise tell a cleared
    // stamp from one that was never set.
    stamp_node(top, link, 0x1234);
    const auto top_metadata = text_metadata("top message");
    // The link's message differs from the owner's, which lets the test tell which of the two ended
    // up in the linked revision.
    auto c = context_of(top, top_metadata, {{"lib", "lib message"}});

    vossel::testing::LogCapture log(base::kLogInfo);
    auto r = commit_link(*c, link, "lib");
    ASSERT_TRUE(r) << r.error().display();
    if (k.log) {
      EXPECT_TRUE(log.contains(k.log));
    }
    // Only the second row expects this line: it makes no revision and its link is not newly added.
    // The added link makes no revision either, but its flag turns the expectation to false.
    EXPECT_EQ(log.contains("Link is unchanged, skipping rehash"), !k.new_revision && k.link_flags != StagedAdd);

    const Node after = node(top, link);
    EXPECT_EQ(delta_nodes(*c), std::vector<NodeId>{link});
    EXPECT_EQ(after.flags & StagedBits, 0);
    EXPECT_TRUE(after.is_link());
    if (k.link_flags == StagedAdd) {
      EXPECT_EQ(after.ext_flags, 0u) << "the stamp goes with the status bits";
    }
    EXPECT_EQ(c->metadata, top_metadata) << "the owner's metadata is untouched";
    if (k.new_revision) {
      const Hash32 latest = head_of(lib);
      EXPECT_FALSE(is_zero_hash(latest));
      EXPECT_NE(latest, base);
      auto revision = call.run(open_state_header(lib.access(), latest)).value();
      // The staged header said 0 and its parent 1, so the number has to come from the parent: 1 +
      // 1 = 2.
      EXPECT_EQ(revision->header().revision_number, 2u) << "one past its parent's";
      EXPECT_EQ(revision->header().base_state, base);
      EXPECT_EQ(pin_of(after), latest);
      EXPECT_EQ(message_of(lib, latest), "lib message");
      // The pin is kept twice, in the node's address and in the list entry's signature, and a
      // commit must move both to the new revision.
      auto links = call.run(get_state_data(*top.state, top.access())).value();
      ASSERT_EQ(links.size(), 1u);
      EXPECT_EQ(links[0].signature, latest);
      EXPECT_EQ(c->progress->committed_links.load(), 1u);
      EXPECT_GE(std::ranges::count_if(call.events(), [](const auto& e) { return e.kind == 161; }), 1);
    } else {
      // Both rows that get here start without a head, so the zero hash is expected: committing the
      // link must not create one.
      EXPECT_EQ(pin_of(after), base);
      EXPECT_EQ(head_of(lib), k.with_head ? base : Hash32{});
    }
  }
}

// Same preparation as the row with a staged file and an existing head, where the head does move.
// Only the suppress flag differs in kind, so a head still equal to `base` shows its effect.
TEST_F(LinkNodesTest, ADryRunLeavesTheLinkedBranchLatest) {
  Repo& top = repo(1, "");
  Repo& lib = repo(2, "lib");
  top.state = new_state(0);
  const Hash32 base = commit_base(lib, "old.txt");
  ASSERT_TRUE(call.run(branch::store_branch_latest(lib.linked.handle, kLinkedBranch, Hash32{}, base)));
  stage_new_file(lib, "lib", "new.txt", "fresh content");
  const NodeId link = add_link(top, lib, "lib", store_state_of(lib), StagedModify);
  auto c = context_of(top, text_metadata("top message"));
  c->suppress_side_effects = true;

  auto r = commit_link(*c, link, "lib");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(head_of(lib), base);
}

// Commits the same linked repository twice. The first round makes a real revision; the second
// stages a mark on a file whose content is the committed one, and must fall back to that revision.
TEST_F(LinkNodesTest, ALinkedStateWhoseStagedFileKeepsItsContentMakesNoRevision) {
  Repo& top = repo(1, "");
  Repo& lib = repo(2, "lib");
  top.state = new_state(0);
  commit_base(lib, "old.txt");
  const NodeId file = stage_new_file(lib, "lib", "new.txt", "kept content");
  const NodeId first = add_link(top, lib, "lib", store_state_of(lib), StagedModify);
  // The temporary context lives until the end of the full expression, and commit_link has finished
  // running by then.
  auto r = commit_link(*context_of(top, text_metadata("first")), first, "lib");
  ASSERT_TRUE(r) << r.error().display();
  const Hash32 committed = head_of(lib);
  ASSERT_FALSE(is_zero_hash(committed));

  // Staged again on that revision, its content as committed: the commit
  // records no change below the root.
  lib.state = call.run(open_state_header(lib.access(), committed)).value();
  lib.state->update_header([&](StateHeader& h) {
    h.revision_number = 0;
    h.base_state = committed;
  });
  // The node id handed out when the file was first staged still names that file in the reopened
  // revision. Only the flag changes; nothing is written to the working copy.
  mark_node(lib, file, StagedModify);
  // A new owner state, so the link list holds just the link added next and not the one from the
  // first round.
  top.state = new_state(0);
  const NodeId link = add_link(top, lib, "lib", store_state_of(lib), StagedModify);
  auto c = context_of(top, text_metadata("second"));
  // Called for its side effect: it takes the events of the first commit, so that the count at the
  // end covers the second one alone.
  committed_events();

  vossel::testing::LogCapture log(base::kLogInfo);
  r = commit_link(*c, link, "lib");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(log.contains("Link is unchanged, skipping rehash"));
  EXPECT_EQ(head_of(lib), committed) << "no new revision of the linked branch";
  // The link was added pinned to the stored staged state, so the pin did change here, back to the
  // revision below it.
  EXPECT_EQ(pin_of(node(top, link)), committed) << "pinned to the state it was staged on";
  EXPECT_EQ(delta_nodes(*c), std::vector<NodeId>{link});
  EXPECT_EQ(c->progress->committed_links.load(), 0u);
  EXPECT_EQ(committed_events(), 0);
}

TEST_F(LinkNodesTest, LinksNestedTwoLevelsCommitFromTheInsideOut) {
  Repo& top = repo(1, "");
  Repo& lib = repo(2, "lib");
  Repo& inner = repo(3, "lib/inner");
  top.state = new_state(0);

  // Built from the deepest repository up, since each pin needs the hash of the state below: inner
  // is stored before lib links to it, and lib before top does.
  commit_base(inner, "deep.txt");
  stage_new_file(inner, "lib/inner", "added.txt", "inner change");
  const Hash32 inner_staged = store_state_of(inner);

  commit_base(lib, "mid.txt");
  const NodeId inner_link = add_link(lib, inner, "inner", inner_staged, StagedModify);
  const Hash32 lib_staged = store_state_of(lib);

  const NodeId lib_link = add_link(top, lib, "lib", lib_staged, StagedModify);
  // Messages are looked up by the whole path from the top, so the inner link is "lib/inner" and
  // not "inner".
  auto c = context_of(top, text_metadata("top"), {{"lib", "middle"}, {"lib/inner", "deepest"}});

  auto r = commit_link(*c, lib_link, "lib");
  ASSERT_TRUE(r) << r.error().display();

  const Hash32 inner_head = head_of(inner);
  const Hash32 lib_head = head_of(lib);
  ASSERT_FALSE(is_zero_hash(inner_head));
  ASSERT_FALSE(is_zero_hash(lib_head));
  EXPECT_EQ(pin_of(node(top, lib_link)), lib_head);
  EXPECT_EQ(message_of(lib, lib_head), "middle");
  EXPECT_EQ(message_of(inner, inner_head), "deepest");

  // The middle revision pins the inner one and lists its link node as changed.
  auto middle = call.run(open_state_header(lib.access(), lib_head)).value();
  // Read from the stored middle revision, not from `lib.state`, to show that the new inner pin
  // reached what was committed.
  const Node pinned_inner = call.run(read_state_node(*middle, lib.access(), inner_link)).value();
  EXPECT_EQ(pin_of(pinned_inner), inner_head);
  EXPECT_EQ(pinned_inner.flags & StagedBits, 0);
  auto delta = call.run(read_delta_block(*middle, lib.access())).value();
  EXPECT_TRUE(find_delta_entry(delta, inner_link).has_value());
  // One event for the inner revision and one for the middle one; the outermost state is not
  // committed by this call.
  EXPECT_EQ(std::ranges::count_if(call.events(), [](const auto& e) { return e.kind == 161; }), 2);
}

TEST_F(LinkNodesTest, ALinkThatCannotBeOpenedFailsTheCommit) {
  Repo& top = repo(1, "");
  Repo& lib = repo(2, "lib");
  top.state = new_state(0);
  const Hash32 base = commit_base(lib, "old.txt");
  const NodeId link = add_link(top, lib, "lib", base, StagedModify);
  auto c = context_of(top, text_metadata("top"));
  // From here the opener answers RepositoryNotFound for the link's id. The `lib` reference is dead
  // after this line.
  repos.erase(lib.linked.handle.id);
  auto unknown = commit_link(*c, link, "lib");
  ASSERT_FALSE(unknown);
  // The opener's own error kind must survive, with the link commit's context added on top of it.
  EXPECT_TRUE(unknown.error().is<error_set::RepositoryNotFound>());
  EXPECT_TRUE(vossel::testing::has_context(unknown.error(), kLinkCommitFailed));
  // An absent opener must end in an error as well, not in a call through an empty function.
  c->open_linked = nullptr;
  auto no_opener = commit_link(*c, link, "lib");
  ASSERT_FALSE(no_opener);
  EXPECT_TRUE(vossel::testing::has_context(no_opener.error(), kLinkCommitFailed));
  // Both attempts shared this context, so an empty delta shows that neither recorded the link
  // before failing.
  EXPECT_TRUE(delta_nodes(*c).empty());
}

// A merge entry for `link` as the merge writes it: the link's node, then its
// whole link list entry.
merge::LinkMergeStateEntry merge_entry_of_link(const StateLink& link) {
  merge::LinkMergeStateEntry entry;
  entry.link_node = link.local_node;
  const StateLink one[] = {link};
  const auto bytes = encode_link_list(one);
  std::copy_n(bytes.begin(), entry.link_entry.size(), entry.link_entry.begin());
  return entry;
}

TEST_F(LinkNodesTest, TheMergeStateListReadsBackAndClears) {
  Repo& lib = repo(2, "lib");
  lib.state = new_state(0);
  StateLink mine;
  mine.link_id = RepositoryId{1};
  mine.signature.fill(7);
  mine.local_node = 12;
  mine.flags = 0x5;
  StateLink other = mine;
  other.link_id = RepositoryId{2};
  other.local_node = 13;
  // The two entries differ in repository id and node, so the comparison below would notice swapped
  // or merged entries.
  const std::vector written{merge_entry_of_link(mine), merge_entry_of_link(other)};
  ASSERT_TRUE(call.run(merge::serialize_link_merge_state(*lib.state, lib.access(), written)));
  auto read = call.run(read_link_merge_state(lib.access(), *lib.state));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, written);

  // Clearing zeroes the address in the header, and a zero address must read as an empty list, not
  // as an error.
  clear_link_merge_state(*lib.state);
  EXPECT_TRUE(is_zero_hash(lib.state->header().link_merge_state));
  EXPECT_TRUE(call.run(read_link_merge_state(lib.access(), *lib.state)).value().empty());
}

TEST_F(LinkNodesTest, TheMergesListNamesTheSelfParentLink) {
  Repo& lib = repo(2, "lib");
  Hash32 merge_parent{};
  merge_parent.fill(0x3C);
  Hash32 other_state{};
  other_state.fill(0x5A);
  StateLink mine;
  mine.link_id = RepositoryId{9, 0x11};
  mine.branch = kLinkedBranch;
  mine.signature = merge_parent;
  mine.local_node = 37;
  StateLink neighbour = mine;
  neighbour.link_id = RepositoryId{8, 0x11};
  neighbour.local_node = 41;
  // Same repository and node as `mine`, with only the signature changed, so this row fails on the
  // merged revision alone.
  StateLink mine_elsewhere = mine;
  mine_elsewhere.signature = other_state;

  struct Case {
    const char* what;
    std::vector<StateLink> listed;
    bool merging;
    bool self_parent;
  };
  const std::vector<Case> cases{
      {"this link merged up to the merge parent", {mine}, true, true},
      {"behind another link's entry", {neighbour, mine}, true, true},
      {"only another link", {neighbour}, true, false},
      {"this link merged up to another state", {mine_elsewhere}, true, false},
      {"no merge in progress", {mine}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lib.state = new_state(0);
    lib.state->update_header([&](StateHeader& h) {
      // The link counts as its own parent only if its listed signature equals this second parent.
      // `mine` carries that hash, `mine_elsewhere` another one.
      h.second_state = merge_parent;
      h.flags = c.merging ? 0x4u : 0u;
    });
    std::vector<merge::LinkMergeStateEntry> entries;
    for (const StateLink& link : c.listed) entries.push_back(merge_entry_of_link(link));
    // The list is written even in the row without a merge, so the "no" there comes from the flag
    // and not from an empty list.
    ASSERT_TRUE(call.run(merge::serialize_link_merge_state(*lib.state, lib.access(), entries)));
    // The question is about `mine` in each row, whatever was listed. With {neighbour, mine} the
    // search has to go past the first entry to find it.
    auto found = call.run(is_self_parent_link(lib.access(), *lib.state, mine));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, c.self_parent);
  }

  // A list that cannot be read fails the test instead of answering no.
  lib.state = new_state(0);
  lib.state->update_header([&](StateHeader& h) {
    h.flags = 0x4u;
    // Points at a hash under which nothing was stored, while the merge flag makes the function go
    // and read it.
    h.link_merge_state.fill(0xEE);
  });
  auto unreadable = call.run(is_self_parent_link(lib.access(), *lib.state, mine));
  ASSERT_FALSE(unreadable);
  // Two layers each add their own context on the way out, and both must be present.
  EXPECT_TRUE(vossel::testing::has_context(unreadable.error(), "Failed reading link merge state"));
  EXPECT_TRUE(vossel::testing::has_context(unreadable.error(), "Failed to read link merge state"));
}

}  // namespace
}  // namespace vossel::commit
