#pragma once
// Working trees for the realization tests: random trees of folders and files
// (content and executable bit), random edits of them, states built from a
// tree with the state tree's own attach and file contents written through a
// real content store, the engine's own diff between two such states, and
// the disk's side: writing a tree into a folder and reading a folder back
// for comparison. No test framework here: the kill test's child process
// uses it too.
//
// Links stand for linked repositories; syncing their content is not part of
// these trees, so on disk a link is its (empty) folder.
//
// A tree is keyed by its lower-cased path, so a change of letter case keeps
// the entry (the diff reports it as one move). Folder addresses are a digest
// of their children, so equal subtrees have equal addresses as in stored
// revisions and the diff enters exactly the folders that changed.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/diff/state_diff.hpp"
#include "vossel/read/read_context.hpp"
#include "vossel/realize/realize_changes.hpp"
#include "vossel/realize/realize_link.hpp"
#include "vossel/state/node_edits.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/store_access.hpp"
#include "vossel/state/store_state.hpp"
#include "vossel/testing/tree_keys.hpp"

namespace vossel::realize::test {

namespace fs = std::filesystem;

struct TreeEntry {
  std::string name;  // display text of the last component
  bool folder = false;
  std::string content;  // a link's: the tag of the revision it pins
  bool executable = false;
  bool link = false;  // a linked repository: on disk only its folder
};
using Tree = std::map<std::string, TreeEntry>;  // lower-cased path -> entry

using vossel::testing::erase_subtree;
using vossel::testing::flip_first_letter;
using vossel::testing::inside;
using vossel::testing::lower;
using vossel::testing::parent_key;

// The path with every component's display name.
inline std::string display_path(const Tree& t, const std::string& key) {
  const std::string parent = parent_key(key);
  return parent.empty() ? t.at(key).name : display_path(t, parent) + "/" + t.at(key).name;
}

// Random trees and random edits; names never repeat in one folder, also
// ignoring letter case.
class TreeMaker : public vossel::testing::RandomTreeMaker<Tree, TreeMaker> {
 public:
  TreeMaker(unsigned seed, std::size_t max_file_size) : RandomTreeMaker(seed, 2), max_size_(max_file_size) {}

  // One random edit of `k`: a content or executable-bit change, an added or
  // removed file, folder or link, a re-pinned link, a kind change or a
  // letter-case rename.
  void edit(Tree& t, const std::string& k) {
    const TreeEntry e = t.at(k);
    const std::string at = e.folder ? k : parent_key(k);
    switch (pick(9)) {
      case 0:
        if (!e.folder) t.at(k).content = e.link ? std::to_string(counter_++) : content();
        break;
      case 1:
        if (!e.folder && !e.link) t.at(k).executable = !e.executable;
        break;
      case 2:
        add_file(t, at);
        break;
      case 3:
        erase(t, k);
        break;
      case 4: {
        const std::string key = add_folder(t, at);
        add_file(t, key);
        break;
      }
      case 5:  // kind change: folder or link to file, file to folder
        erase(t, k);
        t[k] = TreeEntry{e.name, !e.folder && !e.link, e.folder || e.link ? content() : std::string(), false, false};
        if (t.at(k).folder) add_file(t, k);
        break;
      case 6:
        if (!e.folder || rename_folders) t.at(k).name = flip_first_letter(e.name);
        break;
      case 7:
        add_link(t, at);
        break;
      default:  // same content, other executable bit and name case
        if (!e.folder && !e.link) {
          t.at(k).executable = !e.executable;
          t.at(k).name = flip_first_letter(e.name);
        }
        break;
    }
  }

  // Letter-case renames of folders too: the moves of what they hold then
  // name their sources below the folder's old name.
  bool rename_folders = true;

  std::string content() {
    const std::size_t size = pick(8) == 0 ? 0 : pick(max_size_ + 1);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng_());
    return out;
  }
  void add_file(Tree& t, const std::string& folder) {
    const std::string name = (pick(2) ? "F" : "f") + std::to_string(counter_++) + ".dat";
    t[join(folder, lower(name))] = TreeEntry{name, false, content(), pick(4) == 0, false};
  }
  void add_link(Tree& t, const std::string& folder) {
    const std::string name = (pick(2) ? "L" : "l") + std::to_string(counter_++);
    t[join(folder, lower(name))] = TreeEntry{name, false, std::to_string(counter_++), false, true};
  }
  std::string add_folder(Tree& t, const std::string& folder) {
    const std::string name = (pick(2) ? "D" : "d") + std::to_string(counter_++);
    const std::string key = join(folder, lower(name));
    t[key] = TreeEntry{name, true, {}, false, false};
    return key;
  }
  static void erase(Tree& t, const std::string& k) { erase_subtree(t, k); }

 private:
  friend RandomTreeMaker;
  static std::string join(const std::string& folder, const std::string& name) { return vossel::testing::join_key(folder, name); }
  void fill(Tree& t, const std::string& at, int depth) {
    const std::size_t files = 1 + pick(4);
    for (std::size_t i = 0; i < files; ++i) add_file(t, at);
    if (pick(3) == 0) add_link(t, at);
    if (depth == 0) return;
    const std::size_t folders = 1 + pick(2);
    for (std::size_t i = 0; i < folders; ++i) fill(t, add_folder(t, at), depth - 1);
  }

  std::size_t max_size_;
};

// ------------------------------------------------------------ the disk

inline void write_tree(const Tree& t, const fs::path& root) {
  fs::create_directories(root);
  for (const auto& [k, e] : t) {  // a folder's key sorts before its children's
    const fs::path p = root / display_path(t, k);
    if (e.folder || e.link) {
      fs::create_directory(p);
      continue;
    }
    std::ofstream(p, std::ios::binary).write(e.content.data(), static_cast<std::streamsize>(e.content.size()));
    if (e.executable) fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
  }
}

inline bool is_temp_name(const fs::path& p) { return p.filename().string().ends_with(".~vosseltemp"); }

inline std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0).read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// A file as the images below show it: its executable bit, size and a digest
// of its bytes (short enough to read in a failure message).
inline std::string describe_file(const std::string& content, bool executable) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : content) h = (h ^ c) * 0x100000001b3u;
  return std::string(executable ? "file+x " : "file ") + std::to_string(content.size()) + " " + std::to_string(h);
}

// What a folder holds: path -> "dir", "link", or "file" with "+x" when its
// owner may run it, then its size and digest. Temporary files of
// interrupted writes are left out when `skip_temp` is set.
using DiskImage = std::map<std::string, std::string>;
// `skip_folder`: a top-level folder neither listed nor walked (the engine's
// own, whose background writers rename files while the walk runs).
inline DiskImage disk_image(const fs::path& root, bool skip_temp = false, std::string_view skip_folder = {}) {
  DiskImage out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (!skip_folder.empty() && rel == skip_folder) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else if (!(skip_temp && is_temp_name(it->path()))) {
      struct stat st {};
      ::stat(it->path().c_str(), &st);
      out[rel] = describe_file(read_whole(it->path()), (st.st_mode & S_IXUSR) != 0);
    }
  }
  return out;
}
inline DiskImage expected_image(const Tree& t) {
  DiskImage out;
  for (const auto& [k, e] : t)
    out[display_path(t, k)] = e.folder || e.link ? "dir" : describe_file(e.content, e.executable);
  return out;
}

// ------------------------------------------------------------ states

// One line per change ("<action> <flags> <from> -> <to>"), for failure messages.
inline std::string describe_changes(const state::ChangeList& changes) {
  std::string out;
  for (const auto& c : changes)
    out += std::to_string(c.action) + " " + std::to_string(c.flags) + " " +
           std::string(path::path_ref_as_str(c.from.mapping.path)) + " -> " +
           std::string(path::path_ref_as_str(c.to.mapping.path)) + "\n";
  return out;
}

inline constexpr storage::Partition kContentPartition{0x63, 0x6f, 0x6e};
// The repository whose node blocks the tests' states are stored under.
inline constexpr state::RepositoryId kTreeRepository{0x74, 0x72, 0x65, 0x65};
// The repository every link of the trees mounts.
inline constexpr state::RepositoryId kLinkedRepository{0x6c, 0x69, 0x6e, 0x6b};

// Link syncing that leaves a link's folder as it finds it: the trees' links
// are their (empty) folders on disk.
class FolderOnlyLinkServices : public LinkServices {
 public:
  asio::awaitable<RealizeResult<void>> materialize_linked_state(const LinkSync&) override {
    co_return RealizeResult<void>{};
  }
  asio::awaitable<RealizeResult<void>> realize_link_update(const LinkUpdate&) override {
    co_return RealizeResult<void>{};
  }
};

inline state::NodeAddress folder_digest(const std::string& listing) {
  state::NodeAddress a{};
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < 4; ++i) {
    for (unsigned char c : listing) h = (h ^ c) * 0x100000001b3u;
    h = (h ^ i) * 0x100000001b3u;
    std::memcpy(a.data() + i * 8, &h, 8);
  }
  return a;
}

// States over one real store: file contents in their own partition, node
// blocks under the access's repository.
class StateBuilder {
 public:
  // File contents go to `content_partition` (a repository's own id when the
  // states are read back through that repository).
  StateBuilder(std::shared_ptr<store::ImmutableStorage> store, state::RepositoryId repository,
               storage::Partition content_partition = kContentPartition)
      : store_(std::move(store)),
        content_partition_(content_partition),
        access_(state::local_store_access(store_, repository)),
        linked_access_(state::local_store_access(store_, kLinkedRepository)),
        repository_(std::make_unique<state::RepositoryContext>(store_, state::RepositoryContext::Connector{})),
        services_(std::make_unique<FolderOnlyLinkServices>()),
        links_(std::make_unique<LinkRealization>(LinkRealization{repository_.get(), services_.get()})) {}

  // The linked states' repository and the folder-only link syncing.
  const LinkRealization* links() const { return links_.get(); }


  const std::shared_ptr<const state::StoreAccess>& access() const { return access_; }

  read::ReadContext read_context() const {
    read::ReadContext r;
    r.store = store_;
    r.partition = content_partition_;
    r.settings.use_peer = false;
    r.settings.report_local_failures = true;
    return r;
  }

  // Writes `content` through the content store; its 48-byte address (the
  // empty content is the zero hash and is not stored).
  asio::awaitable<state::StateResult<state::NodeAddress>> put(const std::string& content) {
    if (content.empty()) co_return state::NodeAddress{};
    content::FragmentStoreRequest request;
    request.content = std::make_shared<const io::Bytes>(content.begin(), content.end());
    request.length = content.size();
    request.options.target = std::make_shared<content::ImmutableStoreTarget>(store_, content_partition_);
    auto stored = co_await content::store_fragment_tree(std::move(request));
    if (!stored) co_return std::unexpected(state::internal_error("storing content: " + stored.error().display()));
    state::NodeAddress out{};
    std::memcpy(out.data(), stored->address.hash.data(), 32);
    std::memcpy(out.data() + 32, stored->address.tail.data(), 16);
    co_return out;
  }

  // A new state holding `t`, every file's content stored.
  asio::awaitable<state::StateResult<state::SharedState>> build(const Tree& t) {
    auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    std::map<std::string, state::NodeAddress> addresses;
    // Children before their folder: a folder's address digests theirs.
    for (auto it = t.rbegin(); it != t.rend(); ++it) {
      const auto& [k, e] = *it;
      if (e.link) {
        // The pinned revision's hash, then the linked repository's id.
        auto pinned = co_await linked_state(e.content);
        if (!pinned) co_return std::unexpected(std::move(pinned).error());
        std::copy(pinned->begin(), pinned->end(), addresses[k].begin());
        std::copy(kLinkedRepository.begin(), kLinkedRepository.end(), addresses[k].begin() + 32);
      } else if (e.folder) {
        std::string listing;
        for (auto c = t.upper_bound(k); c != t.end() && inside(c->first, k); ++c) {
          if (parent_key(c->first) != k) continue;
          listing += c->second.name + '\0' + (c->second.executable ? "x" : "-");
          listing.append(reinterpret_cast<const char*>(addresses.at(c->first).data()), 48);
        }
        addresses[k] = folder_digest(listing);
      } else {
        auto a = co_await put(e.content);
        if (!a) co_return std::unexpected(std::move(a).error());
        addresses[k] = *a;
      }
    }
    std::map<std::string, state::NodeId> ids;
    for (const auto& [k, e] : t) {
      state::Node record;
      record.flags = e.link     ? state::node_flags::Link
                     : e.folder ? state::node_flags::NoFlags
                                : state::node_flags::File;
      record.mode = e.executable ? 1 : 0;
      record.size = e.content.size();
      record.name_hash = state::hash_node_name(e.name);
      record.address = addresses.at(k);
      const std::string parent = parent_key(k);
      auto id = co_await state::attach_child_node(*s, *access_, parent.empty() ? state::ROOT_NODE : ids.at(parent),
                                                  record, e.name);
      if (!id) co_return std::unexpected(std::move(id).error());
      ids[k] = *id;
    }
    co_return s;
  }

  // The engine's diff from `from` to `to`, in path order (a folder before
  // what it holds).
  asio::awaitable<state::StateResult<state::ChangeList>> diff(state::SharedState from, state::SharedState to) const {
    diff::StateDiffRequest request;
    request.from = {access_, std::move(from)};
    request.to = {access_, std::move(to)};
    auto stream = co_await diff::start_state_diff(std::move(request));
    auto changes = co_await state::collect_state_diff_stream(stream);
    if (changes) state::sort_change_records(*changes);
    co_return changes;
  }

 private:
  // A stored state of the linked repository per revision tag: one empty
  // folder named after the tag, so every tag has its own address.
  asio::awaitable<state::StateResult<state::Hash32>> linked_state(const std::string& tag) {
    auto s = std::make_shared<state::State>(state::StateHeader{}, state::Hash32{}, false);
    state::Node record;
    const std::string name = "rev-" + tag;
    record.name_hash = state::hash_node_name(name);
    auto id = co_await state::attach_child_node(*s, *linked_access_, state::ROOT_NODE, record, name);
    if (!id) co_return std::unexpected(std::move(id).error());
    co_return co_await state::store_state(*s, *linked_access_);
  }

  std::shared_ptr<store::ImmutableStorage> store_;
  storage::Partition content_partition_;
  std::shared_ptr<const state::StoreAccess> access_;
  std::shared_ptr<const state::StoreAccess> linked_access_;
  std::unique_ptr<state::RepositoryContext> repository_;
  std::unique_ptr<FolderOnlyLinkServices> services_;
  std::unique_ptr<LinkRealization> links_;
};

// ------------------------------------------------------------ realizing

// A realization into the native folder `root` with contents from `states`'
// store, nothing staged.
inline ChangesRealization realization_into(const fs::path& root, const StateBuilder& states) {
  ChangesRealization run;
  run.operation = working_copy::FilesystemOperation::native(root.string());
  run.store = states.read_context();
  run.progress = std::make_shared<state::RealizeProgress>();
  run.links = states.links();
  return run;
}

}  // namespace vossel::realize::test
