// The diff preparation: the LFS content of every side read from a revision
// fetched into the local store of the repository that holds it, one
// git-lfs run per repository and revision, as the operation "Loading {}".

#include <map>

#include "commands_internal.hpp"
#include "tw2/commands/vcs/vcs_projects.hpp"
#include "tw2/git/lfs.hpp"
#include "tw2/git/progress.hpp"
#include "tw2/git/runner.hpp"
#include "tw2/operations/registry.hpp"

namespace tw2::commands::vcs {

using nlohmann::json;
using operations::CommandError;

namespace {

// One side of the diff as the caller names it. Without fetch_rev there is nothing to fetch and
// load_diff_content skips the side; size serves only as a progress weight.
struct DiffSide {
  std::string rel_path;
  std::optional<std::string> fetch_rev;
  std::optional<std::uint64_t> size;
};

// Accepts two shapes for the same side: ["a.png", "abc", 2048] or {"rel_path": "a.png",
// "fetch_rev": "abc", "size": 2048}. The array needs exactly three elements, so unused ones are
// written as null, while the object may omit the last two keys.
std::expected<DiffSide, std::string> diff_side_from_json(const json& v) {
  // Starting from null lets an omitted key and an explicit null take the same path through the
  // checks below.
  json rel = nullptr, rev = nullptr, size = nullptr;
  if (v.is_array()) {
    if (v.size() != 3) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct DiffContentSideArg with 3 elements");
    rel = v[0], rev = v[1], size = v[2];
  } else if (v.is_object()) {
    // The key must be tested first: operator[] on a const json object has undefined behaviour for
    // a missing key. An explicit null passes here and is refused below as not a string.
    if (!v.contains("rel_path")) return std::unexpected(std::string("missing field `rel_path`"));
    rel = v["rel_path"];
    if (v.contains("fetch_rev")) rev = v["fetch_rev"];
    if (v.contains("size")) size = v["size"];
  } else {
    return std::unexpected(dispatch::type_error_text(v, "struct DiffContentSideArg"));
  }
  DiffSide side;
  if (!rel.is_string()) return std::unexpected(dispatch::type_error_text(rel, "a string"));
  side.rel_path = rel.get<std::string>();
  if (!rev.is_null()) {
    if (!rev.is_string()) return std::unexpected(dispatch::type_error_text(rev, "a string"));
    side.fetch_rev = rev.get<std::string>();
  }
  if (!size.is_null()) {
    // A non-negative number can be held as signed or unsigned, and both are accepted. -1 and 3.0
    // are refused; the sign is read only once the value is known to be an integer.
    if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<std::int64_t>() >= 0))
      return std::unexpected(dispatch::type_error_text(size, "u64"));
    side.size = size.get<std::uint64_t>();
  }
  return side;
}

// The first malformed side fails the whole argument. An empty array is valid and ends in a null
// reply without an operation.
dispatch::ArgResult<std::vector<DiffSide>> read_sides(const CommandArgs& a) {
  const json* v = a.get("sides");
  if (!v || !v->is_array()) return std::unexpected(dispatch::arg_error(a, "sides", v ? dispatch::type_error_text(*v, "a sequence") : "missing"));
  std::vector<DiffSide> sides;
  for (const auto& e : *v) {
    auto side = diff_side_from_json(e);
    if (!side) return std::unexpected(dispatch::arg_error(a, "sides", side.error()));
    sides.push_back(std::move(*side));
  }
  return sides;
}

struct DownloadItem {
  std::string path, revision;
  std::uint64_t weight = 1;
};
struct RepoGroup {
  std::shared_ptr<git_service::GitRepoService> git;
  std::vector<DownloadItem> items;
};

// Regroups the items of one repository by revision, then fetches the revisions one after another.
// The first failure or a cancel ends the run, and what earlier revisions fetched is not undone
// here.
std::expected<void, tw2::vcs::VcsError> download_repository(const RepoGroup& group, OperationContext& context) {
  struct RevisionGroup {
    std::string revision;
    std::vector<std::filesystem::path> paths;
    std::uint64_t weight = 0;
  };
  std::vector<RevisionGroup> revisions;
  for (const auto& item : group.items) {
    // The linear search keeps the revisions in the order in which the items first name them, which
    // is also the order of the fetches.
    auto it = std::find_if(revisions.begin(), revisions.end(), [&](const auto& r) { return r.revision == item.revision; });
    if (it == revisions.end()) it = revisions.insert(revisions.end(), RevisionGroup{item.revision, {}, 0});
    it->paths.emplace_back(item.path);
    it->weight += item.weight;
  }
  // The shared fetch passes over a repository without a remote, and a fetch
  // cut short by the cancellation, as done; here both are failures.
  const auto cancelled = [&] { return tw2::vcs::VcsError(tw2::vcs::vcs_errors::Cancelled{}); };
  if (context.token.is_cancelled()) return std::unexpected(cancelled());
  const git::ProgressRelay probe{context.token, nullptr, nullptr};
  auto remote = git::resolve_lfs_remote(group.git->provider(), group.git->root(), probe);
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (!*remote) {
    // A cancel during the lookup can also leave no remote, so the token is asked again before the
    // missing remote is blamed.
    if (context.token.is_cancelled()) return std::unexpected(cancelled());
    return std::unexpected(git::attach_git_error_class(tw2::vcs::VcsError(tw2::vcs::vcs_errors::CommandFailed{
        1, "fatal: this repository has no remote to download the file versions from", nullptr})));
  }
  std::uint64_t total = 0;
  for (const auto& r : revisions) total += r.weight;
  // Keeps the divisor below from being zero; a total of 1 stays 1.
  if (total < 2) total = 1;
  try_send_progress_text(context, "Downloading file versions");
  auto root_relay = projects::flow_progress_relay(operations::flow_context_of(context));
  auto root = git::open_progress_scope(root_relay);
  float offset = 0.0F;
  for (const auto& r : revisions) {
    // Weights 3000 and 1000 give a total of 4000: the first revision reports within 0 to 0.75 of
    // the scope, the second starts at offset 0.75 with a share of 0.25.
    const float share = static_cast<float>(r.weight) / static_cast<float>(total);
    auto relay = git::start_progress_relay(git::narrow_progress_scope(root, offset, share), context.token);
    auto fetched = git::lfs_fetch_paths_at(group.git->root(), r.revision, r.paths, group.git->provider(), relay);
    if (!fetched) return std::unexpected(git::attach_git_error_class(std::move(fetched.error())));
    // Checked before the offset moves on, so a cancelled run neither starts the next revision nor
    // reports 100 percent.
    if (context.token.is_cancelled()) return std::unexpected(cancelled());
    offset += share;
  }
  tw2::vcs::try_send_progress(context.progress, tw2::vcs::progress_updates::Percent{100});
  return {};
}

// Sorts the sides into repositories first and only then starts the operation, so a path that
// cannot be resolved is replied before anything is fetched. The reply is null on success: it
// carries no content, the fetch itself being the result.
CommandResult load_diff_content(const VcsCommandEnv& env, const CommandArgs& a) {
  TW2_VCS_ARG(project_id, dispatch::read_uuid(a, "projectId"));
  TW2_VCS_ARG(filename, dispatch::read_string(a, "filename"));
  TW2_VCS_ARG(sides, read_sides(a));
  const auto window = calling_window(a);
  // Keyed by repository id, so sides from the same repository share one group and the groups are
  // worked through in sorted id order.
  std::map<std::string, RepoGroup> groups;
  for (const auto& side : *sides) {
    if (!side.fetch_rev) continue;
    auto held = resolve_repo_for_path(env, *project_id, side.rel_path);
    if (!held) return reply_plain_error(held.error());
    auto git = require_git(held->first);
    // A side whose repository require_git turns away is left out and does not fail the command, so
    // the other sides are still fetched.
    if (!git) continue;
    auto& group = groups[held->first.repo_id];
    group.git = *git;
    // The weight is at least 1: an unknown size, 0 and 1 all count as 1, while 5000 counts as
    // 5000. A side without a size thus still takes a share of the progress.
    group.items.push_back({dispatch::lossy_text(held->second), *side.fetch_rev, side.size && *side.size > 1 ? *side.size : 1});
  }
  // With nothing to fetch, no operation is recorded or shown.
  if (groups.empty()) return json(nullptr);
  auto project = env.projects->open_project(*project_id);
  if (!project) return reply_error(project.error());
  auto record = operations::new_operation_record("load_diff_content", "download", "Loading " + *filename,
                                                 (*project)->id, (*project)->name);
  record.cancelable = true;
  if (window) record = operations::with_operation_detail(std::move(record), *window);
  auto result = run_operation(env, std::move(record), [&](OperationContext& context) -> std::expected<nlohmann::ordered_json, CommandError> {
    // Repositories are handled in turn, and the first that fails ends the operation before the
    // later ones are tried.
    for (const auto& [id, group] : groups)
      if (auto done = download_repository(group, context); !done) return std::unexpected(CommandError(done.error()));
    return json(nullptr);
  });
  if (!result) return reply_error(result.error());
  return json(nullptr);
}

}  // namespace

void install_diff_content_commands(dispatch::Dispatcher& d, const Env& env) {
  install(d, "load_diff_content", env, load_diff_content);
}

}  // namespace tw2::commands::vcs
