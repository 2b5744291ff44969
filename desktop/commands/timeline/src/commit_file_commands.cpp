// What commits changed: the paged file list with its summary, the one-level
// folder tree, and how far each moved submodule pointer went.

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>

#include "command_support.hpp"
#include "tw2/commands/records/vcs_records.hpp"
#include "tw2/commands/timeline/changed_entries.hpp"
#include "tw2/commands/timeline/timeline_commands.hpp"
#include "tw2/dispatch/arg_readers.hpp"
#include "tw2/dispatch/result_records.hpp"
#include "tw2/file_metadata/cache/content_locator.hpp"
#include "tw2/git/service_queries.hpp"

namespace tw2::commands::timeline {

using dispatch::CommandArgs;
using dispatch::CommandResult;
using nlohmann::json;
using nlohmann::ordered_json;
using support::fail;

namespace {

// Builds the lookup that load_commit_files uses to put labels on versions. Keys that do not parse,
// have no stored record or whose record is not an object are left out of the result, so a caller
// must expect fewer entries than it asked for. Without a metadata provider the lookup itself is
// empty.
git::MetadataLookup version_labels(const TimelineEnv& env) {
  if (!env.metadata) return {};
  // Copied into the lambda, so the lookup holds no reference to env.
  auto provider = env.metadata;
  return [provider](const std::vector<std::string>& keys) {
    std::map<std::string, git::VersionLabels> out;
    std::vector<file_metadata::ContentLocator> locators;
    std::map<std::string, std::string> key_of;  // canonical text -> the asked key
    for (const auto& k : keys)
      if (auto l = file_metadata::parse_content_locator(k)) {
        key_of[file_metadata::format_content_locator(*l)] = k;
        locators.push_back(std::move(*l));
      }
    if (locators.empty()) return out;
    auto stored = provider->metadata_batch(locators);
    // The lookup has no way to report an error, so a failed batch gives no labels and the file
    // list still loads.
    if (!stored) return out;
    for (const auto& [locator, meta] : *stored) {
      // The provider answers with locators, not with the strings that were asked. Both sides are
      // formatted to the canonical text, which leads back to the spelling the caller used as its
      // key.
      auto asked = key_of.find(file_metadata::format_content_locator(locator));
      if (asked == key_of.end() || !meta.is_object()) continue;
      git::VersionLabels labels;
      // Each label is taken only when it is a string; a missing or differently typed one leaves
      // that field at its default and does not drop the other.
      if (auto it = meta.find("actor_label"); it != meta.end() && it->is_string()) labels.display_name = it->get<std::string>();
      if (auto it = meta.find("object_class"); it != meta.end() && it->is_string()) labels.object_class = it->get<std::string>();
      out[asked->second] = std::move(labels);
    }
    return out;
  };
}

// The changed files of the selection, without repository prefixes. The
// process-wide cache is keyed by project and repository together, so two
// projects whose repositories share an id never see each other's files.
std::expected<std::vector<git::ChangedFileEntry>, json> load_commit_changes(const TimelineEnv& env,
                                                                            const operations::RepoHandle& repo,
                                                                            const std::vector<std::string>& ids) {
  // The separator keeps the two parts apart: without it, project "ab" with repository "c" and
  // project "a" with repository "bc" would share one key.
  const std::string key = repo.project_id + '\x1f' + repo.repo_id;
  if (repo.is_vossel()) {
    auto seam = support::vossel_seam(env);
    if (!seam) return std::unexpected(seam.error());
    auto* vossel = *seam;
    // There is no Git runner or root for Vossel, so both are passed empty and the callback fetches
    // the changes of a revision through the seam. It captures repo by reference and is therefore
    // good only while this call runs.
    auto files = git::load_commit_files(
        git::RepositoryKind::Vossel, git::GitRunnerHandles{}, {}, key, ids, version_labels(env),
        [vossel, &repo](const std::string& revision) { return vossel->revision_changes(repo, revision); });
    if (!files) return fail(files.error());
    return std::move(*files);
  }
  auto files = git::load_commit_files(git::RepositoryKind::Git, repo.git->provider(), repo.git->root(), key, ids,
                                      version_labels(env));
  if (!files) return fail(files.error());
  return std::move(*files);
}

// The arguments of both page commands after reading. A single commit is stored as a list of one,
// so the code behind it needs no second path.
struct PageArgs {
  std::string project_id;
  std::vector<std::string> ids;
  CommitFilesQuery query;
  std::optional<std::string> repo;
};

// Reads "commitIds" when several is set and "commitId" otherwise. The first argument that fails
// ends the reading, so the order of the reads decides which error a request with two bad arguments
// gets.
std::expected<PageArgs, json> read_page_args(const CommandArgs& a, bool several) {
  PageArgs out;
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  out.project_id = *id;
  if (several) {
    auto ids = dispatch::read_string_list(a, "commitIds");
    if (!ids) return std::unexpected(ids.error());
    out.ids = *ids;
  } else {
    auto one = dispatch::read_string(a, "commitId");
    if (!one) return std::unexpected(one.error());
    out.ids = {*one};
  }
  auto filter = dispatch::read_opt_string(a, "filterText");
  if (!filter) return std::unexpected(filter.error());
  auto field = dispatch::read_opt_string(a, "sortField");
  if (!field) return std::unexpected(field.error());
  auto direction = dispatch::read_opt_string(a, "sortDirection");
  if (!direction) return std::unexpected(direction.error());
  auto offset = dispatch::read_opt_usize(a, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = dispatch::read_opt_usize(a, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto repo = dispatch::read_opt_string(a, "repo");
  if (!repo) return std::unexpected(repo.error());
  // Filled by position: the filter, sort field and direction come from the same reader and share a
  // type, as do offset and limit, so a swapped pair would still compile.
  out.query = {*filter, *field, *direction, *offset, *limit};
  out.repo = *repo;
  return out;
}

// The whole change list is loaded first and only then handed over with the query, so offset and
// limit shorten the reply but not the load.
CommandResult commit_files_page(const TimelineEnv& env, const CommandArgs& a, bool several) {
  auto args = read_page_args(a, several);
  if (!args) return std::unexpected(args.error());
  auto repo = support::resolve(env, args->project_id, args->repo);
  if (!repo) return std::unexpected(repo.error());
  auto files = load_commit_changes(env, *repo, args->ids);
  if (!files) return std::unexpected(files.error());
  return page_commit_files(env, *repo, std::move(*files), args->query);
}

CommandResult get_commit_files(const TimelineEnv& env, const CommandArgs& a) { return commit_files_page(env, a, false); }
CommandResult get_multi_commit_files(const TimelineEnv& env, const CommandArgs& a) {
  return commit_files_page(env, a, true);
}

// Answers for one folder level: the subfolders with their aggregated changes, and the files that
// aggregate_change_folders reports for the folder itself. The work is done on paths relative to
// the repository, and the repository id is put back in front just before the reply is built.
CommandResult commit_file_tree(const TimelineEnv& env, const CommandArgs& a, bool several) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  std::vector<std::string> ids;
  if (several) {
    auto list = dispatch::read_string_list(a, "commitIds");
    if (!list) return std::unexpected(list.error());
    ids = *list;
  } else {
    auto one = dispatch::read_string(a, "commitId");
    if (!one) return std::unexpected(one.error());
    ids = {*one};
  }
  auto folder_arg = dispatch::read_string(a, "folderPath");
  if (!folder_arg) return std::unexpected(folder_arg.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  auto files = load_commit_changes(env, *repo, ids);
  if (!files) return std::unexpected(files.error());
  // The loaded files carry no repository prefix, so the requested folder has to be brought to the
  // same form before the two can be compared.
  auto folder = folder_in_repository(repo->repo_id, *folder_arg);
  if (!folder) return fail(folder.error());
  std::vector<ChangePair> pairs;
  // Path and status are copied here because the entries themselves are moved out of the list
  // further down.
  for (const auto& e : *files) pairs.push_back({e.path, e.status});
  FolderAggregation agg = aggregate_change_folders(pairs, *folder);
  std::vector<git::ChangedFileEntry> direct;
  for (auto& e : *files)
    if (agg.files.contains(e.path)) direct.push_back(std::move(e));
  // Sorted by path alone; being stable, the sort leaves entries with equal paths in the order they
  // were loaded.
  std::stable_sort(direct.begin(), direct.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
  // Has to run before the prefixes are added, while the paths are still relative to the repository
  // that is passed along.
  mark_sparse_entries(env, *repo, direct);
  for (auto& e : direct) {
    // In the nested repository "libs/a", the file "src/x.c" goes out as "libs/a/src/x.c". The old
    // path of an entry gets the same prefix, so both name places in the same tree.
    e.path = join_with_slash(repo->repo_id, e.path);
    if (e.old_path) e.old_path = join_with_slash(repo->repo_id, *e.old_path);
  }
  for (auto& f : agg.folders) f.path = join_with_slash(repo->repo_id, f.path);
  return dispatch::commit_file_tree_json(folders_json(agg.folders), changed_file_entries_json(direct));
}

CommandResult get_commit_file_tree(const TimelineEnv& env, const CommandArgs& a) { return commit_file_tree(env, a, false); }
CommandResult get_multi_commit_file_tree(const TimelineEnv& env, const CommandArgs& a) {
  return commit_file_tree(env, a, true);
}

// --- get_submodule_pointer_counts ---------------------------------------------

constexpr std::size_t kPointerCountJobs = 4;

// One submodule whose recorded commit changed: its path relative to the addressed repository, and
// the commits recorded before and after.
struct PointerJob {
  std::string path, old_commit, new_commit;
};

// (removed, added), or nothing for a submodule that is not checked out, a
// failed run or output that does not parse.
std::optional<std::pair<std::uint32_t, std::uint32_t>> count_pointer_move(const git_service::GitRepoService& service,
                                                                          const PointerJob& job) {
  const std::filesystem::path folder = service.root() / job.path;
  std::error_code ec;
  // Only existence is tested, because the .git of a submodule is often a file that points
  // elsewhere and not a folder. With the error code given, a path that cannot be read counts as
  // not checked out and does not throw.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", ec))) return std::nullopt;
  // A read of another repository: holding the addressed repository's lock
  // would run the jobs one by one and stall them behind its writes.
  auto run = git::run_git_query_stdout(service.provider(), folder,
                                       {"rev-list", "--left-right", "--count",
                                        job.old_commit + "..." + job.new_commit, "--"});
  if (!run) return std::nullopt;
  // Git prints two numbers, left side first: "2 5" means two commits reachable only from the old
  // pointer (removed) and five only from the new one (added).
  std::istringstream in(*run);
  // Read into a wider signed type, so that a negative or too large number is still visible in the
  // range check and is not cut down to 32 bits. Reading into rest must fail: output such as "2 5
  // x" is refused as a whole.
  long long removed = -1, added = -1;
  std::string rest;
  if (!(in >> removed >> added) || (in >> rest) || removed < 0 || added < 0 || removed > 0xFFFFFFFFLL ||
      added > 0xFFFFFFFFLL)
    return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(removed), static_cast<std::uint32_t>(added)};
}

// Lists the submodule pointers the commit moved, runs one count per submodule on a few threads and
// returns the rows ordered by path. A submodule whose count gave nothing has no row, so one that
// is not checked out does not fail the command.
CommandResult get_submodule_pointer_counts(const TimelineEnv& env, const CommandArgs& a) {
  auto id = dispatch::read_uuid(a, "projectId");
  if (!id) return std::unexpected(id.error());
  auto commit = dispatch::read_string(a, "commitId");
  if (!commit) return std::unexpected(commit.error());
  auto repo_arg = dispatch::read_opt_string(a, "repo");
  if (!repo_arg) return std::unexpected(repo_arg.error());
  auto repo = support::resolve(env, *id, *repo_arg);
  if (!repo) return std::unexpected(repo.error());
  if (repo->is_vossel()) return json::array();
  auto files = load_commit_changes(env, *repo, {*commit});
  if (!files) return std::unexpected(files.error());
  std::vector<PointerJob> jobs;
  // Both commits are needed to form a range, so an entry that has only one of them is left out.
  for (const auto& e : *files)
    if (e.is_submodule && e.old_commit && e.new_commit) jobs.push_back({e.path, *e.old_commit, *e.new_commit});

  // Each runner takes the next job as soon as its last one ends, so one
  // submodule with a long history does not keep the other slots idle.
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> moved(jobs.size());
  // The atomic increment gives each index to exactly one runner. The result vector already has its
  // full size, so the runners write to separate elements and need no lock.
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    // With six jobs the four runners start on 0 to 3, the first to finish takes 4, the next takes
    // 5, and an index of 6 or more ends a runner.
    for (std::size_t i = next++; i < jobs.size(); i = next++) moved[i] = count_pointer_move(*repo->git, jobs[i]);
  };
  {
    // The runners use jobs, moved, next and repo by reference. Futures from std::async wait in
    // their destructors, so even when one get() throws, no thread is left running on locals that
    // are gone.
    std::vector<std::future<void>> runners;
    // No jobs means no runners, and the reply is an empty array.
    for (std::size_t r = 0; r < std::min(jobs.size(), kPointerCountJobs); ++r)
      runners.push_back(std::async(std::launch::async, drain));
    for (auto& r : runners) r.get();
  }
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (moved[i]) {
      // The JSON library throws when it dumps text that is not valid UTF-8, so the raw path bytes
      // are converted before they become a value.
      std::string path = dispatch::lossy_text(jobs[i].path);
      std::replace(path.begin(), path.end(), '\\', '/');
      counts[path] = *moved[i];
    }
  ordered_json out = ordered_json::array();
  for (const auto& [path, c] : counts) {
    ordered_json row;
    row["path"] = path;
    // The pair is (removed, added), the order Git prints, so the second number is the added one.
    row["added"] = c.second;
    row["removed"] = c.first;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Each handler holds its own shared pointer to the environment, so the environment lives as long
// as the handlers do; the body is a plain function pointer.
void install_commit_file_commands(dispatch::Dispatcher& d, std::shared_ptr<const TimelineEnv> env) {
  auto bind = [&](const char* name, CommandResult (*body)(const TimelineEnv&, const CommandArgs&)) {
    d.set_body(name, [env, body](const CommandArgs& a) { return body(*env, a); });
  };
  bind("get_commit_files", get_commit_files);
  bind("get_multi_commit_files", get_multi_commit_files);
  bind("get_commit_file_tree", get_commit_file_tree);
  bind("get_multi_commit_file_tree", get_multi_commit_file_tree);
  bind("get_submodule_pointer_counts", get_submodule_pointer_counts);
}

}  // namespace tw2::commands::timeline
