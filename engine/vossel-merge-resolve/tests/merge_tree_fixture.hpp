#pragma once
// A repository instance on disk left in the middle of a merge, cherry-pick
// or revert, as the merge leaves it: the current revision (the local side)
// committed and anchored, the incoming side's revision stored, the staged
// state carrying the merge's marks and kind, and the working copy holding
// what the merge wrote. Every file's content is in the repository's store,
// so restores write real bytes.

#include <fstream>
#include <map>
#include <string>

#include "vossel/link/link_merge_state.hpp"
#include "path_staging.hpp"
#include "stage_tree_fixture.hpp"
#include "vossel/realize/merge_results.hpp"
#include "vossel/repository/anchor_branch.hpp"
#include "vossel/state/node_sweep.hpp"
#include "vossel/store_handles/metadata_entries.hpp"

namespace vossel::merge_resolve::test {

namespace fs = std::filesystem;
namespace nf = state::node_flags;

// Path -> content; a key ending in '/' is a folder.
using Tree = std::map<std::string, std::string>;
// Path (no trailing '/') -> the staged marks the merge put on its node.
using Marks = std::map<std::string, std::uint16_t>;

inline Tree read_disk(const fs::path& root) { return file::test::read_working_tree(root); }

class MergeTreeFixture : public file::test::StageTreeFixture {
 protected:
  state::Hash32 mine_id{}, theirs_id{};

  static constexpr state::RepositoryId kLinked{0x4C, 0x49, 0x4E, 0x4B};
  // A file content the store never receives: writing the file out fails.
  static constexpr std::string_view kUnstored = "\x01 not in the store";

  // A link node's address: the linked state, then the linked repository.
  static state::NodeAddress link_address(const state::Hash32& linked_state) {
    state::NodeAddress out{};
    std::copy(linked_state.begin(), linked_state.end(), out.begin());
    std::copy(kLinked.begin(), kLinked.end(), out.begin() + 32);
    return out;
  }

  // Stores `tree` with its contents as a state whose header `edit` adjusts,
  // in the repository's partition, or the linked repository's with `linked`.
  // Keys in `links` become link nodes with that address, recorded in the
  // state's link list (merged when `merged_links`).
  state::Hash32 store_tree(const Tree& tree, const Marks& marks,
                           const std::function<void(state::StateHeader&)>& edit, bool linked = false,
                           const std::map<std::string, state::NodeAddress>& links = {}, bool merged_links = true) {
    state::Hash32 address{};
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      const state::RepositoryId partition = linked ? kLinked : repo->ids.repository;
      auto access = state::local_store_access(repo->record->stores.immutable, partition);
      state::StateHeader header;
      edit(header);
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
      std::vector<link::LinkMergeStateEntry> merged;
      for (const auto& [key, content] : tree) {
        const auto [folder, path, parent, name] = file::test::split_tree_key(key);
        state::Node record;
        record.name_hash = state::hash_node_name(name);
        if (auto mark = marks.find(path); mark != marks.end()) record.flags = mark->second;
        if (auto link = links.find(path); link != links.end()) {
          record.flags |= nf::Link;
          record.address = link->second;
        } else if (folder) {
          // As in stored revisions, a folder's address covers its subtree:
          // equal subtrees, equal addresses.
          std::string subtree;
          for (auto it = tree.upper_bound(key); it != tree.end() && it->first.starts_with(key); ++it)
            subtree += it->first + '\0' + it->second + '\0';
          const auto hash = storage::content_hash(
              std::span(reinterpret_cast<const std::uint8_t*>(subtree.data()), subtree.size()));
          std::copy(hash.begin(), hash.end(), record.address.begin());
        } else {
          record.flags |= nf::File;
          record.size = content.size();
          if (content == kUnstored) {
            record.address.fill(0xEE);
          } else {
            auto written = co_await file::test::store_file_content(repo, partition, content);
            if (!written) co_return false;
            std::copy(written->hash.begin(), written->hash.end(), record.address.begin());
          }
          // One identity per path, the same on every side.
          record.address[32] = static_cast<std::uint8_t>(std::hash<std::string>{}(path));
          record.address[33] = 0x1D;
        }
        auto id = co_await state::attach_child_node(*st, *access, ids.at(parent), record, name);
        if (!id) co_return false;
        ids[path] = *id;
        if (links.contains(path)) {
          state::StateLink entry;
          entry.link_id = kLinked;
          entry.local_node = *id;
          if (!co_await state::add_state_link(*st, *access, entry)) co_return false;
          if (merged_links) merged.push_back(link::LinkMergeStateEntry{*id, entry});
        }
      }
      // A link counts as merged when the link merge state names it.
      if (!merged.empty() && !co_await link::store_link_merge_state(*st, *access, merged)) co_return false;
      auto stored = co_await state::store_state(*st, *access);
      if (!stored) co_return false;
      address = *stored;
      co_return true;
    });
    EXPECT_TRUE(ok);
    return address;
  }

  static void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& [key, content] : tree) {
      if (key.ends_with('/')) {
        fs::create_directories(root / key);
      } else {
        scan::test::put(root / key, content, false);
        scan::test::age(root / key);
      }
    }
  }

  // Records the branch the working copy is on, as a merge or pick needs.
  void on_branch() {
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      co_return (co_await repository::store_current_anchor_branch(*repo, repository::BranchId{0xB1})).has_value();
    }));
  }

  // Leaves a merge of `kind` (1 merge, 2 cherry-pick, 3 revert) between
  // `mine` (committed, current) and `theirs`, staged as `staged` with
  // `marks`, the working copy holding `disk`.
  void start_merge(std::uint8_t kind, const Tree& mine, const Tree& theirs, const Tree& staged, const Marks& marks,
                   const Tree& disk) {
    mine_id = store_tree(mine, {}, [](state::StateHeader& h) { h.revision_number = 1; });
    theirs_id = store_tree(theirs, {}, [](state::StateHeader& h) { h.revision_number = 2; });
    // A pick's or revert's metadata names the revision it took: the picked
    // one, or the reverted one whose parent is the incoming side.
    state::Hash32 metadata{};
    if (kind == 2 || kind == 3) {
      const state::Hash32 named = kind == 2 ? theirs_id : store_tree(mine, {}, [&](state::StateHeader& h) {
        h.revision_number = 3;
        h.base_state = theirs_id;
      });
      std::vector<std::uint8_t> block;
      EXPECT_TRUE(store_handles::append_metadata_entry(block, kind == 2 ? "cherry-picked-from" : "reverted-from",
                                                       named, store_handles::MetadataValueType::Hash));
      metadata = with_repository<state::Hash32>([&](repository::SharedRepository repo) -> asio::awaitable<state::Hash32> {
        auto written = co_await state::poll_write_metadata(*repo->access, block);
        EXPECT_TRUE(written);
        co_return written.value_or(state::Hash32{});
      });
    }
    const state::Hash32 staged_id = store_tree(staged, marks, [&](state::StateHeader& h) {
      h.base_state = mine_id;
      h.second_state = theirs_id;
      h.flags |= *realize::merge_kind_state_flags(kind);
      h.revision_metadata = metadata;
    });
    ASSERT_TRUE(with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      if (!co_await repository::store_current_anchor(*repo, mine_id)) co_return false;
      co_return (co_await repository::store_staged_anchor(*repo, staged_id)).has_value();
    }));
    on_branch();
    write_tree(work, disk);
  }

  Tree disk() { return read_disk(work); }

  // Empties the working tree but for the engine folder, for the next case.
  void clear_work() {
    for (const auto& entry : fs::directory_iterator(work))
      if (entry.path().filename() != ".vossel") fs::remove_all(entry.path());
  }

  // The staged bits of `path` in the stored staged state; 0xFFFF without a node.
  std::uint16_t flags_at(const std::string& path) { return staged_flags(path).value_or(0xFFFF); }

  // The same, entering links.
  std::uint16_t linked_flags_at(const std::string& path) {
    return with_repository<std::uint16_t>([&](repository::SharedRepository repo) -> asio::awaitable<std::uint16_t> {
      auto anchor = co_await repository::load_current_anchor_state(*repo);
      if (!anchor || !anchor->staged) co_return 0xFFFF;
      const auto open = state::local_store_link_opener(repo->record->stores.immutable);
      auto found = co_await state::find_node_by_path(*anchor->staged, *repo->access, path, open);
      if (!found) co_return 0xFFFF;
      auto linked = state::local_store_access(repo->record->stores.immutable, found->repository);
      auto opened = co_await state::open_state_header(*linked, found->state);
      if (!opened) co_return 0xFFFF;
      auto node = co_await state::read_state_node(**opened, *linked, found->node);
      if (!node) co_return 0xFFFF;
      co_return static_cast<std::uint16_t>(node->flags & (nf::StagedBits | nf::DirtyBits));
    });
  }
};

}  // namespace vossel::merge_resolve::test
