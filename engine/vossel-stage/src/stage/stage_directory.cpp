/*
 * Stages a directory by comparing what is on disk with the children stored for it.
 * stage_directory_contents lists both sides, unifies names that differ only in case if the policy
 * asks for it, matches each disk entry to a child, stages it, and descends into folders, either as
 * tasks or inline. Children that no entry claimed are then treated as vanished. Below a link the
 * linked state and its own filter take over, and nodes are no longer discarded. Errors and changes
 * from all descents are gathered in one Combined, and the task group is drained before the result
 * is returned.
 */
#include "vossel/stage/stage_directory.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <unordered_set>

#include "staging_steps.hpp"
#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/base/log_sink.hpp"
#include "vossel/error_set/context_steps.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/filter/filter_eval.hpp"
#include "vossel/stage/committed_subtree.hpp"
#include "vossel/stage/stage_path.hpp"
#include "vossel/stage/stage_vanished.hpp"
#include "vossel/state/node_cursor.hpp"
#include "vossel/state/node_name.hpp"
#include "vossel/state/path_lookup.hpp"
#include "vossel/state/task_group.hpp"
#include "vossel/state/walk_support.hpp"

namespace vossel::stage {

namespace {

constexpr const char* kChildRead = "Failed to resolve the child node";
constexpr const char* kCaseMismatch = "A name case mismatch was detected";

struct DiskEntry {
  std::string name;
  working_copy::PathMetadata disk;
  // Holds the provider's key for the name. It is compared directly with stored children's name
  // hashes, so both must come from the same hashing.
  std::uint64_t name_hash = 0;
};

state::PathValue child_path(const state::PathValue& parent, std::string_view name) {
  return path::new_shared_path_pair(path::vossel_path_join_child(parent, name));
}

bool left_out(const LeftOutSubtrees& list, const state::PathValue& path) {
  // A null list leaves nothing out.
  return list && path_at_or_below_any(path::path_ref_as_str(path), *list);
}

// Where the directory's children live: its own state, or the linked state
// behind a link node, with the filter position its entries start from.
struct ListedDirectory {
  SharedStagingRepository repository;
  state::SharedState state;
  NodeId node = state::ROOT_NODE;
  // False when the record is a file. Its stored side is then listed as empty, so a directory found
  // on disk in its place meets no children.
  bool has_children = true;
  filter::FilterPosition filter;
};

// Chooses the state, node and filter position to compare the disk with. For a link these are the
// linked state's; for other nodes they are the request's own.
asio::awaitable<StageResult<ListedDirectory>> open_listed_directory(const DirectoryStageRequest& r) {
  constexpr const char* kListing = "Failed to list directory node children";
  auto record = error_set::add_context<StageError>(
      co_await state::read_state_node(*r.state, *r.repository->access, r.directory), kListing);
  if (!record) co_return std::unexpected(std::move(record).error());
  if (record->is_link()) {
    auto entered =
        co_await enter_link(r.repository, r.directory, *record, r.touched.get(), "Failed to deserialize linked state");
    if (!entered) co_return fail<ListedDirectory>(std::move(entered).error(), kListing);
    // The linked repository's files answer to its own rules, matched from
    // scratch at the mount: the parent's rule positions mean nothing there.
    std::shared_ptr<const filter::RepositoryFilter> rules;
    // Without a loader `rules` stays null, and filter_or_none supplies the filter to match with.
    if (r.repository->linked_filter) {
      auto loaded = r.repository->linked_filter(state::linked_state_of(*record).repository, r.directory_path);
      if (!loaded) co_return fail<ListedDirectory>(std::move(loaded).error(), kListing);
      rules = std::move(*loaded);
    }
    // A copy is made so that the new filter is set on this walk's repository object and not on the
    // one enter_link returned.
    auto linked = std::make_shared<StagingRepository>(*entered->repository);
    linked->filter = std::move(rules);
    const filter::FilterPosition position = filter::filter_match_path(filter_or_none(*linked), r.directory_path);
    co_return ListedDirectory{std::move(linked), entered->state, entered->start, true, position};
  }
  co_return ListedDirectory{r.repository, r.state, r.directory, !record->is_file(), r.parent_filter};
}

// A task that could not be joined: "<message>: <how the task ended>", so the
// failure that ended it is not lost.
StageError task_join_error(const std::string& fault, const char* message,
                           std::source_location loc = std::source_location::current()) {
  // `loc` defaults to the place of the call, so the error points to the caller and not to this
  // helper.
  return StageError::internal(fault, loc).context(message, loc);
}

// Builds the table that disk entries are matched against. `ids`, `names` and `seen` share one
// index, the position in listing order, while `by_hash` is sorted for searching and refers back
// through `position`.
asio::awaitable<StageResult<ChildTable>> list_children(const ListedDirectory& dir) {
  ChildTable table;
  if (!dir.has_children) co_return table;
  const state::StoreAccess& access = *dir.repository->access;
  auto listed = error_set::add_context<StageError>(
      co_await state::collect_child_name_hashes(*dir.state, access, dir.node, state::keep_last_seen_child_hashes, {}),
      "Failed to list directory node children");
  if (!listed) co_return std::unexpected(std::move(listed).error());
  table.by_hash = std::move(*listed);
  for (std::uint32_t i = 0; i < table.by_hash.size(); ++i) {
    table.ids.push_back(table.by_hash[i].node);
    // Has to be set before the sort, which breaks the tie between index and position. If the
    // second child listed sorts to the front, by_hash[0].position is still 1 and leads to ids[1].
    table.by_hash[i].position = i;
  }
  table.names.resize(table.ids.size());
  table.seen.assign(table.ids.size(), false);
  // Equal hashes keep their listing order, so the fallback choice in match_entry_to_child does not
  // depend on the sort.
  std::sort(table.by_hash.begin(), table.by_hash.end(), [](const auto& a, const auto& b) {
    return a.name_hash != b.name_hash ? a.name_hash < b.name_hash : a.position < b.position;
  });
  // Names decide only between children that share a hash.
  for (std::size_t i = 0; i + 1 < table.by_hash.size(); ++i) {
    // Equal hashes are neighbours after the sort, so comparing pairs finds each clash. Names are
    // read for those children only, which saves a read for each ordinary child.
    if (table.by_hash[i].name_hash != table.by_hash[i + 1].name_hash) continue;
    for (std::size_t j : {i, i + 1}) {
      const auto& entry = table.by_hash[j];
      // The middle one of three equal hashes belongs to two pairs; a name already read is not read
      // again.
      if (table.names[entry.position]) continue;
      auto name = error_set::add_context<StageError>(co_await state::read_node_name(*dir.state, access, entry.node),
                                                     kChildRead);
      if (!name) co_return std::unexpected(std::move(name).error());
      table.names[entry.position] = *name;
    }
  }
  co_return table;
}

// Lists the directory through the provider, without the engine's own folder. One unusable entry
// fails the whole listing, since a partial one would make the children left out look vanished.
asio::awaitable<StageResult<std::vector<DiskEntry>>> list_disk_entries(const DirectoryStageRequest& r) {
  auto opened = co_await working_copy::provider_open_dir(r.operation, r.directory_path);
  if (!opened) {
    co_return error_set::add_context_with<StageError>(
        StageResult<std::vector<DiskEntry>>(std::unexpected(StageError(std::move(opened).error()))), [&] {
          return "Failed to list directory files in " + std::string(path::path_ref_as_str(r.directory_path));
        });
  }
  std::vector<DiskEntry> out;
  for (;;) {
    auto next = co_await working_copy::provider_next_dir_entry(*opened);
    if (!next) co_return fail<std::vector<DiskEntry>>(StageError(std::move(next).error()), "Unusable directory entry");
    if (!next->has_value()) break;
    auto& entry = **next;
    if (state::is_engine_folder_component(entry.name)) continue;
    out.push_back(DiskEntry{std::move(entry.name), entry.metadata, entry.name_key});
  }
  co_return out;
}

// What stands in the way of moving the contents of `from` into `to` one
// entry at a time: every entry of the same name (in any letter case) that is
// not a directory on both sides, found at any depth.
void find_merge_conflicts(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::vector<std::string>& conflicts) {
  // Also carries a failure to list either directory. Such a failure is recorded as a conflict, so
  // the caller leaves the folder where it is instead of moving it on half the facts.
  std::error_code ec;
  std::map<std::uint64_t, std::filesystem::path> targets;
  // Stepped with an error code: a range-for's step throws when a listing
  // fails part way.
  const std::filesystem::directory_iterator end;
  for (std::filesystem::directory_iterator t(to, ec); !ec && t != end; t.increment(ec))
    targets.emplace(state::hash_node_name(t->path().filename().string()), t->path());
  if (ec) {
    conflicts.push_back(to.string());
    return;
  }
  for (std::filesystem::directory_iterator it(from, ec); !ec && it != end; it.increment(ec)) {
    const auto& s = *it;
    auto hit = targets.find(state::hash_node_name(s.path().filename().string()));
    if (hit == targets.end()) continue;
    std::error_code a;
    std::error_code b;
    // is_directory follows symbolic links, so links are ruled out on both sides. A link to a
    // folder counts as a conflict and is not walked into.
    if (s.is_directory(a) && !s.is_symlink(a) && std::filesystem::is_directory(std::filesystem::symlink_status(hit->second, b))) {
      find_merge_conflicts(s.path(), hit->second, conflicts);
    } else {
      conflicts.push_back(s.path().string() + " -> " + hit->second.string());
    }
  }
  if (ec) conflicts.push_back(from.string());
}

// Unifies case-variant directories into one spelling and collapses each group
// to one entry. Files among the variants are refused.
asio::awaitable<StageResult<void>> unify_case_variants(const DirectoryStageRequest& r, const ListedDirectory& dir,
                                                       std::vector<DiskEntry>& entries) {
  // The hash brings case variants together, and the name orders them within their group. The
  // fallback spelling below relies on that second order.
  std::sort(entries.begin(), entries.end(), [](const DiskEntry& a, const DiskEntry& b) {
    return a.name_hash != b.name_hash ? a.name_hash < b.name_hash : a.name < b.name;
  });
  const CaseChange policy = case_change_of(r.options);
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, last)
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].name_hash == entries[i].name_hash) ++end;
    // Groups are kept only for two or more entries. For hashes 5, 7, 7, 9 the single group is [1,
    // 3).
    if (end - i > 1) groups.emplace_back(i, end);
    i = end;
  }
  std::vector<std::string> canonical(groups.size());
  std::vector<std::string> failed;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto [first, last] = groups[g];
    std::string names;
    bool all_directories = true;
    for (std::size_t i = first; i < last; ++i) {
      if (!names.empty()) names += ", ";
      names += entries[i].name;
      // One entry that is not a directory is enough to refuse the group. Only folders can be
      // merged without choosing between two contents.
      all_directories = all_directories && entries[i].disk.kind == working_copy::PathKind::Directory;
    }
    if (!all_directories) {
      base::emit_vossel_log_message(
          kLogAlways, kStageLogTarget,
          "Multiple files with case-only differences found: " + names + " - remove duplicates before staging");
      co_return fail<void>(StageError::internal(kCaseMismatch), kCaseMismatch);
    }
    // Under Keep the spelling stored in the tree wins. A failed lookup or a missing name is not an
    // error here; the spelling then comes from disk, as it does under Rename.
    std::optional<std::string> stored;
    if (policy == CaseChange::Keep && dir.has_children) {
      auto child = co_await state::find_child_by_name_hash(*dir.state, *dir.repository->access, dir.node,
                                                           entries[first].name_hash);
      if (child) {
        auto name = co_await state::read_node_name(*dir.state, *dir.repository->access, *child);
        if (name && name->has_value()) stored = **name;
      }
    }
    // Without a stored name the last entry of the group is taken. With "Docs" and "docs" this is
    // "docs", because lower-case letters sort after upper-case ones.
    canonical[g] = stored ? *stored : entries[last - 1].name;
    const state::PathValue target = child_path(r.directory_path, canonical[g]);
    const std::filesystem::path target_disk = std::filesystem::path(r.absolute_path) / canonical[g];
    for (std::size_t i = first; i < last; ++i) {
      if (entries[i].name == canonical[g]) continue;
      const state::PathValue source = child_path(r.directory_path, entries[i].name);
      VOSSEL_LOG(base::kLogInfo, kStageLogTarget,
                 "Case variant collision: unifying " + std::string(path::path_ref_as_str(source)) + " into " +
                     std::string(path::path_ref_as_str(target)));
      // Moving the variant's entries one by one would replace a file of the
      // same name in the target; that file would be lost.
      std::vector<std::string> conflicts;
      std::error_code ec;
      // The stored spelling need not be on disk. With "Docs" stored and "DOCS" and "docs" on disk,
      // the first rename can create "Docs", and the second variant is then checked against it.
      if (std::filesystem::exists(target_disk, ec))
        find_merge_conflicts(std::filesystem::path(r.absolute_path) / entries[i].name, target_disk, conflicts);
      if (!conflicts.empty()) {
        for (auto& c : conflicts) failed.push_back(std::string(path::path_ref_as_str(source)) + " (" + c + ")");
        // Moves on to the next variant instead of stopping, so the final error names all conflicts
        // at once.
        continue;
      }
      auto moved = co_await working_copy::provider_rename_path(r.operation, source, target);
      if (!moved) failed.push_back(std::string(path::path_ref_as_str(source)) + " (" + moved.error().display() + ")");
    }
  }
  if (!failed.empty()) {
    std::string text = "Unable to unify case variants without overwriting: ";
    for (std::size_t i = 0; i < failed.size(); ++i) text += (i == 0 ? "" : "; ") + failed[i];
    co_return fail<void>(StageError::internal(std::move(text)), kCaseMismatch);
  }
  // Worked from the back so that erasing does not shift groups still to come. With [1, 3) and [4,
  // 6), collapsing the first one would move the second to [3, 5) and make its indexes stale.
  for (std::size_t g = groups.size(); g-- > 0;) {
    const auto [first, last] = groups[g];
    // The entry that already had the final spelling supplies the metadata. If none had it, the
    // group's first entry does, and it is renamed below.
    std::size_t keep = first;
    for (std::size_t i = first; i < last; ++i)
      if (entries[i].name == canonical[g]) keep = i;
    DiskEntry kept = std::move(entries[keep]);
    kept.name = canonical[g];
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.begin() + static_cast<std::ptrdiff_t>(last));
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(first), std::move(kept));
  }
  co_return StageResult<void>{};
}

using DescentGroup = state::TaskGroup<StageResult<Descent>>;

// Gathers the results of entries, descents and vanished children for one directory. The first
// error is kept and later ones are dropped; `changed` only ever goes from false to true.
struct Combined {
  std::optional<StageError> error;
  bool changed = false;
  std::vector<NodeId> given_back;  // empty new folders below this directory

  void take(StageResult<bool> result) {
    if (result) {
      changed = changed || *result;
    } else if (!error) {
      error = std::move(result).error();
    }
  }
  void take_descent(StageResult<Descent> result) {
    if (!result) {
      take(StageResult<bool>(std::unexpected(std::move(result).error())));
      return;
    }
    changed = changed || result->changed;
    // A descent gives a node back only where gives_back_when_empty held. That needs a discard
    // list, so the list is there whenever `given_back` has entries.
    if (result->given_back != state::INVALID_NODE) given_back.push_back(result->given_back);
  }
  void take_outcome(DescentGroup::Outcome outcome, const char* lost) {
    // There are two levels of failure: an outcome without a value means the task itself broke off,
    // while a value may still hold an ordinary staging error.
    if (outcome) {
      take_descent(std::move(*outcome));
    } else if (!error) {
      error = task_join_error(outcome.fault, lost);
    }
  }
};

// The arguments are taken by value because the task runs on after the loop that spawned it has
// moved to its next entry.
asio::awaitable<StageResult<Descent>> run_descent(StagedNodeRef sub, DirectoryStageRequest parent, std::string name,
                                                  bool new_directory, state::SubtreeTaskBudget::Permit permit) {
  auto out = co_await descend_into_directory(std::move(sub), std::move(parent), std::move(name), new_directory);
  (void)permit;  // returned when the descent ends
  co_return out;
}

// The vanished-children pass for one unclaimed child.
asio::awaitable<StageResult<bool>> stage_vanished_child(const DirectoryStageRequest& r, const ListedDirectory& dir,
                                                        NodeId child, bool forced) {
  const StagingRepository& repository = *dir.repository;
  const state::StoreAccess& access = *repository.access;
  auto read = co_await read_child_node_and_name(*dir.state, access, child);
  if (!read) co_return std::unexpected(std::move(read).error());
  // Without a name no path can be built, so the child is passed over and counts as no change.
  if (!read->name) co_return false;
  const state::Node& node = read->node;
  const state::PathValue path = child_path(r.directory_path, *read->name);
  const filter::RepositoryFilter& filter = filter_or_none(repository);
  const bool is_dir = !node.is_file();

  constexpr std::uint8_t kBoth = filter::kFilterIgnoreSet | filter::kFilterViewSet;
  // Used as it stands for a forced run, where only the view rules can keep a child out.
  std::uint8_t sets = filter::kFilterViewSet;
  if (!forced) {
    sets = kBoth | filter::kFilterNoIgnoredDecision;
    // A trial with both rule sets. If it refuses the child and the child does not differ from the
    // base, both sets decide in full; a changed child is judged with kFilterNoIgnoredDecision
    // added.
    if (filter::filter_admits_path(filter, r.parent_filter, path, is_dir, kBoth, true).decision !=
        filter::kFilterAdmitted) {
      auto changed = error_set::add_context<StageError>(
          co_await state::check_node_changed(*dir.state, access, *repository.base, child, node.flags),
          "Failed to read the revision the staged tree was built on");
      if (!changed) co_return std::unexpected(std::move(changed).error());
      if (!*changed) sets = kBoth;
    }
  }
  const filter::FilterStep step = filter::filter_admits_path(filter, r.parent_filter, path, is_dir, sets, true);
  const bool admitted = step.decision == filter::kFilterAdmitted;
  if (!admitted) filter::emit_path_event(path, step.decision);
  // Only the root repository's own tree drops nodes (the caller clears the
  // list for linked trees).
  DiscardList* discard = r.discard.get();
  // A refused child normally stays as it is. One that is not staged goes on when a discard list
  // exists, because it may still turn out never to have been committed.
  if (!admitted && ((node.flags & flags::Staged) != 0 || discard == nullptr)) co_return false;
  if (discard != nullptr) {
    // A subtree that was never committed is dropped and not staged as a delete, since there is
    // nothing committed to delete. This counts as a change even for a refused child.
    auto never = co_await staged_subtree_never_committed(*discard->current_state(), *dir.state, access, child,
                                                         node.flags);
    if (!never) co_return std::unexpected(std::move(never).error());
    if (*never) {
      append_to_discard_list(*discard, child);
      co_return true;
    }
    // Only children that the filter admits go on to a real delete.
    if (!admitted) co_return false;
  }
  const VanishedContext context{*dir.state, access, *repository.base, filter, *r.tally, r.touched.get(), forced};
  // Passes the position reached for this child, so that deeper paths are matched from there.
  auto deleted = co_await stage_vanished_subtree_delete(context, child, node.flags, r.options.node_flags, path,
                                                        step.position);
  if (!deleted) co_return std::unexpected(std::move(deleted).error());
  co_return true;
}

}  // namespace

bool path_at_or_below_any(std::string_view path, std::span<const std::string> listed) {
  // Empty entries are passed over and never match.
  return std::ranges::any_of(listed, [path](const std::string& entry) {
    return !entry.empty() && path::vossel_path_has_dir_prefix(path, entry);
  });
}

// Claims a child for a disk entry, preferring the same spelling and otherwise taking the first
// unclaimed child with that hash. With "Docs" and "docs" stored, the entry "docs" takes the
// second; a later "DOCS" takes the first. Needs `by_hash` sorted by hash.
ChildMatch match_entry_to_child(ChildTable& table, std::string_view name, std::uint64_t name_hash) {
  auto it = std::lower_bound(table.by_hash.begin(), table.by_hash.end(), name_hash,
                             [](const state::ChildHashEntry& e, std::uint64_t h) { return e.name_hash < h; });
  std::optional<std::size_t> pick;
  for (; it != table.by_hash.end() && it->name_hash == name_hash; ++it) {
    // A claimed child is not offered again, so two disk entries cannot end up on the same node
    // through this table.
    if (table.seen[it->position]) continue;
    if (!pick) pick = it->position;
    // Names were read only for shared hashes. A child with a hash of its own has none here and
    // matches on the hash alone, whatever its spelling.
    const auto& stored = table.names[it->position];
    if (stored && *stored == name) {
      pick = it->position;
      break;
    }
  }
  if (!pick) return ChildMatch{};
  // The claim also keeps the child out of the vanished pass.
  table.seen[*pick] = true;
  return ChildMatch{ChildHint::Known, table.ids[*pick]};
}

asio::awaitable<StageResult<ChildNodeAndName>> read_child_node_and_name(state::State& state,
                                                                        const state::StoreAccess& access, NodeId child) {
  auto node = error_set::add_context<StageError>(co_await state::read_state_node(state, access, child), kChildRead);
  if (!node) co_return std::unexpected(std::move(node).error());
  auto name = error_set::add_context<StageError>(co_await state::read_node_name(state, access, child), kChildRead);
  if (!name) co_return std::unexpected(std::move(name).error());
  co_return ChildNodeAndName{*node, std::move(*name)};
}

// A folder counts as a repository of its own if it holds a directory called .vossel. A failed
// metadata read gives false.
asio::awaitable<bool> is_nested_repository(std::shared_ptr<working_copy::FilesystemOperation> operation,
                                           state::PathValue directory) {
  auto described =
      co_await working_copy::provider_path_metadata(std::move(operation), child_path(directory, ".vossel"));
  co_return described && described->kind == working_copy::PathKind::Directory;
}

// True for a new folder that may be dropped again if nothing in it gets staged.
// stage_directory_contents and descend_into_directory both ask this, and must get the same answer,
// or a folder could be counted as a change and then given back.
bool gives_back_when_empty(const StagedNodeRef& subdirectory, const DirectoryStageRequest& parent,
                           bool new_directory) {
  // A folder a rule matched may end up holding nothing the rules let in.
  const filter::FilterPosition& position = subdirectory.entry_filter;
  return new_directory && parent.discard && (position.ignored || position.outside_view) && !staging_forced();
}

asio::awaitable<StageResult<Descent>> descend_into_directory(StagedNodeRef subdirectory, DirectoryStageRequest parent,
                                                             std::string name, bool new_directory) {
  // Asked before `parent` is moved from below; the node id and the tally are copied out early for
  // the same reason.
  const bool give_back = gives_back_when_empty(subdirectory, parent, new_directory);
  // A folder that may be given back is not counted yet. It is counted at the end, once something
  // inside it was staged.
  if (new_directory && !give_back) parent.tally->add(StagingTally::DirectoriesAdded);
  const NodeId node = subdirectory.node;
  const std::shared_ptr<StagingTally> tally = parent.tally;
  DirectoryStageRequest below = std::move(parent);
  below.state = subdirectory.state;
  below.directory = subdirectory.node;
  below.directory_path = child_path(below.directory_path, name);
  below.absolute_path = (std::filesystem::path(below.absolute_path) / name).string();
  below.parent_filter = subdirectory.entry_filter;
  below.given_back_when_empty = give_back;
  // Each nested walk shows in the gauge, so the run's progress tells how
  // many directories are being staged at once, not only the topmost one.
  StageResult<bool> out = false;
  {
    const DirectoryInProgress in_progress(*below.tally);
    out = co_await stage_directory_contents(std::move(below));
  }
  if (!out) co_return std::unexpected(std::move(out).error());
  if (!give_back) co_return Descent{*out};
  // Nothing was staged inside, so the id goes up for the caller to discard, and the folder is
  // reported as no change.
  if (!*out) co_return Descent{false, node};
  tally->add(StagingTally::DirectoriesAdded);
  co_return Descent{true};
}

// The disk is listed after the stored children, and vanished children are handled after all
// entries. The result tells whether something was staged here or below.
asio::awaitable<StageResult<bool>> stage_directory_contents(DirectoryStageRequest r) {
  const bool forced = staging_forced();
  auto dir = co_await open_listed_directory(r);
  if (!dir) co_return std::unexpected(std::move(dir).error());
  auto children = co_await list_children(*dir);
  if (!children) co_return std::unexpected(std::move(children).error());
  auto entries = co_await list_disk_entries(r);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  const CaseChange policy = case_change_of(r.options);
  if (policy == CaseChange::Keep || policy == CaseChange::Rename) {
    auto unified = co_await unify_case_variants(r, *dir, *entries);
    if (!unified) co_return std::unexpected(std::move(unified).error());
  }

  // The entries stage into the listed state: a linked one below a link.
  DirectoryStageRequest here = r;
  here.repository = dir->repository;
  here.state = dir->state;
  here.directory = dir->node;
  here.parent_filter = dir->filter;
  // A different state means that a link was entered. Its nodes do not belong to the root
  // repository's discard list, so the list is cleared for entries, descents and the vanished pass.
  if (dir->state != r.state) here.discard = nullptr;

  auto budget = r.repository->budget ? r.repository->budget : state::subtree_task_budget();
  DescentGroup group(co_await asio::this_coro::executor);
  Combined combined;
  // Descents that ended meanwhile are taken before each entry and after the
  // last, also after an entry that was passed over, so a failure stops the
  // dispatch and the vanished pass as soon as it is known.
  const auto take_finished = [&] {
    while (auto done = group.try_next()) combined.take_outcome(std::move(*done), "Recursion task failed");
  };
  // Hashes of the entries met so far; a repeated one shows a second spelling of the same name.
  std::unordered_set<std::uint64_t> met_hashes;
  for (auto& entry : *entries) {
    take_finished();
    if (combined.error) break;
    const bool is_dir = entry.disk.kind == working_copy::PathKind::Directory;
    // Other kinds are skipped before matching. A stored child of that name stays unclaimed and is
    // therefore handled by the vanished pass.
    if (!is_dir && entry.disk.kind != working_copy::PathKind::File) continue;
    const ChildMatch match = match_entry_to_child(*children, entry.name, entry.name_hash);
    // The path is built (and case-folded) once per entry, by the entry's own
    // staging; here only a left-out list needs it. A left-out folder keeps its
    // child claimed: it is still on disk, so the vanished pass must not stage
    // it as deleted.
    if (is_dir && r.left_out && !r.left_out->empty() && left_out(r.left_out, child_path(r.directory_path, entry.name)))
      continue;
    if (is_dir) {
      // The nested repository check costs a metadata read, so it is made only for folders this
      // call reports on with true.
      auto fresh = co_await resolve_child_node(match.hint, match.id, *dir->state, *dir->repository->access);
      if (!fresh) {
        combined.take(std::unexpected(std::move(fresh).error()));
        break;
      }
      if (*fresh && co_await is_nested_repository(r.operation, child_path(r.directory_path, entry.name))) {
        // The nested folder is never staged. A node already stored for it was claimed above, so
        // the vanished pass will not see it and it has to be dropped here.
        if (match.hint == ChildHint::Known && here.discard) append_to_discard_list(*here.discard, match.id);
        continue;
      }
    }
    EntryStageRequest request;
    request.repository = dir->repository;
    request.state = dir->state;
    request.parent = dir->node;
    request.parent_path = r.directory_path;
    request.parent_filter = here.parent_filter;
    request.name = entry.name;
    request.name_hash = entry.name_hash;
    request.hint = match.hint;
    request.child = match.id;
    // A second spelling of a folded name met on this walk: the node the
    // first one claimed or added is looked up, so the case policy settles
    // the clash instead of a second node of the same name hash being added.
    if (!met_hashes.insert(entry.name_hash).second && match.hint == ChildHint::Absent)
      request.hint = ChildHint::LookUp;
    request.disk = entry.disk;
    request.options = r.options;
    request.operation = r.operation;
    request.tally = r.tally;
    request.touched = r.touched;
    auto staged = co_await stage_node_against_filesystem(std::move(request));
    // Ends the loop but not the function: descents already spawned are still waited for below.
    if (!staged) {
      combined.take(std::unexpected(std::move(staged).error()));
      break;
    }
    // No node came out of staging this entry, so there is no change to note and nothing to descend
    // into.
    if (staged->node == state::INVALID_NODE) continue;
    // A kind change or a new directory is staged; a staged tree root as a
    // directory entry never happens below the root.
    const bool new_directory = is_dir && staged->new_directory;
    // Whether such a folder stays is the descent's to say.
    if (!gives_back_when_empty(*staged, here, new_directory)) combined.changed = true;
    if (is_dir) {
      // Never waits for a permit. A running descent keeps its own until its subfolders are done,
      // so waiting could leave all holders stuck on each other; with none free, the folder is
      // walked inline.
      if (auto permit = budget->try_acquire()) {
        group.spawn(run_descent(*staged, here, entry.name, new_directory, std::move(permit)));
        while (auto done = group.try_next()) combined.take_outcome(std::move(*done), "Failed to join task");
      } else {
        combined.take_descent(co_await descend_into_directory(*staged, here, entry.name, new_directory));
      }
    }
  }
  take_finished();

  // Runs only after all entries were matched. After an early stop, children whose entries had not
  // been reached would look unclaimed and be staged as deleted.
  if (!combined.error) {
    for (std::size_t position = 0; position < children->ids.size(); ++position) {
      if (children->seen[position]) continue;
      auto vanished = co_await stage_vanished_child(here, *dir, children->ids[position], forced);
      if (!vanished) {
        combined.take(std::move(vanished));
        break;
      }
      combined.changed = combined.changed || *vanished;
    }
  }

  while (auto done = co_await group.next()) combined.take_outcome(std::move(*done), "Recursion task failed");
  // Checked only after the group has been drained, so no descent of this directory is still
  // running when the error goes up.
  if (combined.error) co_return std::unexpected(std::move(*combined.error));
  // Nothing staged here either: the caller gives back this whole directory,
  // the empty folders inside it with it.
  if (combined.changed || !r.given_back_when_empty)
    for (const NodeId id : combined.given_back) append_to_discard_list(*here.discard, id);
  // For a folder that may be given back, false makes descend_into_directory hand its node to the
  // level above.
  co_return combined.changed;
}

}  // namespace vossel::stage
