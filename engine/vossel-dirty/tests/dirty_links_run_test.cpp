// Paths that lead into a linked repository are marked there, in one linked
// run per link node, and the link is re-pinned to the stored linked state.

#include <cstring>

#include "dirty_fixture.hpp"
#include "vossel/state/link_list.hpp"

namespace vossel::dirty::test {
namespace {

namespace nf = node_flags;

// Names the linked repository in two places: the access that opens its states, and the second half
// of the link node's address.
inline constexpr RepositoryId kLinkedRepository{0x4c, 0x4e, 0x4b};

class DirtyLinkedRun : public DirtyFixture {
 public:
  // Both repositories share the fixture's one store, so only the repository id tells this access
  // from `access`. States of the linked side must be opened and read through this one.
  std::shared_ptr<const StoreAccess> linked_access = local_store_access(store, kLinkedRepository);
  Hash32 linked_id{};
  Hash32 revision_id{};
  // Taken from the state as it is built and used later on states reopened from the store, so the
  // tests rely on node ids surviving a store and reopen.
  NodeId link = INVALID_NODE;

  // The repository holds "k.txt" and the link "lnk" showing the root of a
  // linked revision that holds "b/c.txt".
  void SetUp() override {
    // Not written to disk here: commit() would put the file at "b/c.txt" in the working copy,
    // while the link shows it at "lnk/b/c.txt".
    linked_id = commit({"b/c.txt"}, false, linked_access);
    write_file("lnk/b/c.txt", "changed in the linked repository");
    write_file("lnk/d.txt", "new in the linked repository");
    write_file("k.txt", content_of("k.txt"));
    // Built by hand because commit() makes only file and folder nodes, never a link.
    auto built = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    Node file;
    file.flags = nf::File;
    file.name_hash = hash_node_name("k.txt");
    file.size = content_of("k.txt").size();
    ASSERT_TRUE(run(attach_child_node(*built, *access, ROOT_NODE, file, "k.txt")));
    Node record;
    record.flags = nf::Link;
    record.child = ROOT_NODE;
    record.name_hash = hash_node_name("lnk");
    // A link's address holds its pin: bytes 0 to 31 are the linked revision's id, bytes 32 to 47
    // the linked repository's.
    std::memcpy(record.address.data(), linked_id.data(), 32);
    std::memcpy(record.address.data() + 32, kLinkedRepository.data(), 16);
    link = run(attach_child_node(*built, *access, ROOT_NODE, record, "lnk")).value();
    // The link list repeats the pinned revision, and `local_node` needs the id that attaching the
    // link gave, so the entry comes after the node and before the store.
    StateLink entry;
    entry.link_id = {7};
    entry.signature = linked_id;
    entry.local_node = link;
    ASSERT_TRUE(run(add_state_link(*built, *access, entry)));
    built->update_header([](StateHeader& h) { h.revision_number = 1; });
    revision_id = run(store_state(*built, *access)).value();
  }
};

TEST_F(DirtyLinkedRun, PathsInsideALinkAreMarkedThereAndTheLinkIsRepinned) {
  SharedState staged = open(revision_id);
  auto ran = run(run_dirty_paths(working, DirtyStateTarget{access, true, staged, open(revision_id)},
                                 paths({"lnk/b/c.txt", "lnk/d.txt", "k.txt"}),
                                 paths({"lnk/b/c.txt", "lnk/d.txt", "k.txt"}), PathValue{}, {}, false));
  ASSERT_TRUE(ran) << describe(ran.error());
  // The two are "lnk/b/c.txt" and "k.txt"; the latter counts although its content is as committed,
  // since this run does not compare first.
  EXPECT_EQ((*ran)->modified.load(), 2u);  // the linked file counts here too
  EXPECT_EQ((*ran)->added.load(), 1u);

  const Node pinned = run(read_state_node(*staged, *access, link)).value();
  Hash32 linked_now{};
  std::memcpy(linked_now.data(), pinned.address.data(), 32);
  EXPECT_NE(linked_now, linked_id);
  EXPECT_EQ(pinned.flags & nf::Dirty, nf::Dirty);
  auto links = run(get_state_data(*staged, *access)).value();
  ASSERT_EQ(links.size(), 1u);
  // The pin is held twice, in the node's address and in the link list, and both must move to the
  // same new state.
  EXPECT_EQ(links[0].signature, linked_now);

  // Opening by the new pin also proves that the linked state was stored, not just changed in
  // memory.
  SharedState linked = open(linked_now, linked_access);
  EXPECT_EQ(marks_at(*linked, "b/c.txt", linked_access.get()), nf::DirtyModify);
  EXPECT_EQ(marks_at(*linked, "d.txt", linked_access.get()), nf::DirtyAdd);
  // The new linked state still refers to the committed linked revision it was marked against.
  EXPECT_EQ(read_state_reference_hash(*linked), linked_id);
}

TEST_F(DirtyLinkedRun, ALinkNodeNamedLastIsWalkedInItsRepository) {
  SharedState staged = open(revision_id);
  auto ran = run(run_dirty_paths(working, DirtyStateTarget{access, true, staged, open(revision_id)},
                                 paths({"lnk"}), paths({"lnk"}), PathValue{}, {}, false));
  ASSERT_TRUE(ran) << describe(ran.error());
  // Only "b/c.txt" counts as modified: "k.txt" lies outside the named link and the folder "b" is
  // not counted.
  EXPECT_EQ((*ran)->modified.load(), 1u);
  EXPECT_EQ((*ran)->added.load(), 1u);
  const Node pinned = run(read_state_node(*staged, *access, link)).value();
  Hash32 linked_now{};
  std::memcpy(linked_now.data(), pinned.address.data(), 32);
  SharedState linked = open(linked_now, linked_access);
  EXPECT_EQ(marks_at(*linked, "b/c.txt", linked_access.get()), nf::DirtyModify);
  EXPECT_EQ(marks_at(*linked, "d.txt", linked_access.get()), nf::DirtyAdd);
}

TEST_F(DirtyLinkedRun, ALinkGoneFromTheWorkingCopyIsLeftAlone) {
  SharedState staged = open(revision_id);
  fs::remove_all(work / "lnk");
  auto ran = run(run_dirty_paths(working, DirtyStateTarget{access, true, staged, open(revision_id)},
                                 paths({"lnk"}), paths({"lnk"}), PathValue{}, {}, false));
  ASSERT_TRUE(ran) << describe(ran.error());
  // A plain folder that is gone would count itself and each descendant as deleted; a missing link
  // counts nothing.
  EXPECT_EQ((*ran)->total(), 0u);
}

}  // namespace
}  // namespace vossel::dirty::test
