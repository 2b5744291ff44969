/*
 * Defines the stored form of every type in a repository snapshot, as pairs of put and get
 * functions. A put function writes its fields in a fixed order and the matching get function reads
 * them back in that order, so any change must be made on both sides. Larger types are built from
 * smaller ones: changes hold a tree, a tree holds nodes, and a node may hold a submodule. Read
 * errors collect in the SnapshotReader and are left for the caller to test. get_tree also checks
 * that the node ids form one sound tree before others walk it.
 */
#include "tw2/git_service/snapshot_codec.hpp"

#include <utility>

namespace tw2::git_service {

// The texts are literals, so the returned view stays valid for good. BadNodeId also covers nodes
// with two parents, loops and nodes cut off from the root, not just ids that are out of range.
std::string_view snapshot_read_error_text(SnapshotReadError error) {
  switch (error) {
    case SnapshotReadError::Truncated: return "snapshot ended early";
    case SnapshotReadError::BadTag: return "snapshot holds a tag byte other than 0 or 1";
    case SnapshotReadError::BadVariant: return "snapshot holds an unknown enumeration value";
    case SnapshotReadError::BadText: return "snapshot holds a text that is not UTF-8";
    case SnapshotReadError::BadNodeId: return "snapshot holds a node id outside its tree";
    case SnapshotReadError::WrongVersion: return "snapshot has another version";
    case SnapshotReadError::TrailingBytes: return "snapshot has bytes after its end";
  }
  // Reached only by a value outside the listed ones. The switch has no default, so a compiler can
  // warn when a new error lacks a text.
  return "snapshot is damaged";
}

namespace snapshot_codec {

void put_commit(SnapshotWriter& w, const git::CommitInfo& c) {
  w.text(c.id);
  w.text(c.message);
  w.text(c.author);
  w.text(c.author_email);
  w.i64(c.author_timestamp);
  w.text(c.committer);
  w.text(c.committer_email);
  w.i64(c.committer_timestamp);
  w.texts(c.parents);
  w.opt_text(c.author_id);
  w.opt_text(c.branch);
}

void put_tag(SnapshotWriter& w, const git::CommitTag& t) {
  w.text(t.name);
  w.text(t.oid);
  w.flag(t.is_annotated);
  w.opt_text(t.annotation);
  w.opt_text(t.tagger);
  w.opt_text(t.tagger_email);
  // Stored as an optional, so a tag without a time stays distinct from one stamped 0.
  w.optional(t.timestamp, [&](std::int64_t v) { w.i64(v); });
}

void put_timeline_commit(SnapshotWriter& w, const git::TimelineCommit& c) {
  put_commit(w, c.commit);
  w.flag(c.is_local_only);
  w.flag(c.is_remote_only);
  w.flag(c.is_server_merge);
  w.list(c.tags, [&](const git::CommitTag& t) { put_tag(w, t); });
}

void put_timeline_commits(SnapshotWriter& w, const std::vector<git::TimelineCommit>& list) {
  w.list(list, [&](const git::TimelineCommit& c) { put_timeline_commit(w, c); });
}

void put_lanes(SnapshotWriter& w, const LaneSets& l) {
  w.opt_text(l.branch_id);
  w.opt_text(l.parent_id);
  w.u32(l.pending_count);
  w.list(l.branch_names, [&](const auto& kv) {
    w.text(kv.first);
    w.text(kv.second);
  });
  w.texts(l.branch_only);
  w.texts(l.parent_only);
  w.opt_text(l.parent_ref);
  w.flag(l.truncated);
  w.texts(l.parent_merged);
  w.opt_text(l.parent_walk_base);
  w.flag(l.behind_only);
}

void put_submodule(SnapshotWriter& w, const git::SubmoduleInfo& s) {
  w.opt_text(s.recorded);
  w.opt_text(s.head);
  w.variant(s.relation);
  w.u32(s.ahead);
  w.u32(s.behind);
  w.opt_text(s.branch);
  // These flags are told apart by position alone. get_submodule lists the same seven in the same
  // order, and a new one must go to the same place in both.
  for (bool b : {s.detached, s.initialized, s.sparse, s.new_commits, s.modified, s.untracked, s.added_or_removed})
    w.flag(b);
}

void put_node(SnapshotWriter& w, const TreeNode& n) {
  w.text(n.name);
  w.path(n.path);
  w.variant(n.kind);
  // Child ids are positions in the tree's node list; get_tree checks them once all the nodes are
  // there.
  w.list(n.children, [&](NodeId id) { w.u64(id); });
  w.optional(n.size, [&](std::uint64_t v) { w.u64(v); });
  w.optional(n.mtime, [&](std::uint64_t v) { w.u64(v); });
  w.variant(n.status);
  w.flag(n.is_binary);
  w.flag(n.is_lfs);
  w.opt_text(n.blob_id);
  w.opt_text(n.thumbnail_key);
  w.optional(n.absolute_path, [&](const std::string& p) { w.path(p); });
  w.opt_text(n.display_name);
  w.opt_text(n.object_class);
  w.flag(n.has_subfolders);
  w.flag(n.is_sparse);
  w.flag(n.is_partial);
  w.list(n.child_status_counts, [&](const ChildStatusCount& c) {
    w.variant(c.status);
    w.u32(c.count);
  });
  w.flag(n.is_staged);
  w.optional(n.submodule, [&](const git::SubmoduleInfo& s) { put_submodule(w, s); });
  w.optional(n.untracked_repository, [&](git::UntrackedRepositoryKind k) { w.variant(k); });
}

// The nodes are written in list order because their ids are their positions; sorting them here
// would break the children lists and the path index.
void put_tree(SnapshotWriter& w, const ArenaTree& t) {
  w.list(t.nodes, [&](const TreeNode& n) { put_node(w, n); });
  // The index in path order, so equal trees give equal files.
  std::vector<std::pair<std::string_view, NodeId>> index(t.path_index.begin(), t.path_index.end());
  // Sorts by path first. The views point at the keys of t.path_index, so the tree must stay
  // unchanged until the list is written.
  std::sort(index.begin(), index.end());
  w.list(index, [&](const auto& kv) {
    w.path(kv.first);
    w.u64(kv.second);
  });
  w.u64(t.stamp);
}

void put_changes(SnapshotWriter& w, const ChangesState& c) {
  put_tree(w, c.tree);
  w.opt_text(c.branch);
  w.flag(c.is_detached);
  w.flag(c.is_merging);
  w.flag(c.is_rebasing);
  w.list(c.staged_paths, [&](const std::string& p) { w.path(p); });
}

void put_branch(SnapshotWriter& w, const git::BranchInfo& b) {
  w.text(b.name);
  w.flag(b.is_current);
  w.flag(b.is_remote);
  w.opt_text(b.upstream);
  // Ahead and behind keep their empty state, so an unknown distance does not come back as 0.
  w.optional(b.ahead, [&](std::uint32_t v) { w.u32(v); });
  w.optional(b.behind, [&](std::uint32_t v) { w.u32(v); });
  w.optional(b.last_commit_date, [&](std::int64_t v) { w.i64(v); });
  w.opt_text(b.last_commit_email);
  w.opt_text(b.last_commit_name);
  w.flag(b.is_merged_to_current);
  w.opt_text(b.id);
  w.opt_text(b.head);
  w.optional(b.out_of_sync, [&](bool v) { w.flag(v); });
  w.opt_text(b.worktree_path);
}

void put_repo_info(SnapshotWriter& w, const RepoInfo& r) {
  // Stored as it is held: without user name or password.
  w.opt_text(r.remote_url);
  w.opt_text(r.current_branch);
  // Six flags told apart by position; get_repo_info must name them in the same order.
  for (bool b : {r.has_remote, r.is_detached, r.is_unborn, r.is_merging, r.is_rebasing, r.has_conflicts}) w.flag(b);
  w.variant(r.kind);
}

void put_pull_state(SnapshotWriter& w, const PullStateInfo& p) {
  w.u64(p.commits_to_pull);
  w.u64(p.commits_to_push);
  // Paths: a byte that is not UTF-8 would leave a file no reader accepts.
  for (const auto* list : {&p.files_to_pull, &p.files_to_push, &p.conflicting_paths})
    w.list(*list, [&](const std::string& path) { w.path(path); });
  w.flag(p.has_conflicting_pending_changes);
  w.variant(p.recommended_strategy);
  w.flag(p.timed_out);
  w.flag(p.unpublished);
}

void put_sparse(SnapshotWriter& w, const SparseSettings& s) {
  w.variant(s.mode);
  w.texts(s.patterns);
}

// Each field is read in a statement of its own, which fixes the order of the reads. Moving a line
// here without moving its partner in put_commit would swap values without an error wherever the
// types agree.
git::CommitInfo get_commit(SnapshotReader& r) {
  git::CommitInfo c;
  c.id = r.text();
  c.message = r.text();
  c.author = r.text();
  c.author_email = r.text();
  c.author_timestamp = r.i64();
  c.committer = r.text();
  c.committer_email = r.text();
  c.committer_timestamp = r.i64();
  c.parents = r.texts();
  c.author_id = r.opt_text();
  c.branch = r.opt_text();
  return c;
}

git::CommitTag get_tag(SnapshotReader& r) {
  git::CommitTag t;
  t.name = r.text();
  t.oid = r.text();
  t.is_annotated = r.flag();
  t.annotation = r.opt_text();
  t.tagger = r.opt_text();
  t.tagger_email = r.opt_text();
  t.timestamp = r.optional<std::int64_t>([&] { return r.i64(); });
  return t;
}

git::TimelineCommit get_timeline_commit(SnapshotReader& r) {
  git::TimelineCommit c;
  c.commit = get_commit(r);
  c.is_local_only = r.flag();
  c.is_remote_only = r.flag();
  c.is_server_merge = r.flag();
  c.tags = r.list<git::CommitTag>([&] { return get_tag(r); });
  return c;
}

std::vector<git::TimelineCommit> get_timeline_commits(SnapshotReader& r) {
  return r.list<git::TimelineCommit>([&] { return get_timeline_commit(r); });
}

LaneSets get_lanes(SnapshotReader& r) {
  LaneSets l;
  l.branch_id = r.opt_text();
  l.parent_id = r.opt_text();
  l.pending_count = r.u32();
  // The key is read into a variable before the value, matching the order in which put_lanes writes
  // each pair.
  for (auto& [k, v] : r.list<std::pair<std::string, std::string>>([&] {
         std::string key = r.text();
         return std::pair{std::move(key), r.text()};
       }))
    l.branch_names.emplace(std::move(k), std::move(v));
  l.branch_only = r.texts();
  l.parent_only = r.texts();
  l.parent_ref = r.opt_text();
  l.truncated = r.flag();
  l.parent_merged = r.texts();
  l.parent_walk_base = r.opt_text();
  l.behind_only = r.flag();
  return l;
}

git::SubmoduleInfo get_submodule(SnapshotReader& r) {
  git::SubmoduleInfo s;
  s.recorded = r.opt_text();
  s.head = r.opt_text();
  s.relation = r.variant<git::SubmoduleRelation>(5);
  s.ahead = r.u32();
  s.behind = r.u32();
  s.branch = r.opt_text();
  // Pointers are listed so that the loop writes into s; a list of the flags themselves would hold
  // copies.
  for (bool* b : {&s.detached, &s.initialized, &s.sparse, &s.new_commits, &s.modified, &s.untracked,
                  &s.added_or_removed})
    *b = r.flag();
  return s;
}

TreeNode get_node(SnapshotReader& r) {
  TreeNode n;
  n.name = r.text();
  // Written with path() but read with text(), so both must keep the same stored form. The same
  // holds for absolute_path, the path index, the staged paths and the pull state lists.
  n.path = r.text();
  n.kind = r.variant<git::TreeNodeKind>(4);
  n.children = r.list<NodeId>([&] { return r.u64(); });
  n.size = r.optional<std::uint64_t>([&] { return r.u64(); });
  n.mtime = r.optional<std::uint64_t>([&] { return r.u64(); });
  n.status = r.variant<NodeStatus>(9);
  n.is_binary = r.flag();
  n.is_lfs = r.flag();
  n.blob_id = r.opt_text();
  n.thumbnail_key = r.opt_text();
  n.absolute_path = r.opt_text();
  n.display_name = r.opt_text();
  n.object_class = r.opt_text();
  n.has_subfolders = r.flag();
  n.is_sparse = r.flag();
  n.is_partial = r.flag();
  n.child_status_counts = r.list<ChildStatusCount>([&] {
    ChildStatusCount c;
    c.status = r.variant<NodeStatus>(9);
    c.count = r.u32();
    return c;
  });
  n.is_staged = r.flag();
  n.submodule = r.optional<git::SubmoduleInfo>([&] { return get_submodule(r); });
  n.untracked_repository =
      r.optional<git::UntrackedRepositoryKind>([&] { return r.variant<git::UntrackedRepositoryKind>(3); });
  return n;
}

// Reads the tree, then checks its ids in three steps: the children lists, the path index, and the
// way from each node up to the root. On a failure the tree is still returned but r is marked, so
// callers must test r.ok() before using it.
ArenaTree get_tree(SnapshotReader& r) {
  ArenaTree t;
  t.nodes = r.list<TreeNode>([&] { return get_node(r); });
  for (auto& [path, id] : r.list<std::pair<std::string, NodeId>>([&] {
         std::string path = r.text();
         return std::pair{std::move(path), r.u64()};
       }))
    t.path_index.emplace(std::move(path), id);
  t.stamp = r.u64();
  // After a failed read the lists may be incomplete, and checking their ids would say nothing
  // useful.
  if (!r.ok()) return t;
  // Every stored id must name a node: a damaged file would index past the list.
  // Every stored id must name a node, and the children lists must form one
  // tree under the root: a damaged file must neither index past the list nor
  // send a walk of the tree round in a circle.
  const std::size_t count = t.nodes.size();
  // The largest NodeId stands for no parent; it cannot be a real id, since ids stay below count.
  constexpr NodeId kNone = ~NodeId{0};
  std::vector<NodeId> parent(count, kNone);
  for (NodeId id = 0; id < count && r.ok(); ++id)
    for (NodeId c : t.nodes[id].children) {
      // The range is tested first because parent[c] would otherwise be read out of bounds. Node 0
      // is the root and may be nobody's child. With children {1, 2} at node 0 and {2} at node 1,
      // the second mention of 2 finds parent[2] already set to 0 and fails.
      if (c >= count || c == 0 || parent[c] != kNone) {
        r.fail(SnapshotReadError::BadNodeId);
        // Leaves only the inner loop; the outer one stops through its r.ok() test.
        break;
      }
      parent[c] = id;
    }
  // In a tree without nodes count is 0, so any index entry is an error and only an empty index
  // passes.
  for (const auto& [path, id] : t.path_index)
    if (id >= count) r.fail(SnapshotReadError::BadNodeId);
  // 0 unknown, 1 on the current walk, 2 leads to the root.
  std::vector<std::uint8_t> seen(count, 0);
  // The root is marked as reached from the start, so every good walk has a place to end. An empty
  // tree has no such entry and skips the loop below.
  if (count > 0) seen[0] = 2;
  // One parent per node does not rule out loops. If 2 and 3 are each other's child, the walk from
  // 2 marks 2, then 3, and returns to 2 with mark 1, which fails. A node 1 below the root steps to
  // 0, finds mark 2 and passes.
  for (NodeId id = 1; id < count && r.ok(); ++id) {
    std::vector<NodeId> walk;
    NodeId at = id;
    while (seen[at] == 0) {
      seen[at] = 1;
      walk.push_back(at);
      at = parent[at];
      // Must leave before the loop condition runs again, as seen[kNone] would lie far outside the
      // list.
      if (at == kNone) break;
    }
    // kNone means a node that no children list names, cut off from the root; mark 1 means that the
    // walk ran into itself.
    if (at == kNone || seen[at] == 1) {
      r.fail(SnapshotReadError::BadNodeId);
      break;
    }
    // Later walks stop at these nodes, so each node is walked only once and the check stays linear
    // even for a deep tree.
    for (NodeId w : walk) seen[w] = 2;
  }
  return t;
}

ChangesState get_changes(SnapshotReader& r) {
  ChangesState c;
  c.tree = get_tree(r);
  c.branch = r.opt_text();
  c.is_detached = r.flag();
  c.is_merging = r.flag();
  c.is_rebasing = r.flag();
  // The paths are moved out of the temporary list, which lives until the loop ends.
  for (std::string& p : r.texts()) c.staged_paths.insert(std::move(p));
  return c;
}

git::BranchInfo get_branch(SnapshotReader& r) {
  git::BranchInfo b;
  b.name = r.text();
  b.is_current = r.flag();
  b.is_remote = r.flag();
  b.upstream = r.opt_text();
  b.ahead = r.optional<std::uint32_t>([&] { return r.u32(); });
  b.behind = r.optional<std::uint32_t>([&] { return r.u32(); });
  b.last_commit_date = r.optional<std::int64_t>([&] { return r.i64(); });
  b.last_commit_email = r.opt_text();
  b.last_commit_name = r.opt_text();
  b.is_merged_to_current = r.flag();
  b.id = r.opt_text();
  b.head = r.opt_text();
  // Three states are kept: no value, false and true.
  b.out_of_sync = r.optional<bool>([&] { return r.flag(); });
  b.worktree_path = r.opt_text();
  return b;
}

RepoInfo get_repo_info(SnapshotReader& r) {
  RepoInfo i;
  i.remote_url = r.opt_text();
  i.current_branch = r.opt_text();
  // The order matches the flag list in put_repo_info, with pointers so that the fields of i are
  // set.
  for (bool* b : {&i.has_remote, &i.is_detached, &i.is_unborn, &i.is_merging, &i.is_rebasing, &i.has_conflicts})
    *b = r.flag();
  i.kind = r.variant<RepoInfoKind>(3);
  return i;
}

PullStateInfo get_pull_state(SnapshotReader& r) {
  PullStateInfo p;
  p.commits_to_pull = r.u64();
  p.commits_to_push = r.u64();
  p.files_to_pull = r.texts();
  p.files_to_push = r.texts();
  p.conflicting_paths = r.texts();
  p.has_conflicting_pending_changes = r.flag();
  p.recommended_strategy = r.variant<git::PullStrategy>(3);
  p.timed_out = r.flag();
  p.unpublished = r.flag();
  return p;
}

// The mode comes before the patterns, as put_sparse writes them. This is the last slice in a
// snapshot, so bytes after it are reported by the decoder.
SparseSettings get_sparse(SnapshotReader& r) {
  SparseSettings s;
  s.mode = r.variant<git::SparseMode>(3);
  s.patterns = r.texts();
  return s;
}

}  // namespace snapshot_codec
}  // namespace tw2::git_service
