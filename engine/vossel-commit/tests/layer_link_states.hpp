/*
 * Builds stored states and branch records for a commit test, runs the commit, and reads back what
 * it left, for the instance's own repository or another one named by its id. Nearly every helper
 * hands a coroutine to with_repository and returns its finished result, so tests read as plain
 * sequential code. States are passed around by hash: build_state or mark_dirty_in returns one,
 * set_anchors or set_branch_head makes it the starting point, run commits, and the reading helpers
 * take the hash that is to be checked. A failed build or mark is recorded as a test failure and
 * gives a zero hash, and the test itself goes on.
 */
#pragma once
// States of several repositories in one instance's store, for the commits
// that reach beyond the repository's own tree (links and layers): each
// repository's states live in the instance's local store under its own id,
// its branch records in the instance's mutable store. States are built flat
// (every node below the root) from a list of nodes, on top of a stored state
// or as a first revision; staged nodes are marked up to the root and their
// files written into the working copy.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commit_fixture.hpp"
#include "tree_builder.hpp"
#include "vossel/branch/branch_records.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/file_probe.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::commit::test {

namespace fs = std::filesystem;
using fixture::Hash32;
using state::NodeId;

// What a link node points at. The node's address carries the pinned revision followed by the
// repository id, while the branch is kept only in the state's link list.
struct TestLink {
  state::RepositoryId repository{};
  branch::BranchId branch{};
  Hash32 pinned{};
};

// One file or link to place in a state. File and Link in the flags choose the kind when the node
// is created, and the staged bits are applied as marks afterwards; put_node uses no other bits. A
// link needs both the Link flag and `link` set, because the flag makes the kind and `link`
// supplies the address.
struct TestNode {
  TestNode() = default;
  TestNode(std::string name_, std::uint16_t flags_, std::string content_ = {}, std::string working_path_ = {})
      : name(std::move(name_)), flags(flags_), content(std::move(content_)), working_path(std::move(working_path_)) {}

  // Path from the tree's root with '/' between components; missing folders are created on the way.
  std::string name;
  std::uint16_t flags = 0;
  // Has to be given again when an existing file is only being marked: put_node stores whatever is
  // here, so an empty string gives the node size 0 and the address of empty bytes.
  std::string content;       // a file's bytes
  std::string working_path;  // set: the file is also written there
  std::optional<TestLink> link;
};

// The leading hash of a node's address: the pinned revision of a link, or the content hash of a
// file, since put_node writes both from byte 0.
inline Hash32 pin_of(const state::Node& node) {
  Hash32 h{};
  std::copy_n(node.address.begin(), h.size(), h.begin());
  return h;
}

class LayerLinkFixture : public fixture::CommitFixture {
 protected:
  // Raised before use, so the first reset opens "case1" and no two cases of a test share a
  // directory.
  int instances = 0;

  // A new instance of its own, for one case of a table.
  void reset_instance() {
    open_instance(dir / ("case" + std::to_string(++instances)));
  }

  // The instance's own repository uses the access it already holds; another id gets a new access
  // on each call, over the same immutable store but under that id.
  std::shared_ptr<const state::StoreAccess> access_of(const repository::Repository& repo,
                                                      const state::RepositoryId& id) {
    return id == repo.id() ? repo.access : state::local_store_access(repo.record->stores.immutable, id);
  }

  // `nodes` on `base` (its staged successor), or a first revision without
  // one. `branch`: the state's metadata names it.
  Hash32 build_state(const state::RepositoryId& id, const Hash32& base, const std::vector<TestNode>& nodes,
                     std::optional<branch::BranchId> branch = std::nullopt) {
    // Capturing by reference works here because with_repository returns the coroutine's result, so
    // the coroutine has ended before the arguments go out of scope.
    return with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto access = access_of(*repo, id);
      state::SharedState s;
      // A zero hash means no base. A failed build also returns zero, so using its result as a base
      // starts a first revision instead of a successor.
      if (state::is_zero_hash(base)) {
        state::StateHeader header;
        header.revision_number = 1;
        s = std::make_shared<state::State>(header, Hash32{}, false);
      } else {
        auto opened = co_await state::open_state_header(*access, base);
        EXPECT_TRUE(opened) << opened.error().display();
        if (!opened) co_return Hash32{};
        s = *opened;
        // Only the header changes here, so the base's tree carries over. With a.txt and b.txt in
        // the base and only b.txt in `nodes`, the result has the base's a.txt and the new b.txt.
        s->update_header([&](state::StateHeader& h) {
          h.revision_number = 0;
          h.base_state = base;
        });
      }
      bool staged_any = false;
      for (const TestNode& wanted : nodes) {
        if (!co_await put_node(*s, *access, wanted)) co_return Hash32{};
        // One staged node is enough, and later unstaged ones do not clear it.
        staged_any = staged_any || (wanted.flags & state::node_flags::StagedBits) != 0;
      }
      // Staging marks the root too; the marks above stop below it.
      if (staged_any && !co_await mark_root_staged(*s, *access)) co_return Hash32{};
      // The metadata block is stored first because the state records the id that this write
      // returns, and that must be in place before the state itself is stored.
      if (branch) {
        std::vector<std::uint8_t> block;
        EXPECT_TRUE(store_handles::append_metadata_entry(block, "branch", *branch, store_handles::MetadataValueType::Id));
        auto written = co_await state::poll_write_metadata(*access, block);
        EXPECT_TRUE(written);
        if (written) state::write_locked_record_id(*s, *written);
      }
      // With an empty node list no block has been marked dirty, so the state is marked here in
      // every case.
      s->mark_dirty();
      auto stored = co_await state::store_state(*s, *access);
      EXPECT_TRUE(stored) << stored.error().display();
      co_return stored.value_or(Hash32{});
    });
  }

  // `revision` of repository `id` with the given paths marked as changed in
  // the working copy only (marks up to the root), stored anew.
  Hash32 mark_dirty_in(const state::RepositoryId& id, const Hash32& revision,
                       const std::vector<std::pair<std::string, std::uint16_t>>& marks) {
    // The header stays as it is, unlike in build_state: no new base and no new revision number.
    // Callers must carry on with the returned hash, which names the state with the marks.
    return with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto access = access_of(*repo, id);
      auto opened = co_await state::open_state_header(*access, revision);
      EXPECT_TRUE(opened) << opened.error().display();
      if (!opened) co_return Hash32{};
      for (const auto& [path, bits] : marks) {
        auto found = co_await state::find_node_by_path(**opened, *access, path, {});
        EXPECT_TRUE(found) << path;
        if (!found) co_return Hash32{};
        state::MarkRequest mark;
        mark.node = found->node;
        mark.dirty = state::MarkPart{bits, true};
        auto marked = co_await state::mark_node_and_ancestors(**opened, *access, mark);
        EXPECT_TRUE(marked) << path;
        if (!marked) co_return Hash32{};
      }
      auto stored = co_await state::store_state(**opened, *access);
      EXPECT_TRUE(stored) << stored.error().display();
      co_return stored.value_or(Hash32{});
    });
  }

  // The staged anchor is written only if the current one was. ASSERT_TRUE leaves just this
  // function, so the calling test still runs on after a failure.
  void set_anchors(const Hash32& current, const Hash32& staged) {
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await repository::store_current_anchor(*repo, current)).has_value() &&
          (co_await repository::store_staged_anchor(*repo, staged)).has_value();
    }));
  }

  branch::RepositoryHandle handle_of(const repository::Repository& repo, const state::RepositoryId& id) {
    branch::RepositoryHandle handle = branch_handle_of(repo);
    // The id and the access are replaced together, so that the records and the states reached
    // through the handle belong to the same repository.
    handle.id = id;
    handle.access = access_of(repo, id);
    return handle;
  }

  void set_branch_head(const state::RepositoryId& id, const branch::BranchId& branch, const Hash32& head) {
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await branch::store_branch_record(handle_of(*repo, id), branch::kBranchHeadRecord, branch, head))
          .has_value();
    }));
  }

  // Gives a zero hash when the record cannot be loaded and records no test failure, so a test can
  // also check that a branch has no head.
  Hash32 branch_head(const state::RepositoryId& id, const branch::BranchId& branch) {
    return with_repository<Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<Hash32> {
      auto head = co_await branch::load_branch_record(handle_of(*repo, id), branch::kBranchHeadRecord, branch);
      co_return head.value_or(Hash32{});
    });
  }

  state::StateHeader header_in(const state::RepositoryId& id, const Hash32& revision) {
    return with_repository<state::StateHeader>([&](repository::SharedRepository repo) -> asio::awaitable<state::StateHeader> {
      auto opened = co_await state::open_state_header(*access_of(*repo, id), revision);
      EXPECT_TRUE(opened) << opened.error().display();
      co_return opened ? (*opened)->header() : state::StateHeader{};
    });
  }

  // Empty when the state cannot be opened, the path is not in it, or the node cannot be read. None
  // of these is a test failure by itself, so absence can be asserted, though the result does not
  // tell the three apart.
  std::optional<state::Node> node_at(const state::RepositoryId& id, const Hash32& revision, const std::string& path) {
    return with_repository<std::optional<state::Node>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<state::Node>> {
          auto access = access_of(*repo, id);
          auto opened = co_await state::open_state_header(*access, revision);
          if (!opened) co_return std::nullopt;
          auto found = co_await state::find_node_by_path(**opened, *access, path, {});
          if (!found) co_return std::nullopt;
          auto node = co_await state::read_state_node(**opened, *access, found->node);
          if (!node) co_return std::nullopt;
          co_return *node;
        });
  }

  // The bytes of the file at `path` in `revision`; "<none>" without one.
  std::string file_text(const state::RepositoryId& id, const Hash32& revision, const std::string& path) {
    const auto node = node_at(id, revision, path);
    if (!node) return "<none>";
    return with_repository<std::string>([&](repository::SharedRepository repo) -> asio::awaitable<std::string> {
      auto bytes = co_await state::poll_read_immutable_data(*access_of(*repo, id), pin_of(*node), std::nullopt);
      co_return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
    });
  }

  // Sets the working file's time an hour back, so the file system's clock
  // has long passed it when a commit records it; gives it in milliseconds.
  static std::uint64_t age_file(const fs::path& file) {
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
    // The time is read back from the file, so the result has the precision the file system kept.
    // The file clock's epoch need not be the Unix one, hence to_sys; the cast then drops
    // fractions, so 1500.9 ms becomes 1500.
    const auto unix = std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(unix).count());
  }

  // The repository's modified-time record of `path` (from the working
  // copy's root); none without one.
  std::optional<std::uint64_t> recorded_time(const std::string& path) {
    return with_repository<std::optional<std::uint64_t>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint64_t>> {
          // Records are looked up by repository id and path value, here always with the instance's
          // own repository id.
          const state::PathValue value = path::vossel_path_value_from_str(path);
          co_return co_await state::read_modified_time_record(*repo->record->stores.mutable_store,
                                                              repo->ids.repository, value);
        });
  }

  // How the repository's file probe, as staging and scans run it, judges the
  // working file at `path` against `node`: the outcome and the contents read.
  std::pair<state_data::ProbeOutcome, std::uint64_t> probe_working_file(const std::string& path,
                                                                       const state::Node& node,
                                                                       std::uint64_t disk_time) {
    using Probed = std::pair<state_data::ProbeOutcome, std::uint64_t>;
    return with_repository<Probed>([&](repository::SharedRepository repo) -> asio::awaitable<Probed> {
      auto probe = repository::make_file_probe(*repo);
      state_data::FileProbeRequest request;
      request.disk_time = disk_time;
      request.disk_size = fs::file_size(work / path);
      request.node = node;
      request.path = path::vossel_path_value_from_str(path);
      request.same_as_reference = true;
      auto outcome = co_await state_data::probe_path_and_refresh_store_records(*probe, request);
      EXPECT_TRUE(outcome) << outcome.error().display();
      // A failed probe is reported as ContentChanged, next to the failure recorded above. The
      // count is loaded after the probe has finished, so it includes that probe's reads.
      co_return Probed{outcome.value_or(state_data::ProbeOutcome::ContentChanged), probe->content_reads.load()};
    });
  }

  CommitOutcome<Hash32> run(const CommitRequest& request, fixture::Switches switches = {}) {
    // The context is shared by later calls in the same test, so both switches are cleared again
    // after the run; otherwise a later commit would also be forced or dry.
    call.context->filter_bypass = switches.force;
    call.context->dry_run = switches.dry_run;
    auto out = with_repository<CommitOutcome<Hash32>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<CommitOutcome<Hash32>> {
          co_return co_await run_commit_in_filesystem_operation(repo, request, steps);
        });
    call.context->filter_bypass = false;
    call.context->dry_run = false;
    return out;
  }

 private:
  asio::awaitable<bool> mark_root_staged(state::State& s, const state::StoreAccess& access) {
    auto block = co_await state::get_state_node_block(s, access, state::block_index_of(state::ROOT_NODE));
    EXPECT_TRUE(block);
    if (!block) co_return false;
    {
      // The node is copied out, changed and written back under the block's lock. The scope ends
      // before any further co_await, since a coroutine may resume on another thread than the one
      // that took the lock.
      std::unique_lock guard((*block)->lock);
      state::Node n = (*block)->content.image.node(state::slot_of(state::ROOT_NODE));
      n.flags |= state::node_flags::Staged;
      (*block)->content.image.set_node(state::slot_of(state::ROOT_NODE), n);
    }
    state::mark_node_block_dirty(s, *block, state::block_index_of(state::ROOT_NODE));
    co_return true;
  }

  // The folder that holds the last component of `name`, made as needed.
  asio::awaitable<std::optional<NodeId>> parent_folder(state::State& s, const state::StoreAccess& access,
                                                       const std::string& name) {
    NodeId parent = state::ROOT_NODE;
    // Looks up each prefix as a full path but creates only its last component. For "a/b/c.txt" it
    // looks up "a", then "a/b"; if only "a" exists, it adds "b" below it and returns that node. A
    // name without '/' skips the loop and gives the root.
    for (std::size_t begin = 0, slash; (slash = name.find('/', begin)) != std::string::npos; begin = slash + 1) {
      auto found = co_await state::find_node_by_path(s, access, name.substr(0, slash), {});
      if (found) {
        parent = found->node;
        continue;
      }
      auto added = co_await state::test::add_node(s, access, name.substr(begin, slash - begin), parent, false);
      EXPECT_TRUE(added);
      if (!added) co_return std::nullopt;
      parent = *added;
    }
    co_return parent;
  }

  // Order matters: the address comes first, then the node is found or added, then its fields are
  // set, and only then the link entry and the marks, which need the node's id.
  asio::awaitable<bool> put_node(state::State& s, const state::StoreAccess& access, const TestNode& wanted) {
    state::NodeAddress address{};
    std::uint64_t size = 0;
    if (wanted.link) {
      // The pinned hash fills the first 32 bytes and the repository id starts at byte 32. The size
      // stays 0 for a link.
      std::copy(wanted.link->pinned.begin(), wanted.link->pinned.end(), address.begin());
      std::copy(wanted.link->repository.begin(), wanted.link->repository.end(), address.begin() + 32);
    } else {
      auto stored = co_await state::store_state_record(
          access, std::span(reinterpret_cast<const std::uint8_t*>(wanted.content.data()), wanted.content.size()));
      EXPECT_TRUE(stored);
      if (!stored) co_return false;
      std::copy(stored->begin(), stored->end(), address.begin());
      address[32] = 0x1D;  // a content identity
      size = wanted.content.size();
    }
    if (!wanted.working_path.empty()) {
      fs::create_directories((work / wanted.working_path).parent_path());
      vossel::testing::write_file(work / wanted.working_path, wanted.content);
    }
    // The lookup also sees nodes placed earlier in the same list, so a repeated name updates the
    // first node and the later entry's address and size win.
    auto found = co_await state::find_node_by_path(s, access, wanted.name, {});
    NodeId id = found ? found->node : state::INVALID_NODE;
    if (!found) {
      const std::uint16_t kind = wanted.flags & (state::node_flags::File | state::node_flags::Link);
      const auto parent = co_await parent_folder(s, access, wanted.name);
      if (!parent) co_return false;
      const std::size_t slash = wanted.name.rfind('/');
      const std::string leaf = slash == std::string::npos ? wanted.name : wanted.name.substr(slash + 1);
      // File is passed as its own argument, so it is taken out of the flags; Link, if set, is what
      // remains.
      auto added = co_await state::test::add_node(s, access, leaf, *parent,
                                                  (kind & state::node_flags::File) != 0,
                                                  static_cast<std::uint16_t>(kind & ~state::node_flags::File), address);
      EXPECT_TRUE(added);
      if (!added) co_return false;
      id = *added;
    }
    auto block = co_await state::get_state_node_block(s, access, state::block_index_of(id));
    if (!block) co_return false;
    {
      std::unique_lock guard((*block)->lock);
      // Done for new nodes too, because add_node was given the address but not the size.
      state::Node n = (*block)->content.image.node(state::slot_of(id));
      n.address = address;
      n.size = size;
      (*block)->content.image.set_node(state::slot_of(id), n);
    }
    state::mark_node_block_dirty(s, *block, state::block_index_of(id));
    if (wanted.link) {
      state::StateLink entry;
      entry.link_id = wanted.link->repository;
      entry.branch = wanted.link->branch;
      entry.signature = wanted.link->pinned;
      entry.local_node = id;
      // No co_await inside a conditional expression: g++ 12 miscompiles it.
      state::StateResult<void> listed;
      // A node that was already there is expected to have its entry in the link list, so that
      // entry is updated; adding would list the same node twice.
      if (found)
        listed = co_await state::update_state_link(s, access, entry.link_id, id, entry.signature, entry.branch);
      else
        listed = co_await state::add_state_link(s, access, entry);
      EXPECT_TRUE(listed) << listed.error().display();
      if (!listed) co_return false;
    }
    // Marks go on last and run up through the folders, including those parent_folder has just
    // made. The root is left to mark_root_staged.
    if ((wanted.flags & state::node_flags::StagedBits) != 0) {
      state::MarkRequest mark;
      mark.node = id;
      mark.staged = state::MarkPart{static_cast<std::uint16_t>(wanted.flags & state::node_flags::StagedBits), true};
      auto marked = co_await state::mark_node_and_ancestors(s, access, mark);
      EXPECT_TRUE(marked);
      if (!marked) co_return false;
    }
    co_return true;
  }
};

}  // namespace vossel::commit::test
