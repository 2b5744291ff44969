#pragma once
// A repository instance on disk for the staging calls: a working tree, its
// committed state (current anchor) recording a list of entries, and helpers
// that run the public calls inside an engine call context and read the
// staged result back through a fresh open, as the next call would.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "scan_fixture.hpp"
#include "vossel/config/layer_config.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/file_calls/stage_call.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/call_scope.hpp"
#include "vossel/stage/staging_events.hpp"
#include "vossel/state/link_list.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/state/walk_support.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::file::test {

namespace fs = std::filesystem;
using scan::test::Spec;

inline const repository::InstanceIds kIds{repository::RepositoryId{0x52, 0x45, 0x50}, repository::InstanceId{0x49, 0x4E}};

// Every entry below `root` but the engine folder: path -> content, "dir/"
// -> "" for a folder.
inline std::map<std::string, std::string> read_working_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".vossel") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = vossel::testing::read_file(it->path());
    }
  }
  return out;
}

struct CallResult {
  std::int32_t code = 0;
  std::string message;
};

// A tree key split up: "dir/" names a folder, "dir/a.txt" a file in it.
struct TreeKey {
  bool folder = false;
  std::string path;    // without the folder's trailing '/'
  std::string parent;  // "" for the root
  std::string name;
};

inline TreeKey split_tree_key(const std::string& key) {
  TreeKey out;
  out.folder = key.ends_with('/');
  out.path = out.folder ? key.substr(0, key.size() - 1) : key;
  const auto slash = out.path.rfind('/');
  out.parent = slash == std::string::npos ? "" : out.path.substr(0, slash);
  out.name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  return out;
}

// Stores `content` in the repository's immutable store under `partition`;
// its fragment address, none when the store fails.
inline asio::awaitable<std::optional<storage::Address>> store_file_content(repository::SharedRepository repo,
                                                                           const state::RepositoryId& partition,
                                                                           const std::string& content) {
  content::FragmentStoreRequest request;
  request.length = content.size();
  request.content = std::make_shared<const io::Bytes>(content.begin(), content.end());
  request.options.target = std::make_shared<content::ImmutableStoreTarget>(repo->record->stores.immutable, partition);
  auto written = co_await content::store_fragment_tree(std::move(request));
  if (!written) co_return std::nullopt;
  co_return written->address;
}

inline CallResult take_record(VosselCallError record) {
  CallResult out{record.code, record.message.ptr ? std::string(record.message.ptr, record.message.len) : ""};
  error_set::free_error_record(record);
  return out;
}

// A revision of the linked repository `linked_id` holding one file "x" with
// `text`.
inline asio::awaitable<std::optional<state::Hash32>> store_linked_revision(const repository::Repository& repo,
                                                                           const state::RepositoryId& linked_id,
                                                                           const std::string& text) {
  state::StateHeader header;
  header.revision_number = 1;
  auto access = state::local_store_access(repo.record->stores.immutable, linked_id);
  auto linked = std::make_shared<state::State>(header, state::Hash32{}, false);
  state::Node file;
  file.flags = state::node_flags::File;
  file.name_hash = state::hash_node_name("x");
  file.size = text.size();
  file.address = scan::test::address_of(text, 1);
  if (!co_await state::attach_child_node(*linked, *access, state::ROOT_NODE, file, "x")) co_return std::nullopt;
  auto stored = co_await state::store_state(*linked, *access);
  if (!stored) co_return std::nullopt;
  co_return *stored;
}

// Commits a tree whose one entry "lib" links `linked_id` at `pin`; gives the
// link node and the committed state.
inline asio::awaitable<std::optional<std::pair<state::NodeId, state::Hash32>>> commit_link_tree(
    const repository::Repository& repo, const state::RepositoryId& linked_id, const state::Hash32& pin) {
  state::StateHeader header;
  header.revision_number = 1;
  auto root = std::make_shared<state::State>(header, state::Hash32{}, false);
  state::Node link;
  link.flags = state::node_flags::Link;
  link.name_hash = state::hash_node_name("lib");
  std::copy(pin.begin(), pin.end(), link.address.begin());
  std::copy(linked_id.begin(), linked_id.end(), link.address.begin() + 32);
  auto link_node = co_await state::attach_child_node(*root, *repo.access, state::ROOT_NODE, link, "lib");
  if (!link_node) co_return std::nullopt;
  state::StateLink record;
  record.link_id = linked_id;
  record.local_node = *link_node;
  if (!co_await state::add_state_link(*root, *repo.access, record)) co_return std::nullopt;
  auto current = co_await state::store_state(*root, *repo.access);
  if (!current || !co_await repository::store_current_anchor(repo, *current)) co_return std::nullopt;
  co_return std::pair{*link_node, *current};
}

class StageTreeFixture : public ::testing::Test {
 protected:
  vossel::testing::TempDir dir;
  fs::path work = dir / "work";
  state::test::CallContext call;

  void SetUp() override { ASSERT_TRUE(call.run(repository::create_repository_instance(work, kIds))); }

  // Runs `body` with the repository opened as a call would, then closes it.
  template <class T>
  T with_repository(std::function<asio::awaitable<T>(repository::SharedRepository)> body) {
    return call.run([&]() -> asio::awaitable<T> {
      auto token = co_await repository::acquire_repository_write_token(work);
      auto opened = co_await repository::open_repository_for_call(token, work);
      EXPECT_TRUE(opened);
      T out = co_await body(*opened);
      auto scope = co_await repository::enter_repository_call_scope(std::move(*opened));
      EXPECT_TRUE(scope);
      co_return out;
    }());
  }

  // Records `specs` (parents before children) as the current state and
  // writes the same tree below the working tree, aged an hour.
  void commit(const std::vector<Spec>& specs) {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      state::StateHeader header;
      header.revision_number = 1;  // a committed revision: its own reference
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      std::map<std::string, state::NodeId> ids{{"", state::ROOT_NODE}};
      std::uint8_t identity = 1;
      for (const auto& spec : specs) {
        const auto [folder, path, parent, name] = split_tree_key(spec.path);
        state::Node record;
        record.name_hash = state::hash_node_name(name);
        if (!folder) {
          record.flags = state::node_flags::File;
          record.size = spec.content.size();
          record.mode = spec.executable ? 1 : 0;
          record.address = scan::test::address_of(spec.content, identity++);
        }
        auto id = co_await state::attach_child_node(*st, *repo->access, ids.at(parent), record, name);
        if (!id) co_return false;
        ids[path] = *id;
        if (folder) {
          fs::create_directories(work / path);
        } else {
          scan::test::put(work / path, spec.content, spec.executable);
          scan::test::age(work / path);
        }
      }
      auto stored = co_await state::store_state(*st, *repo->access);
      if (!stored) co_return false;
      auto anchored = co_await repository::store_current_anchor(*repo, *stored);
      co_return anchored.has_value();
    });
    ASSERT_TRUE(ok);
  }

  CallResult stage_paths(const std::vector<std::string>& relative, std::uint32_t case_change = 1) {
    VosselFileStageArgs args;
    for (const auto& p : relative) args.paths.push_back(p.empty() ? work.string() : (work / p).string());
    args.case_change = case_change;
    return take_record(call.run(stage(work, std::move(args))));
  }

  CallResult move(const std::string& from, const std::string& to) {
    return take_record(call.run(stage_move(work, {(work / from).string(), (work / to).string()})));
  }

  // The node at `path` in the staged state; none when nothing is staged or
  // the staged state has no such node.
  std::optional<state::Node> staged_node(const std::string& path) {
    return with_repository<std::optional<state::Node>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<state::Node>> {
          auto anchor = co_await repository::load_current_anchor_state(*repo);
          if (!anchor || !anchor->staged) co_return std::nullopt;
          auto found = co_await state::find_node_by_path(*anchor->staged, *repo->access, path, state::LinkOpener{});
          if (!found) co_return std::nullopt;
          auto node = co_await state::read_state_node(*anchor->staged, *repo->access, found->node);
          if (!node) co_return std::nullopt;
          co_return *node;
        });
  }

  // The staged and dirty bits of that node.
  std::optional<std::uint16_t> staged_flags(const std::string& path) {
    auto node = staged_node(path);
    if (!node) return std::nullopt;
    return static_cast<std::uint16_t>(node->flags & (state::node_flags::StagedBits | state::node_flags::DirtyBits));
  }

  // A layer folder "lay" with its own repository id and a committed state
  // that is empty but for the folder `source` (none when empty), recorded
  // in the layer list; the layer folder shows `source`.
  const state::RepositoryId layer_id{0x4C, 0x41, 0x59};
  fs::path layer_file = work / ".vossel/layer.toml";

  void add_layer(const std::string& source = "") {
    const bool ok = with_repository<bool>([&](repository::SharedRepository repo) -> asio::awaitable<bool> {
      auto access = state::local_store_access(repo->record->stores.immutable, layer_id);
      state::StateHeader header;
      header.revision_number = 1;
      auto st = std::make_shared<state::State>(header, state::Hash32{}, false);
      if (!source.empty()) {
        state::Node folder;
        folder.name_hash = state::hash_node_name(source);
        if (!co_await state::attach_child_node(*st, *access, state::ROOT_NODE, folder, source)) co_return false;
      }
      st->mark_dirty();
      auto stored = co_await state::store_state(*st, *access);
      if (!stored) co_return false;
      config::LayerConfig layers;
      config::Layer layer;
      layer.target_path = "lay";
      layer.source_path = source;
      layer.repository = layer_id;
      layer.current = *stored;
      layers.layers.push_back(layer);
      const config::CallSettings settings;
      co_return (co_await config::save_layer_config(layer_file, std::move(layers), settings)).has_value();
    });
    ASSERT_TRUE(ok);
  }

  // The flags of the node at `path` in the layer's state `layer_state`.
  std::optional<std::uint16_t> layer_node_flags(const state::Hash32& layer_state, const std::string& path) {
    return node_flags_in(layer_id, layer_state, path);
  }

  // The flags of the node at `path` in the state `address` of the repository
  // `id` (a layer or a linked repository) in this instance's store.
  std::optional<std::uint16_t> node_flags_in(const state::RepositoryId& id, const state::Hash32& address,
                                             const std::string& path) {
    return with_repository<std::optional<std::uint16_t>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<std::uint16_t>> {
          auto access = state::local_store_access(repo->record->stores.immutable, id);
          auto st = co_await state::open_state_header(*access, address);
          if (!st) co_return std::nullopt;
          auto found = co_await state::find_node_by_path(**st, *access, path, state::LinkOpener{});
          if (!found) co_return std::nullopt;
          auto node = co_await state::read_state_node(**st, *access, found->node);
          if (!node) co_return std::nullopt;
          co_return node->flags;
        });
  }

  std::optional<state::Hash32> staged_anchor() {
    return with_repository<std::optional<state::Hash32>>(
        [&](repository::SharedRepository repo) -> asio::awaitable<std::optional<state::Hash32>> {
          auto staged = co_await repository::load_staged_anchor(*repo);
          co_return staged ? *staged : std::nullopt;
        });
  }

  // The payload of the last event 105 of the calls so far.
  std::optional<std::array<std::uint64_t, 9>> last_tally(const std::vector<storage::EngineEvent>& events) {
    std::optional<std::array<std::uint64_t, 9>> out;
    for (const auto& e : events)
      if (e.kind == static_cast<std::uint32_t>(stage::kStageTallyEvent)) out = e.payload_as<stage::StageTallyEvent>()->counts;
    return out;
  }
};

}  // namespace vossel::file::test
