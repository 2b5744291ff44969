/*
 * Turns a flat list of Git paths into a folder tree kept in one vector, where nodes refer to each
 * other by index and the root is node 0. arena_tree_build_from_paths creates missing folders and
 * fills path_index, which the lookups search by normalised path; a second, case-folded index is
 * built on first need. Metadata is carried over from an earlier tree by path, and folder sizes,
 * times and statuses are derived from the children, so carry and stat updates have to come before
 * aggregation to show in folders. The rest writes nodes and submodule details as JSON.
 */
#include "tw2/git_service/arena_tree.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "tw2/git/text.hpp"

namespace tw2::git_service {
namespace {

// Components of a "/"-separated path; empty components are dropped.
std::vector<std::string_view> tree_path_components(std::string_view path) {
  // The views point into the caller's string, which has to outlive them. For /a//b/ the result is
  // a and b; a lone slash gives nothing.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The index key of a path: its components joined by single "/".
std::string index_key(std::string_view path) {
  if (path.find("//") == std::string_view::npos && !path.starts_with('/') && !path.ends_with('/'))
    return std::string(path);
  std::string key;
  for (std::string_view part : tree_path_components(path)) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

// Moves the record's data in; the record is not read again.
void fill_from_record(TreeNode& node, git::TreePathRecord& r) {
  // The name, display name and object class are not set here, so a node that already exists keeps
  // its own when a later record refills it.
  node.kind = r.kind;
  node.status = r.status;
  node.size = r.size;
  node.mtime = r.mtime;
  node.is_binary = r.is_binary;
  node.is_lfs = r.is_lfs;
  node.blob_id = std::move(r.blob_id);
  node.thumbnail_key = std::move(r.thumbnail_key);
  node.absolute_path = std::move(r.absolute_path);
  node.is_staged = r.is_staged;
}

// Lower is better; unchanged (7) and ignored (8) are never chosen for a folder.
int folder_rank(NodeStatus status) {
  switch (status) {
    case NodeStatus::Conflicted: return 0;
    case NodeStatus::Modified: return 1;
    case NodeStatus::Renamed: return 2;
    case NodeStatus::Deleted: return 3;
    case NodeStatus::Added: return 4;
    case NodeStatus::Untracked: return 5;
    case NodeStatus::Copied: return 6;
    case NodeStatus::Unchanged: return 7;
    case NodeStatus::Ignored: return 8;
  }
  return 8;
}

std::string_view kind_text(git::TreeNodeKind kind) {
  // Indexed by the enum's numeric value, so this order has to follow the declaration of
  // TreeNodeKind.
  static constexpr std::array<std::string_view, 4> names = {"File", "Directory", "Submodule", "Symlink"};
  return names[static_cast<std::size_t>(kind)];
}

}  // namespace

ArenaTree arena_tree_build_from_paths(std::vector<git::TreePathRecord> records,
                                      const std::optional<std::filesystem::path>& root) {
  ArenaTree tree;
  tree.nodes.reserve(records.size() * 2 + 1);
  tree.path_index.reserve(records.size() * 2 + 1);
  // This reference is used only until the next node is added, since growth of the vector could
  // move the root.
  TreeNode& root_node = tree.nodes.emplace_back();
  root_node.kind = git::TreeNodeKind::Directory;
  if (root) root_node.absolute_path = root->string();
  tree.path_index.emplace("", 0);

  // The nodes of the previous entry's path, root first: consecutive entries
  // that share folders find them here without joining or hashing paths.
  std::vector<NodeId> chain{0};
  std::string joined;
  for (git::TreePathRecord& record : records) {
    // These views point into record.path, which stays untouched while name and the other fields
    // are moved out.
    const auto parts = tree_path_components(record.path);
    if (parts.empty()) continue;
    std::size_t matched = 0;
    // After a/b/x the chain holds the root, a, b and x. For a/b/y two parts match, the chain is
    // cut to root, a and b, and only y is created. When the match fails, path_index below still
    // finds folders seen earlier, so the input need not be sorted.
    while (matched < parts.size() && matched + 1 < chain.size() && tree.nodes[chain[matched + 1]].name == parts[matched])
      ++matched;
    chain.resize(matched + 1);
    if (matched == parts.size()) continue;
    for (std::size_t i = matched; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      const NodeId parent = chain.back();
      if (last) {
        joined = index_key(record.path);
      } else {
        const std::string& parent_path = tree.nodes[parent].path;
        joined.assign(parent_path);
        if (!parent_path.empty()) joined += '/';
        joined += parts[i];
      }
      // The node exists already, for instance a folder created for a deeper path before its own
      // record came. The record refills it, and its children stay.
      if (auto found = tree.path_index.find(joined); found != tree.path_index.end()) {
        if (last) fill_from_record(tree.nodes[found->second], record);
        chain.push_back(found->second);
        continue;
      }
      const NodeId id = tree.nodes.size();
      TreeNode node;
      node.parent = parent;
      if (last) {
        node.name = record.name.empty() ? std::string(parts[i]) : std::move(record.name);
        node.display_name = std::move(record.display_name);
        node.object_class = std::move(record.object_class);
        fill_from_record(node, record);
      } else {
        node.kind = git::TreeNodeKind::Directory;
        node.name = std::string(parts[i]);
        if (root) node.absolute_path = (*root / joined).string();
      }
      node.path = joined;
      tree.path_index.emplace(joined, id);
      tree.nodes.push_back(std::move(node));
      // The parent is reached through its index again, because push_back may have moved the nodes.
      tree.nodes[parent].children.push_back(id);
      chain.push_back(id);
    }
  }
  for (TreeNode& node : tree.nodes) {
    if (node.kind != git::TreeNodeKind::Directory) continue;
    // Submodules count as folders here, symlinks do not. This runs after the loop because a later
    // record can change a node's kind.
    node.has_subfolders = std::any_of(node.children.begin(), node.children.end(), [&](NodeId c) {
      const auto kind = tree.nodes[c].kind;
      return kind == git::TreeNodeKind::Directory || kind == git::TreeNodeKind::Submodule;
    });
  }
  return tree;
}

// An empty path or a lone slash has the key of the root. The pointer stays valid until the node
// vector grows or goes away.
const TreeNode* arena_tree_lookup_path(const ArenaTree& tree, std::string_view path) {
  const auto found = tree.path_index.find(index_key(path));
  return found == tree.path_index.end() ? nullptr : &tree.nodes[found->second];
}

TreeNode* arena_tree_lookup_path_mut(ArenaTree& tree, std::string_view path) {
  const auto found = tree.path_index.find(index_key(path));
  return found == tree.path_index.end() ? nullptr : &tree.nodes[found->second];
}

// A depth-first walk with its own stack. Children are pushed in reverse so that they come off in
// their stored order, and submodules and symlinks are returned along with files. A path naming a
// file returns just that node.
std::vector<const TreeNode*> arena_tree_files_under(const ArenaTree& tree, std::string_view path) {
  std::vector<const TreeNode*> out;
  const TreeNode* start = arena_tree_lookup_path(tree, path);
  if (start == nullptr) return out;
  std::vector<const TreeNode*> stack{start};
  while (!stack.empty()) {
    const TreeNode* node = stack.back();
    stack.pop_back();
    if (node->kind != git::TreeNodeKind::Directory) out.push_back(node);
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(&tree.nodes[*it]);
  }
  return out;
}

FoldedPathIndex::FoldedPathIndex(const FoldedPathIndex& other) {
  if (!other.built()) return;
  cell_->map = other.cell_->map;
  // Spends the once flag, so that get on the copy returns the copied map instead of building it
  // again.
  std::call_once(cell_->once, [] {});
  cell_->ready.store(true, std::memory_order_release);
}

FoldedPathIndex& FoldedPathIndex::operator=(const FoldedPathIndex& other) {
  // Copies first and then moves the copy in, because a once_flag cannot be assigned.
  if (this != &other) *this = FoldedPathIndex(other);
  return *this;
}

bool FoldedPathIndex::built() const { return cell_ && cell_->ready.load(std::memory_order_acquire); }

const std::unordered_map<std::string, NodeId>& FoldedPathIndex::get(const std::vector<TreeNode>& nodes) const {
  if (!cell_) cell_ = std::make_unique<Cell>();  // a moved-from index
  // Concurrent callers wait here until one has filled the map; ready is set last with release
  // order, so built sees true just when the map is complete.
  std::call_once(cell_->once, [&] {
    cell_->map.reserve(nodes.size());
    // When two paths fold to one key the later node wins: README as node 3 and Readme as node 5
    // leave 5.
    for (NodeId id = 0; id < nodes.size(); ++id) cell_->map.insert_or_assign(fold_path_key(nodes[id].path), id);
    cell_->ready.store(true, std::memory_order_release);
  });
  return cell_->map;
}

std::string unicode_lower(std::string_view text_in) {
  std::string text = git::utf8_lossy(text_in);
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return git::ascii_lower(text);
  // Full case mapping (a capital sharp s or a dotted I changes length) needs
  // ICU's UTF-16 form.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_len = 0;
  // Called with no buffer, ICU only reports the length and sets an overflow status, which is why
  // the status is reset before the real call.
  u_strFromUTF8WithSub(nullptr, 0, &wide_len, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  std::vector<UChar> wide(static_cast<std::size_t>(wide_len) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return git::ascii_lower(text);
  std::vector<UChar> lower(static_cast<std::size_t>(wide_len) * 3 + 1);
  status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not depend on the machine's language
  // settings, such as Turkish rules for I.
  const std::int32_t lower_len =
      u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return git::ascii_lower(text);
  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  // The buffer has exactly out_len bytes and no room for a terminator; ICU answers with a warning,
  // which U_FAILURE does not count as failure.
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return git::ascii_lower(text);
  return out;
}

// Src\Main.CPP and src/main.cpp share the key src/main.cpp. Node paths and queries both go through
// here, because they have to be folded alike to meet.
std::string fold_path_key(std::string_view path) {
  std::string text = git::utf8_lossy(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return unicode_lower(text);
}

const TreeNode* arena_tree_lookup_path_folded(const ArenaTree& tree, std::string_view path) {
  // The exact match goes first, so names that differ just in case stay distinct, and the folded
  // index is not built until a lookup misses.
  if (const TreeNode* exact = arena_tree_lookup_path(tree, path)) return exact;
  const auto& folded = tree.folded_index.get(tree.nodes);
  const auto found = folded.find(fold_path_key(path));
  return found == folded.end() || found->second >= tree.nodes.size() ? nullptr : &tree.nodes[found->second];
}

// An unknown path gives nullopt, while a known node without children gives an empty list.
std::optional<std::vector<const TreeNode*>> arena_tree_children_of(const ArenaTree& tree, std::string_view path) {
  const TreeNode* node = arena_tree_lookup_path(tree, path);
  if (node == nullptr) return std::nullopt;
  std::vector<const TreeNode*> out;
  out.reserve(node->children.size());
  for (NodeId c : node->children) out.push_back(&tree.nodes[c]);
  return out;
}

// Unlike arena_tree_files_under this keeps plain files alone, without symlinks or submodules, and
// does not descend into folders.
std::vector<const TreeNode*> collect_file_nodes(std::span<const TreeNode* const> nodes) {
  std::vector<const TreeNode*> out;
  for (const TreeNode* node : nodes)
    if (node->kind == git::TreeNodeKind::File) out.push_back(node);
  return out;
}

std::vector<const TreeNode*> collect_file_nodes(std::span<const TreeNode> nodes) {
  std::vector<const TreeNode*> out;
  for (const TreeNode& node : nodes)
    if (node.kind == git::TreeNodeKind::File) out.push_back(&node);
  return out;
}

bool arena_tree_set_file_stat(ArenaTree& tree, std::string_view path, std::uint64_t size, std::uint64_t mtime) {
  TreeNode* node = arena_tree_lookup_path_mut(tree, path);
  if (node == nullptr) return false;
  // Compared before the write. An unset size or time differs from any number, zero included, so a
  // first stat counts as a change.
  const bool same = node->size == size && node->mtime == mtime;
  node->size = size;
  node->mtime = mtime;
  return !same;
}

bool arena_tree_set_display_info(ArenaTree& tree, std::string_view path, const std::optional<std::string>& display_name,
                                 const std::optional<std::string>& object_class) {
  TreeNode* node = arena_tree_lookup_path_mut(tree, path);
  if (node == nullptr) return false;
  bool changed = false;
  // A missing argument leaves the field as it is, so this call cannot clear a name once set.
  if (display_name && node->display_name != display_name) {
    node->display_name = display_name;
    changed = true;
  }
  if (object_class && node->object_class != object_class) {
    node->object_class = object_class;
    changed = true;
  }
  return changed;
}

std::optional<std::pair<std::string, std::string>> object_ref_unless_null(std::string_view object_id,
                                                                          std::string_view path) {
  // An id of nothing but zeros is Git's mark for no object, so 0000 gives nothing. An empty id
  // passes this test and is returned with the path.
  if (!object_id.empty() && object_id.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  std::string normalised(path);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  return std::pair{std::string(object_id), std::move(normalised)};
}

void arena_tree_carry_metadata(ArenaTree& tree, const ArenaTree& earlier) {
  for (TreeNode& node : tree.nodes) {
    const TreeNode* old = arena_tree_lookup_path(earlier, node.path);
    if (old == nullptr) continue;
    // Size and time travel together, decided by the earlier time alone. A node without an earlier
    // time keeps what the builder gave it.
    if (old->mtime) {
      node.size = old->size;
      node.mtime = old->mtime;
    }
    if (old->display_name) node.display_name = old->display_name;
    if (old->object_class) node.object_class = old->object_class;
  }
}

std::chrono::nanoseconds arena_tree_aggregate_folders(ArenaTree& tree) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::size_t, NodeId>> folders;
  for (NodeId id = 0; id < tree.nodes.size(); ++id) {
    const TreeNode& node = tree.nodes[id];
    if (node.kind != git::TreeNodeKind::Directory) continue;
    // The depth is the number of components: 0 for the root, 2 for a/b.
    folders.emplace_back(node.path.empty() ? 0 : tree_path_components(node.path).size(), id);
  }
  // Deepest first, so that summaries climb to the root in one pass.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, id] : folders) {
    TreeNode& folder = tree.nodes[id];
    std::optional<std::uint64_t> size, mtime;
    NodeStatus best = NodeStatus::Unchanged;
    // Starting at the rank of Unchanged, a child has to be strictly better to count, so a folder
    // of unchanged and ignored files stays Unchanged.
    int best_rank = 7;
    for (NodeId c : folder.children) {
      const TreeNode& child = tree.nodes[c];
      // Children of 10, unset and 5 give 15; a folder with no sized child stays unset rather than
      // 0.
      if (child.size) size = size.value_or(0) + *child.size;  // wraps, as unsigned sums do
      if (child.mtime && (!mtime || *child.mtime > *mtime)) mtime = child.mtime;
      if (const int rank = folder_rank(child.status); rank < best_rank) {
        best_rank = rank;
        best = child.status;
      }
    }
    folder.size = size;
    folder.mtime = mtime;
    folder.status = best;
    folder.child_status_counts.clear();
  }
  return std::chrono::steady_clock::now() - started;
}

nlohmann::ordered_json submodule_info_json(const git::SubmoduleInfo& info) {
  using Json = nlohmann::ordered_json;
  // A branch name is any bytes git accepts; one odd name must not fail the reply.
  auto opt = [](const std::optional<std::string>& value) { return value ? Json(git::utf8_lossy(*value)) : Json(); };
  // Missing texts are written as null. The keys have to match those read by
  // submodule_info_from_json.
  Json out;
  out["recorded"] = opt(info.recorded);
  out["head"] = opt(info.head);
  out["relation"] = git::submodule_relation_text(info.relation);
  out["ahead"] = info.ahead;
  out["behind"] = info.behind;
  out["branch"] = opt(info.branch);
  out["detached"] = info.detached;
  out["initialized"] = info.initialized;
  out["sparse"] = info.sparse;
  out["newCommits"] = info.new_commits;
  out["modified"] = info.modified;
  out["untracked"] = info.untracked;
  out["addedOrRemoved"] = info.added_or_removed;
  return out;
}

// Reads leniently: a missing or mistyped member becomes unset, false, 0 or Unknown instead of an
// error. Only a value that is no object yields nullopt.
std::optional<git::SubmoduleInfo> submodule_info_from_json(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  git::SubmoduleInfo info;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto flag = [&](const char* key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() && it->get<bool>();
  };
  auto count = [&](const char* key) -> std::uint32_t {
    const auto it = json.find(key);
    return it != json.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 0;
  };
  info.recorded = text("recorded");
  info.head = text("head");
  info.relation =
      git::parse_submodule_relation(text("relation").value_or("")).value_or(git::SubmoduleRelation::Unknown);
  info.ahead = count("ahead");
  info.behind = count("behind");
  info.branch = text("branch");
  info.detached = flag("detached");
  info.initialized = flag("initialized");
  info.sparse = flag("sparse");
  info.new_commits = flag("newCommits");
  info.modified = flag("modified");
  info.untracked = flag("untracked");
  info.added_or_removed = flag("addedOrRemoved");
  return info;
}

void to_json(nlohmann::json& out, const TreeNode& node) {
  // Members are placed one by one: an initializer list of pairs builds and
  // converts a temporary array per member, which made a 10,000-node reply
  // several times slower.
  auto opt = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
  // File names come from disk and need not be UTF-8: one such name must not
  // fail the whole tree, so names are written with U+FFFD for bad bytes.
  auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::json(git::utf8_lossy(*value)) : nlohmann::json();
  };
  nlohmann::json::object_t o;
  o.emplace("parent", opt(node.parent));
  o.emplace("name", git::utf8_lossy(node.name));
  o.emplace("path", git::utf8_lossy(node.path));
  o.emplace("kind", kind_text(node.kind));
  // Children are written as ids, which are positions in the nodes array of the whole tree.
  o.emplace("children", nlohmann::json(node.children));
  o.emplace("size", opt(node.size));
  o.emplace("mtime", opt(node.mtime));
  o.emplace("status", git::node_status_text(node.status));
  o.emplace("is_binary", node.is_binary);
  o.emplace("is_lfs", node.is_lfs);
  o.emplace("blob_id", text(node.blob_id));
  o.emplace("thumbnail_key", text(node.thumbnail_key));  // holds the path
  o.emplace("absolute_path", text(node.absolute_path));
  o.emplace("display_name", text(node.display_name));
  o.emplace("object_class", text(node.object_class));
  o.emplace("has_subfolders", node.has_subfolders);
  o.emplace("is_sparse", node.is_sparse);
  o.emplace("is_partial", node.is_partial);
  nlohmann::json::array_t counts;
  for (const ChildStatusCount& c : node.child_status_counts)
    counts.push_back({{"status", git::node_status_text(c.status)}, {"count", c.count}});
  o.emplace("child_status_counts", std::move(counts));
  o.emplace("is_staged", node.is_staged);
  // Converting from ordered_json gives up its key order, as plain json sorts its members.
  o.emplace("submodule", node.submodule ? nlohmann::json(submodule_info_json(*node.submodule)) : nlohmann::json());
  o.emplace("untracked_repository", node.untracked_repository
                                        ? nlohmann::json(git::untracked_repository_kind_text(*node.untracked_repository))
                                        : nlohmann::json());
  out = std::move(o);
}

// Writes the same fields as to_json above except parent, kept in the order they are added.
nlohmann::ordered_json tree_node_json(const TreeNode& node) {
  using Json = nlohmann::ordered_json;
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(); };
  // File names come from disk and need not be UTF-8: one such name must not
  // fail the whole listing, so text is written with U+FFFD for bad bytes.
  auto text = [](const std::optional<std::string>& value) { return value ? Json(git::utf8_lossy(*value)) : Json(); };
  Json::object_t o;
  // ordered_json keeps its members in a vector; this reserves one place for each of the 21 fields
  // below.
  o.reserve(21);
  o.emplace("name", git::utf8_lossy(node.name));
  o.emplace("path", git::utf8_lossy(node.path));
  o.emplace("kind", kind_text(node.kind));
  o.emplace("children", Json(node.children));
  o.emplace("size", opt(node.size));
  o.emplace("mtime", opt(node.mtime));
  o.emplace("status", git::node_status_text(node.status));
  o.emplace("is_binary", node.is_binary);
  o.emplace("is_lfs", node.is_lfs);
  o.emplace("blob_id", text(node.blob_id));
  o.emplace("thumbnail_key", text(node.thumbnail_key));
  o.emplace("absolute_path", text(node.absolute_path));
  o.emplace("display_name", text(node.display_name));
  o.emplace("object_class", text(node.object_class));
  o.emplace("has_subfolders", node.has_subfolders);
  o.emplace("is_sparse", node.is_sparse);
  o.emplace("is_partial", node.is_partial);
  Json counts = Json::array();
  for (const ChildStatusCount& c : node.child_status_counts) {
    Json count;
    count["status"] = git::node_status_text(c.status);
    count["count"] = c.count;
    counts.push_back(std::move(count));
  }
  o.emplace("child_status_counts", std::move(counts));
  o.emplace("is_staged", node.is_staged);
  o.emplace("submodule", node.submodule ? submodule_info_json(*node.submodule) : Json());
  o.emplace("untracked_repository",
            node.untracked_repository ? Json(git::untracked_repository_kind_text(*node.untracked_repository)) : Json());
  return o;
}

void to_json(nlohmann::json& out, const ArenaTree& tree) {
  nlohmann::json::array_t nodes;
  nodes.reserve(tree.nodes.size());
  // Each node goes through to_json above. None may be skipped or reordered, since parent and
  // children ids count positions in this array.
  for (const TreeNode& node : tree.nodes) nodes.emplace_back(node);
  out = {{"nodes", std::move(nodes)}, {"stamp", tree.stamp}};
}

}  // namespace tw2::git_service
