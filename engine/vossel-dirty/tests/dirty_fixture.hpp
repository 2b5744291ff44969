#pragma once
// A repository for the dirty-marking tests: a real local store, a committed
// revision built with the state tree's own edits from a path list, a working
// copy of real files in a temporary folder, and short synchronous helpers
// run inside an engine call's context (for its events and switches).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_context.hpp"
#include "vossel/dirty/dirty_paths.hpp"
#include "vossel/dirty/dirty_run.hpp"
#include "vossel/filter/filter_rule_set.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/store_state.hpp"

namespace vossel::dirty::test {

namespace fs = std::filesystem;
using namespace vossel::state;
using state::test::kRepository;

inline constexpr std::uint16_t kMovedModified = 0x128;

// Whether the error's message or one of its frames' contexts is `text`.
inline bool has_context(const StateErrorSet& error, std::string_view text) {
  if (error.display().find(text) != std::string::npos) return true;
  for (const auto& frame : error.trace().locations)
    if (frame.context && std::string_view(*frame.context) == text) return true;
  return false;
}

// The error's contexts, innermost first.
inline std::string describe(const StateErrorSet& error) {
  std::string out = error.display();
  for (const auto& frame : error.trace().locations)
    if (frame.context) out += " / " + std::string(*frame.context);
  return out;
}

class DirtyFixture : public ::testing::Test {
 public:
  vossel::testing::TempDir dir;
  std::shared_ptr<store::ImmutableStorage> store = state::test::open_store(dir / "store");
  std::shared_ptr<const StoreAccess> access = local_store_access(store, kRepository);
  fs::path work = dir / "work";
  state::test::CallContext call;
  std::shared_ptr<filter::RepositoryFilter> filter = std::make_shared<filter::RepositoryFilter>();
  std::shared_ptr<DirtyWorkingCopy> working = [this] {
    auto w = std::make_shared<DirtyWorkingCopy>();
    w->operation = working_copy::FilesystemOperation::native(work);
    w->filter = filter;
    w->linked_repositories = std::make_shared<RepositoryContext>(store, RepositoryContext::Connector{});
    return w;
  }();

  template <class T>
  T run(asio::awaitable<T> aw) {
    return call.run(std::move(aw));
  }

  // A committed revision holding `paths` ("a/b.txt" a file, "c/" a folder,
  // every parent a folder; a file ending in ".sh" executable); the same files are written to the working copy
  // unless `write` is false. Gives the revision's id.
  Hash32 commit(const std::vector<std::string>& paths, bool write = true,
               std::shared_ptr<const StoreAccess> in = nullptr) {
    if (!in) in = access;
    auto built = std::make_shared<State>(StateHeader{}, Hash32{}, false);
    std::map<std::string, NodeId> folders{{"", ROOT_NODE}};
    std::uint8_t tag = 1;
    for (std::string path : paths) {
      const bool folder = path.ends_with('/');
      if (folder) path.pop_back();
      std::string parent;
      std::size_t start = 0;
      for (;;) {
        const auto slash = path.find('/', start);
        const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const std::string here = path.substr(0, slash);
        const bool last = slash == std::string::npos;
        if (!folders.contains(here)) {
          Node record;
          record.flags = last && !folder ? node_flags::File : node_flags::NoFlags;
          record.name_hash = hash_node_name(name);
          if (last && !folder) record.size = content_of(path).size();
          if (last && !folder && path.ends_with(".sh")) record.mode = 1;  // committed as executable
          record.address[0] = tag;
          record.address[40] = tag++;
          auto id = run(attach_child_node(*built, *in, folders.at(parent), record, name));
          EXPECT_TRUE(id) << id.error().display();
          if (!last || folder) folders[here] = id.value_or(INVALID_NODE);
        }
        if (last) break;
        parent = here;
        start = slash + 1;
      }
      if (write) {
        if (folder)
          fs::create_directories(work / path);
        else
          write_file(path, content_of(path));
      }
    }
    fs::create_directories(work);
    built->update_header([](StateHeader& h) { h.revision_number = 1; });
    auto stored = run(store_state(*built, *in));
    EXPECT_TRUE(stored) << stored.error().display();
    return stored.value_or(Hash32{});
  }

  static std::string content_of(const std::string& path) { return "content of " + path; }

  SharedState open(const Hash32& id, std::shared_ptr<const StoreAccess> in = nullptr) {
    auto opened = run(open_state_header(in ? *in : *access, id));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened.value_or(nullptr);
  }

  void write_file(const std::string& path, const std::string& content) {
    fs::create_directories((work / path).parent_path());
    std::ofstream(work / path, std::ios::binary) << content;
  }

  // The node at `path` in `state`, or nothing.
  std::optional<NodeId> node_at(State& state, const std::string& path, const StoreAccess* in = nullptr) {
    auto walked = run(walk_path_components(state, in ? *in : *access, ROOT_NODE, path, false));
    if (!walked || walked->kind != PathWalkOutcome::Kind::Found) return std::nullopt;
    return walked->node;
  }
  // The flag word at `path` without the kind bits, or -1 when absent.
  int marks_at(State& state, const std::string& path, const StoreAccess* in = nullptr) {
    auto id = node_at(state, path, in);
    if (!id) return -1;
    auto node = run(read_state_node(state, in ? *in : *access, *id));
    return node ? node->flags & ~(node_flags::File | node_flags::Link) : -2;
  }
  // The display names of `folder`'s children.
  std::vector<std::string> child_names(State& state, NodeId folder) {
    std::vector<std::string> out;
    auto walk = run(open_named_child_walk(state, *access, folder));
    if (!walk) return out;
    for (;;) {
      auto next = run(next_child_with_name(*walk));
      if (!next || !*next) break;
      out.push_back((*next)->name);
    }
    return out;
  }
  std::string name_of(State& state, NodeId id) {
    auto name = run(get_state_node_path(state, *access, id));
    return name.value_or("<error>");
  }

  static std::vector<PathValue> paths(std::initializer_list<std::string_view> texts) {
    std::vector<PathValue> out;
    for (auto t : texts) out.push_back(PathValue::from_display(t));
    return out;
  }

  // One run over `marked` against `revision` at the root.
  StateResult<Hash32> dirty(SharedState marked, SharedState revision, const std::vector<PathValue>& list,
                            bool compare_first = false, std::vector<std::string> layer_targets = {}) {
    return run(dirty_paths_in_state(working, DirtyStateTarget{access, true, marked, revision}, list, PathValue{},
                                    std::move(layer_targets), compare_first));
  }
  std::shared_ptr<DirtyRun> counted(SharedState marked, SharedState revision, const std::vector<PathValue>& list) {
    std::vector<PathValue> copy = list;
    auto ran = run(run_dirty_paths(working, DirtyStateTarget{access, true, marked, revision}, list, copy, PathValue{},
                                   {}, false));
    EXPECT_TRUE(ran) << ran.error().display();
    return ran.value_or(std::make_shared<DirtyRun>());
  }
};

}  // namespace vossel::dirty::test
