/*
 * Answers resolve_metadata by finding the repositories a folder or list of entries touches and
 * turning their assets into jobs. Metadata the cache already holds is written into the repository
 * states before the command returns; the rest goes to the thumbnail scheduler and arrives later.
 * Scheduler completions collect results in MetadataRunShared under its mutex, and a flusher moves
 * them to the states in periodic batches. Jobs, updates and results name their repository by its
 * index in the targets vector, so that vector's order must stay fixed for the whole run.
 */
#include "tw2/commands/media/metadata_resolver.hpp"
#include "tw2/commands/media/blocking_jobs.hpp"

#include <algorithm>
#include <span>
#include <thread>

#include "tw2/commands/browser/browser_commands.hpp"
#include "tw2/commands/media/media_paths.hpp"
#include "tw2/commands/media/preview_services.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/git_service/metadata_updates.hpp"
#include "tw2/git_service/repo_state.hpp"
#include "tw2/git_service/service.hpp"

namespace tw2::commands::media {

namespace fs = std::filesystem;
using nlohmann::json;
using dispatch::CommandArgs;
using dispatch::CommandResult;

// Builds the callback the scheduler runs for a finished job. The result is stored before the job
// is counted, because the flusher drains the list one last time after seeing done; counting first
// could lose the last result. entry_paths is read without the lock, so it must not change once
// jobs are submitted.
file_metadata::ThumbnailCompletion record_resolved_metadata(std::shared_ptr<MetadataRunShared> shared) {
  return std::make_shared<std::function<void(const file_metadata::ThumbnailJobResult&)>>(
      [shared = std::move(shared)](const file_metadata::ThumbnailJobResult& outcome) {
        if (outcome.metadata) {
          auto it = shared->entry_paths.find(outcome.locator);
          // An outcome whose locator is unknown or has no path yields no update but is still
          // counted below.
          if (it != shared->entry_paths.end() && it->second.second) {
            ResolvedMetadataUpdate update{*it->second.second, *outcome.metadata, it->second.first,
                                          outcome.locator.size() >= 3 && outcome.locator.starts_with("wc:")};
            std::lock_guard lock(shared->mutex);
            shared->updates.push_back(std::move(update));
          }
        }
        // fetch_add returns the old value, hence the + 1: with a total of 3, the third completion
        // reads 2 and sets done. Jobs without metadata count too, otherwise the flusher would run
        // forever.
        if (shared->finished.fetch_add(1, std::memory_order_acq_rel) + 1 == shared->total)
          shared->done.store(true, std::memory_order_release);
      });
}

// Sleeps first so that results gather into batches, then applies them until done is set. A
// completion sets that flag, so this should be started for a run with at least one request.
void flush_resolved_metadata(std::shared_ptr<MetadataRunShared> shared,
                             const std::function<void(std::vector<ResolvedMetadataUpdate>)>& apply,
                             std::chrono::milliseconds period) {
  // Swapping the list out keeps the lock short; apply runs after it is released, so completions
  // are not held up by repository writes.
  auto take = [&] {
    std::vector<ResolvedMetadataUpdate> batch;
    std::lock_guard lock(shared->mutex);
    batch.swap(shared->updates);
    return batch;
  };
  for (;;) {
    std::this_thread::sleep_for(period);
    if (auto batch = take(); !batch.empty()) apply(std::move(batch));
    if (shared->done.load(std::memory_order_acquire)) {
      // Results may arrive between the take above and the reading of done, so the list is drained
      // once more before leaving.
      if (auto rest = take(); !rest.empty()) apply(std::move(rest));
      return;
    }
  }
}

namespace {

CommandResult metadata_fail(std::string text) { return std::unexpected(json(std::move(text))); }

// The messages are those of the other record readers: an array's length,
// then each member's type as it comes, then a missing member.
std::expected<std::pair<std::string, std::string>, std::string> read_entry(const json& v) {
  const json* key = nullptr;
  const json* rel = nullptr;
  if (v.is_array()) {
    // The array form is positional: key first, then rel_path.
    if (v.size() < 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct ResolveMetadataEntry with 2 elements");
    if (v.size() > 2)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    key = &v[0];
    rel = &v[1];
  } else if (v.is_object()) {
    // Members with other names are ignored.
    for (const auto& [name, value] : v.items())
      if (name == "key") key = &value;
      else if (name == "rel_path") rel = &value;
  } else {
    return std::unexpected(dispatch::type_error_text(v, "struct ResolveMetadataEntry"));
  }
  // Types are checked before absence, so {"rel_path": 5} reports the wrong type of rel_path and
  // not the missing key.
  for (const json* field : {key, rel})
    if (field && !field->is_string()) return std::unexpected(dispatch::type_error_text(*field, "a string"));
  if (!key) return std::unexpected(std::string("missing field `key`"));
  if (!rel) return std::unexpected(std::string("missing field `rel_path`"));
  return std::pair{key->get<std::string>(), rel->get<std::string>()};
}

// The file is read when the source is called, not when it is built, so queueing many jobs loads no
// content. The closure owns its path because it outlives the job list. A Git LFS pointer becomes
// an error instead of being handed on as asset bytes.
file_metadata::ContentSource file_source(fs::path path) {
  return [path = std::move(path)]() -> std::expected<std::vector<std::uint8_t>, file_metadata::ExtractError> {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(file_metadata::ExtractError::io(bytes.error()));
    return content_unless_lfs_pointer(std::move(*bytes));
  };
}

// One repository of a request: its key, its state and what to take from it.
struct ResolveTarget {
  // Empty for the project's own repository, otherwise the nested repository's path inside the
  // project.
  std::string repo_key;
  ProjectRepository repo;
  std::string folder;                                                  // folder mode
  std::optional<std::vector<std::pair<std::string, std::string>>> entries;  // (key, inner path)
};

// One asset to resolve, from either a folder walk or a listed entry.
struct MetadataJob {
  // Content locator text. It must parse, since resolve_metadata dereferences the parsed locator
  // without a test.
  std::string key;
  std::string path;  // repository-relative
  fs::path absolute;
  // Index into the targets vector the job was built from.
  std::size_t target = 0;
  // When set, the request carries no file source, so the file is not read for it.
  bool read_only = false;
};

// Turns a repository-relative path into a project-relative one: "lib" and "ui/a" give "lib/ui/a".
// An empty side adds no slash, and backslashes become slashes.
std::string join_repo_path(const std::string& repo_key, const std::string& path) {
  std::string out = repo_key.empty() ? path : path.empty() ? repo_key : repo_key + "/" + path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The slash test keeps "lib" from covering "library/a" while it covers "lib" and "lib/a". An empty
// prefix covers every path. Indexing is in bounds because equality was ruled out first, so the
// path is longer than the prefix.
bool is_path_prefix(const std::string& prefix, const std::string& path) {
  return prefix.empty() || path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// The deepest nested repository holding `path`: (key, inner path).
std::pair<std::string, std::string> split_by_repository(const std::vector<std::string>& keys, const std::string& path) {
  // The longest match wins: with keys "lib" and "lib/sub", the path "lib/sub/a" gives "lib/sub"
  // and "a". No match gives an empty key, meaning the project's own repository.
  const std::string* best = nullptr;
  for (const auto& k : keys)
    if (!k.empty() && is_path_prefix(k, path) && (!best || k.size() > best->size())) best = &k;
  if (!best) return {"", path};
  return {*best, path.size() == best->size() ? std::string() : path.substr(best->size() + 1)};
}

// Without entries, the repository owning the folder comes first, followed by nested ones when
// recursive. With entries, they are grouped so that each repository is opened once. A repository
// that cannot be opened is skipped along with its entries, except the folder's own, whose error
// ends the request.
std::expected<std::vector<ResolveTarget>, std::string> resolve_targets(
    MediaState& state, const OpenProject& project, const std::string& folder,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& entries, bool recursive) {
  std::vector<ResolveTarget> targets;
  const auto nested = state.nested_repositories ? state.nested_repositories(project) : std::vector<std::string>{};
  // A repository without a state to read and write has no candidates.
  auto state_of = [&](const std::string& key) -> std::optional<ProjectRepository> {
    if (!state.open_repository) return std::nullopt;
    auto repo = state.open_repository(project, key);
    if (!repo || (!repo->git && !repo->vossel)) return std::nullopt;
    return std::move(*repo);
  };
  if (!entries) {
    auto [key, inner] = split_by_repository(nested, folder);
    // The folder's own repository must resolve; only nested ones may be skipped.
    bool with_nested = recursive;
    if (state.open_repository) {
      auto scope = state.open_repository(project, key);
      if (!scope) return std::unexpected(scope.error());
      // A Git repository viewed at a chosen branch shows that ref's tree, not
      // the working copy the nested repositories live in. Asked without
      // waiting: a writer holding the slot counts as none chosen.
      if (scope->git && scope->git->state().try_peek_followed_branch()) with_nested = false;
      if (scope->git || scope->vossel) targets.push_back({key, std::move(*scope), inner, std::nullopt});
    }
    // Takes the nested repositories at or below the folder, each from its root. For the folder "a"
    // with "a/x" and "b" nested, just "a/x" is added; the owner is excluded because it was handled
    // above.
    if (with_nested)
      for (const auto& k : nested)
        if (k != key && is_path_prefix(folder, k))
          if (auto s = state_of(k)) targets.push_back({k, std::move(*s), "", std::nullopt});
    return targets;
  }
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> grouped;  // byte order of the key
  for (const auto& [key, rel] : *entries) {
    auto [repo, inner] = split_by_repository(nested, rel);
    grouped[repo].emplace_back(key, inner);
  }
  for (auto& [repo, list] : grouped)
    if (auto s = state_of(repo)) targets.push_back({repo, std::move(*s), "", std::move(list)});
  return targets;
}

// A Vossel project's assets, taken as the Git service takes a repository's:
// one slot's lock at a time. The change list (small) is copied out first,
// then the file tree is read in place.
std::vector<git_service::MetadataCandidate> vossel_candidates(const ProjectRepository::StateSlots& slots,
                                                              std::string_view folder, bool recursive,
                                                              bool changes_only) {
  const std::optional<git_service::ChangesState> changes =
      slots.changes ? slots.changes->read() : std::optional<git_service::ChangesState>();
  // Points into the local copy, which has to live until both collection calls below are past. Null
  // means there is no change list.
  const git_service::ArenaTree* changed = changes ? &changes->tree : nullptr;
  std::vector<git_service::MetadataCandidate> out;
  // Stays false when only changes were asked for, when there is no tree slot or when with_value
  // reports false; the candidates then come from the change list alone.
  const bool from_tree = !changes_only && slots.tree && slots.tree->with_value([&](const git_service::ArenaTree& tree) {
    out = git_service::collect_metadata_candidates(&tree, changed, folder, recursive);
  });
  if (!from_tree) out = git_service::collect_metadata_candidates(nullptr, changed, folder, recursive);
  return out;
}

// Relies on resolve_targets admitting only repositories with a Git or Vossel state, so the second
// pointer is not tested.
std::vector<git_service::MetadataCandidate> candidates_of(const ProjectRepository& repo, std::string_view folder,
                                                          bool recursive, bool changes_only) {
  if (repo.git) return git_service::collect_metadata_candidates(repo.git->state(), folder, recursive, changes_only);
  return vossel_candidates(*repo.vossel, folder, recursive, changes_only);
}

// As the Git service writes a repository's: the file tree's part, then the
// change list's, each under its own slot's lock; the tree slice is
// announced when either changed.
bool apply_to_vossel(const ProjectRepository::StateSlots& slots, std::span<const git_service::MetadataUpdate> updates) {
  std::vector<git_service::MetadataUpdate> for_tree, for_changes;
  for (const auto& u : updates) (u.changes ? for_changes : for_tree).push_back(u);
  // The results are joined with |=, which does not short-circuit, so the change list is written
  // even when the tree already changed.
  bool changed = false;
  if (!for_tree.empty() && slots.tree)
    changed |= slots.tree->modify_if(
        [&](git_service::ArenaTree& tree) { return git_service::apply_metadata_updates_to_tree(tree, for_tree); });
  if (!for_changes.empty() && slots.changes)
    changed |= slots.changes->modify_if([&](git_service::ChangesState& changes) {
      return git_service::apply_metadata_updates_to_tree(changes.tree, for_changes);
    });
  if (changed && slots.publish_tree) slots.publish_tree();
  return changed;
}

// Writes a batch into the targets' states: the Git ones through the Git
// service, the Vossel one through its slots.
void apply_updates(const std::vector<ResolveTarget>& targets, const std::vector<git_service::MetadataUpdate>& updates) {
  // One slot per target, null for those without Git, because an update's target is an index into
  // this list. Leaving the others out would shift later updates onto the wrong repository.
  std::vector<git_service::GitRepoState*> git_states;
  for (const auto& t : targets) git_states.push_back(t.repo.git ? &t.repo.git->state() : nullptr);
  git_service::apply_metadata_update_batch(git_states, updates);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i].repo.vossel) continue;
    std::vector<git_service::MetadataUpdate> mine;
    for (const auto& u : updates)
      if (u.target == i) mine.push_back(u);
    if (!mine.empty()) apply_to_vossel(*targets[i].repo.vossel, mine);
  }
}

// Folder targets ask the repository state for candidates, narrowed by recursive and changes_only.
// Listed entries are taken as given, and read_only applies to them alone.
std::vector<MetadataJob> build_jobs(const std::vector<ResolveTarget>& targets, bool recursive, bool changes_only,
                                    bool read_only) {
  std::vector<MetadataJob> jobs;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const auto& target = targets[t];
    const fs::path& root = target.repo.root;
    if (!target.entries) {
      for (auto& c : candidates_of(target.repo, target.folder, recursive, changes_only)) {
        // A candidate's own absolute path takes precedence over one built from the repository
        // root.
        fs::path absolute = c.absolute_path ? fs::path(*c.absolute_path) : root / c.path;
        jobs.push_back({std::move(c.key), std::move(c.path), std::move(absolute), t, false});
      }
      continue;
    }
    for (const auto& [key, inner] : *target.entries) {
      // Entries that are not asset paths or whose key does not parse are dropped without an error,
      // so one bad entry does not fail the request.
      if (!git_service::is_kestrine_asset_path(inner) || !file_metadata::parse_content_locator(key)) continue;
      jobs.push_back({key, inner, root / inner, t, read_only});
    }
  }
  return jobs;
}

// Every period hands the collected results to the states.
void apply_resolved_batch(const std::vector<ResolveTarget>& targets, const std::vector<ResolvedMetadataUpdate>& batch) {
  std::vector<git_service::MetadataUpdate> updates;
  // A collected result keeps just a working copy flag, not its whole locator, so the bare prefix
  // or an empty string is passed for the key. Metadata that yields no update is skipped.
  for (const auto& u : batch)
    if (auto update = git_service::metadata_update_from(u.metadata, u.is_working_copy ? "wc:" : "", u.rel_path,
                                                        u.repository_index))
      updates.push_back(std::move(*update));
  apply_updates(targets, updates);
}

// Arguments are read in a fixed order and the first bad one is reported. Success returns null
// whether or not work was queued, so the reply does not mean the metadata has arrived.
CommandResult resolve_metadata(MediaState& state, const CommandArgs& a) {
  auto project_id = dispatch::read_uuid(a, "projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto folder = dispatch::read_opt_string(a, "folderPath");
  if (!folder) return std::unexpected(folder.error());
  std::optional<std::vector<std::pair<std::string, std::string>>> entries;
  // A missing or null list selects folder mode. An empty array is still entry mode and produces no
  // jobs.
  if (const json* e = a.get("entries"); e && !e->is_null()) {
    if (!e->is_array()) return std::unexpected(dispatch::arg_error(a, "entries", dispatch::type_error_text(*e, "a sequence")));
    entries.emplace();
    for (const auto& item : *e) {
      auto entry = read_entry(item);
      if (!entry) return std::unexpected(dispatch::arg_error(a, "entries", entry.error()));
      entries->push_back(std::move(*entry));
    }
  }
  auto recursive = dispatch::read_bool(a, "recursive");
  if (!recursive) return std::unexpected(recursive.error());
  auto changes_only = dispatch::read_bool(a, "changesOnly");
  if (!changes_only) return std::unexpected(changes_only.error());
  auto read_only = dispatch::read_bool(a, "readOnly");
  if (!read_only) return std::unexpected(read_only.error());
  auto project = state.registry->get(*project_id);
  if (!project) return metadata_fail(not_open_text(*project_id));
  if (!state.previews) return metadata_fail("thumbnails are not available in this build");
  // No folder means the project root.
  std::string folder_path = folder->value_or("");
  // A listed file is read from disk unless the request is read-only: each one
  // must stay inside the project, links resolved, as the folder must.
  if (entries)
    for (const auto& [key, rel] : *entries)
      if (auto inside = contain_project_path(project->root, rel); !inside) return metadata_fail(inside.error());
  if (!entries) {
    // The folder must stay inside the project.
    if (auto base = contain_project_path(project->root, folder_path); !base) return metadata_fail(base.error());
    // Repository keys are matched with "/" and without a trailing slash, so "a\b\" has to become
    // "a/b" before the lookup.
    std::replace(folder_path.begin(), folder_path.end(), '\\', '/');
    while (folder_path.ends_with('/')) folder_path.pop_back();
  }

  auto resolved = resolve_targets(state, *project, folder_path, entries, *recursive);
  if (!resolved) return metadata_fail(resolved.error());
  auto targets = std::move(*resolved);
  auto jobs = build_jobs(targets, *recursive, *changes_only, *read_only);

  // What the cache already knows is written at once; only the rest is queued.
  std::vector<file_metadata::ContentLocator> locators;
  // Runs parallel to jobs: locators[i] belongs to jobs[i], and the cache's answers are read by the
  // same index.
  for (const auto& job : jobs) locators.push_back(*file_metadata::parse_content_locator(job.key));
  auto& cache = *state.previews->cache;
  auto cached = cache.has_cached_render(locators, file_metadata::ThumbnailResolution::low());
  if (!cached) return metadata_fail(cached.error().text());
  // Full and changes-only passes use separate labels, so one kind does not supersede the other.
  const std::string caller = *changes_only ? "metadata-resolver-changes" : "metadata-resolver-full";
  std::map<file_metadata::ContentLocator, std::pair<std::size_t, std::string>> cached_paths;
  std::vector<file_metadata::ContentLocator> cached_locators;
  std::vector<std::size_t> uncached;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if ((*cached)[i]) {
      // Jobs sharing a locator keep one entry, that of the later job.
      cached_paths[locators[i]] = {jobs[i].target, jobs[i].path};
      cached_locators.push_back(locators[i]);
    } else {
      uncached.push_back(i);
    }
  }
  // A pass with nothing to queue still supersedes this caller's earlier
  // pass; one with jobs does so when it submits them.
  if (uncached.empty()) state.previews->scheduler->cancel_thumbnail_label(caller);
  if (!cached_locators.empty()) {
    auto metadata = cache.read_cached_metadata(cached_locators);
    if (!metadata) return metadata_fail(metadata.error().text());
    std::vector<git_service::MetadataUpdate> updates;
    for (const auto& [locator, meta] : *metadata) {
      auto it = cached_paths.find(locator);
      if (it == cached_paths.end()) continue;
      if (auto u = git_service::metadata_update_from(meta, file_metadata::format_content_locator(locator),
                                                     it->second.second, it->second.first))
        updates.push_back(std::move(*u));
    }
    // Cached results are applied on this thread, before the command replies.
    apply_updates(targets, updates);
  }
  // No flusher is started here, as no completion would come to end it.
  if (uncached.empty()) return json(nullptr);

  std::map<std::string, std::pair<std::uint64_t, std::optional<std::string>>> entry_paths;
  std::vector<file_metadata::ThumbnailRequest> requests;
  for (std::size_t i : uncached) {
    auto& job = jobs[i];
    // Keeps the repository-relative path, since updates are applied per repository, whereas the
    // request below gets the project-relative one.
    entry_paths[job.key] = {job.target, job.path};  // the one registered last wins
    file_metadata::ThumbnailRequest request;
    request.locator = locators[i];
    request.locator_text = job.key;
    auto name = fs::path(job.path).filename().string();
    // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole name is used;
    // "a.b.png" gives "png".
    request.extension = name.substr(name.rfind('.') + 1);
    request.rel_path = join_repo_path(targets[job.target].repo_key, job.path);
    // Only working copy content is tied to a file in the project; jobs with other keys leave this
    // unset.
    if (job.key.starts_with("wc:"))
      request.project_file = file_metadata::FileThumbnailRef{*request.rel_path, project_id_bytes(*project_id)};
    request.abs_path = job.absolute.native();
    request.resolution = file_metadata::ThumbnailResolution::low();
    if (job.read_only)
      request.no_source = true;
    else
      request.source = file_source(job.absolute);
    requests.push_back(std::move(request));
  }
  // The total is taken from requests before they are moved to the scheduler, and must equal the
  // number of completions for the flusher to end.
  auto shared = std::make_shared<MetadataRunShared>(std::move(entry_paths), requests.size());
  // Owns the targets because it runs on after this function returns. They are moved from here on,
  // so nothing below may use them.
  auto flusher = [shared, targets = std::move(targets)] {
    flush_resolved_metadata(shared, [&](std::vector<ResolvedMetadataUpdate> batch) { apply_resolved_batch(targets, batch); });
  };
  // Starting the flusher before the submission is fine: it keeps polling until the completions set
  // done.
  if (state.spawn)
    state.spawn(flusher);
  else
    std::thread(flusher).detach();
  // The lowest priority: every other preview request goes first.
  state.previews->scheduler->submit_thumbnail_batch(caller, std::move(requests), 0, record_resolved_metadata(shared));
  return json(nullptr);
}

}  // namespace

void install_metadata_commands(dispatch::Dispatcher& d, std::shared_ptr<MediaState> state) {
  // The closure holds the shared state, which keeps it alive for as long as the command is
  // registered.
  set_blocking_body(d, "resolve_metadata", state, [state](const CommandArgs& a) { return resolve_metadata(*state, a); });
}

}  // namespace tw2::commands::media
