/*
 * Turns .gitmodules declarations into entries, rows and git commands that submodule operations
 * build on. Config text becomes entries keyed by name, and the listing step walks such entries
 * folder by folder, recursing into checkouts and appending rows to one shared output vector.
 * Around that sit helpers that build git commands with a controlled environment, read
 * sparse-checkout settings, batch long path lists and decide whether a submodule may be moved. For
 * an add, the count of missing path components has to be taken before the add starts, since it
 * bounds what the cleanup of a failed add removes.
 */
#include "tw2/git/submodule_rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "file_util.hpp"
#include "tw2/git/flight.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/gitmodules.hpp"
#include "tw2/git/path_helpers.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/text.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

// The deepest depth a row can carry when a walk starts at or below it: a walk from depth 0 yields
// rows with depths 0 to 7 and does not descend from depth 7.
constexpr std::uint32_t kMaxListingDepth = 7;
constexpr std::size_t kArgsBudget = 8000;

void warn(std::string_view message, std::initializer_list<logging::Field> fields) {
  logging::log(logging::Level::Warn, "app", message, fields);
}

// lstat rather than stat, so a dangling link counts as an existing entry.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// stat follows links here, so a .gitmodules that links to a regular file counts, while a directory
// of that name does not.
bool declares_submodules(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat((dir / ".gitmodules").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder whose HEAD is missing or empty holds no checkout yet.
bool holds_readable_head(const std::filesystem::path& folder) {
  const auto head = detail::read_file_bytes(resolve_git_dir(folder) / "HEAD");
  return head && !trim(*head).empty();
}

}  // namespace

// Reads NUL-separated records of the form key, newline, value. Attributes of one submodule are
// gathered under its name, in order of first appearance, and a repeated attribute overwrites the
// earlier value.
std::vector<GitmodulesEntry> parse_gitmodules_entries(std::string_view text) {
  static constexpr std::string_view kPrefix = "submodule.";
  std::vector<GitmodulesEntry> entries;
  for (auto record : split(text, '\0')) {
    const auto nl = record.find('\n');
    // Skips a key without a value, and also the empty piece that split yields after a final NUL.
    if (nl == std::string_view::npos) continue;
    const std::string_view key = record.substr(0, nl);
    const std::string_view value = record.substr(nl + 1);
    if (key.size() < 10 || !key.starts_with(kPrefix)) continue;
    const std::string_view rest = key.substr(kPrefix.size());
    // The last dot separates the attribute, because a submodule name may contain dots itself:
    // "submodule.libs/a.b.path" gives the name "libs/a.b" and the attribute "path".
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view name = rest.substr(0, dot);
    const std::string_view attribute = rest.substr(dot + 1);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const GitmodulesEntry& e) { return e.name == name; });
    if (it == entries.end()) {
      entries.push_back(GitmodulesEntry{std::string(name), {}, std::nullopt, std::nullopt});
      it = std::prev(entries.end());
    }
    if (attribute == "url") it->url = std::string(value);
    else if (attribute == "branch") it->branch = std::string(value);
    else if (attribute == "path") it->path = std::string(value);
  }
  // An entry without a path names no folder. This can only be judged after the loop, since the
  // path may come after the url or branch.
  std::erase_if(entries, [](const GitmodulesEntry& e) { return e.path.empty(); });
  return entries;
}

// "main" gives "refs/remotes/origin/main". An unset or empty branch, or ".", gives no candidate,
// and the caller has to choose another way.
std::vector<std::string> default_branch_candidates(const std::optional<std::string>& branch) {
  if (!branch || branch->empty() || *branch == ".") return {};
  return {"refs/remotes/origin/" + *branch};
}

// Counts the components from the first absent one down to the leaf. With base /r, relative "a/b/c"
// and only /r/a present, the check fails at index 1 and the result is 3 - 1 = 2. The result is 0
// when the whole path exists.
std::uint32_t count_missing_path_components(const std::filesystem::path& base, const std::filesystem::path& relative) {
  const std::string& text = relative.native();
  std::vector<std::string> components;
  if (!text.empty() && text.front() == '/') components.emplace_back("/");
  for (auto piece : split(text, '/')) {
    if (piece.empty()) continue;
    if (piece == "." && !components.empty()) continue;
    components.emplace_back(piece);
  }
  std::filesystem::path current = base;
  for (std::size_t i = 0; i < components.size(); ++i) {
    current = components[i] == "/" ? std::filesystem::path("/") : current / components[i];
    // lstat: a dangling link there is the user's entry, not a gap the add may
    // fill and a failure then take away.
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return static_cast<std::uint32_t>(components.size() - i);
  }
  return 0;
}

// Appends a row for each declared submodule that is checked out, parents before their children.
// Rows appended before a failure stay in the output, so a caller must look at the result before
// using them.
GitExpected<void> DownloadedSubmodulesStep::run() {
  const std::filesystem::path repo = prefix_.empty() ? root_ : root_ / prefix_;
  if (!declares_submodules(repo)) return {};
  // A ".gitmodules" git cannot read is the listing's failure, not a
  // repository without submodules: git answers an unreadable one with exit
  // code 1 and a warning, which the query reports as a failure. The path goes
  // as bytes: a lossy copy names no file, which git answers like an empty one.
  auto entries = run_gitmodules_config_query(handles_, repo, "-f", (repo / ".gitmodules").native());
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (auto& entry : *entries) {
    // The walk runs git in the folder: one outside the repository is never entered.
    if (!gitmodules_path_inside_repository(entry.path, repo)) {
      warn("downloaded submodules: skipping a path that is not a folder inside its repository", {{"path", entry.path}});
      continue;
    }
    const std::filesystem::path relative = prefix_.empty() ? std::filesystem::path(entry.path) : prefix_ / entry.path;
    const std::filesystem::path folder = root_ / relative;
    // A declared submodule that was never downloaded is left out silently, as its absence is an
    // ordinary state.
    if (!entry_exists(folder / ".git") || !holds_readable_head(folder)) continue;
    out_.push_back(DownloadedSubmoduleRow{relative, depth_, entry});
    if (depth_ < kMaxListingDepth) {
      // The nested step keeps the same root and output and takes this submodule as its prefix, so
      // row paths stay relative to the outermost root at each depth.
      if (auto deeper = DownloadedSubmodulesStep(handles_, root_, relative, depth_ + 1, out_).run(); !deeper)
        return deeper;
    } else if (declares_submodules(folder)) {
      warn("downloaded submodules: not listing the submodules of a submodule nested this deep",
           {{"path", path_to_text(relative)}});
    }
  }
  return {};
}

std::unique_ptr<DownloadedSubmodulesStep> start_downloaded_submodules_listing(
    const GitRunnerHandles& handles, const std::filesystem::path& root, const std::filesystem::path& prefix,
    std::uint32_t depth, std::vector<DownloadedSubmoduleRow>& out) {
  return std::make_unique<DownloadedSubmodulesStep>(handles, root, prefix, depth, out);
}

// Environment shared by submodule commands. An inherited MSYS value is kept and extended, so
// "winsymlinks:native" becomes "winsymlinks:native noglob".
GitCommand new_submodule_command(const GitRunnerHandles& handles, const std::filesystem::path& dir, bool literal) {
  GitCommand c = new_git_command(handles, dir);
  const char* inherited = std::getenv("MSYS");
  const std::string_view msys = inherited != nullptr ? trim(inherited) : std::string_view();
  c.env("MSYS", msys.empty() ? std::string("noglob") : std::string(msys) + " noglob");
  if (literal) {
    // Git refuses literal pathspecs combined with the other global pathspec modes, so an inherited
    // glob or icase setting has to go.
    c.env("GIT_LITERAL_PATHSPECS", "1").env_remove("GIT_GLOB_PATHSPECS").env_remove("GIT_ICASE_PATHSPECS");
  } else {
    c.env_remove("GIT_ICASE_PATHSPECS").env_remove("GIT_GLOB_PATHSPECS").env_remove("GIT_LITERAL_PATHSPECS");
  }
  return c;
}

// GIT_ALLOW_PROTOCOL is a complete allow list: git refuses a transport missing from it, such as
// ext, which runs a command taken from the URL.
GitCommand restrict_untrusted_transports(GitCommand command) {
  command.env("GIT_ALLOW_PROTOCOL", "file:git:http:https:ssh");
  return command;
}

// --force discards local changes in the submodule, so callers must settle beforehand whether there
// are any. --checkout overrides an update mode set in the config, such as merge or rebase.
GitCommand submodule_update_checkout_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                             std::string_view pathspec) {
  GitCommand c = new_submodule_command(handles, dir, false);
  // LFS files are left as pointer files during the checkout instead of being downloaded one by
  // one.
  c.env("GIT_LFS_SKIP_SMUDGE", "1");
  c.add_args({"-c", "advice.sparseIndexExpanded=false", "-c", "advice.detachedHead=false", "submodule", "update",
              "--init", "--force", "--checkout", "--"});
  c.arg(pathspec);
  // The update may clone from a URL that repository content declared.
  return restrict_untrusted_transports(std::move(c));
}

GitExpected<void> init_cone_sparse_checkout(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                            const ProgressRelay& context) {
  return make_sparse(handles, dir, context.cancel);
}

// Patterns are returned even when sparse checkout is off, but the mode leaves its default only
// when the setting is true and at least one pattern exists. A missing pattern file reads as no
// patterns.
GitExpected<SparseSettings> read_sparse_settings(const GitRunnerHandles& handles, const std::filesystem::path& dir) {
  const std::string_view enabled_args[] = {"--bool", "--get", "core.sparseCheckout"};
  auto enabled = git_config_single_flight(handles, dir, enabled_args);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  SparseSettings settings;
  if (auto text = detail::read_file_bytes(resolve_git_dir(dir) / "info" / "sparse-checkout")) {
    for (auto line : lines(*text)) {
      const std::string_view t = trim(line);
      if (!t.empty() && !t.starts_with("#")) settings.patterns.emplace_back(t);
    }
  }
  if (trim(*enabled) != "true" || settings.patterns.empty()) return settings;
  const std::string_view cone_args[] = {"--bool", "--get", "core.sparseCheckoutCone"};
  auto cone = git_config_single_flight(handles, dir, cone_args);
  if (!cone) return std::unexpected(std::move(cone.error()));
  settings.mode = ascii_lower(trim(*cone)) == "true" ? SparseMode::Cone : SparseMode::Patterns;
  return settings;
}

// Splits the paths, in order, into runs whose summed cost stays within kArgsBudget. Two paths of
// 3997 bytes cost 4000 each and share a batch at exactly 8000; a third starts the next one. The
// spans point into the caller's storage, which must outlive them.
std::vector<std::span<const std::string>> batch_paths_for_args(std::span<const std::string> paths) {
  std::vector<std::span<const std::string>> batches;
  std::size_t start = 0, cost = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t c = paths[i].size() + 3;
    // The i > start test keeps batches from being empty: a single path over the budget still gets
    // a batch of its own.
    if (i > start && cost + c > kArgsBudget) {
      batches.push_back(paths.subspan(start, i - start));
      start = i;
      cost = 0;
    }
    cost += c;
  }
  if (start < paths.size()) batches.push_back(paths.subspan(start));
  return batches;
}

std::vector<std::string> present_lfs_paths(std::string_view listing, const std::unordered_set<std::string>& present) {
  std::vector<std::string> out;
  for (auto line : lines(listing))
    if (present.contains(std::string(line))) out.emplace_back(line);
  return out;
}

// The order of the tests matters. A submodule already at the target needs no move even when dirty,
// and local changes block a move before commits are compared. A HEAD still at the previously
// recorded commit may move anywhere, even backwards; any other HEAD may move only if the target
// contains it, as its commits would otherwise be left behind.
SubmoduleMoveKind decide_submodule_move_kind(std::string_view current, std::string_view previous,
                                          std::string_view target, bool dirty, bool reaches_target) {
  if (current == target) return SubmoduleMoveKind::AtTarget;
  if (dirty) return SubmoduleMoveKind::LocalChanges;
  if (current == previous) return SubmoduleMoveKind::Move;
  if (reaches_target) return SubmoduleMoveKind::Move;
  return SubmoduleMoveKind::LocalCommits;
}

bool is_safe_relative_path(std::string_view path) {
  // Backslashes are treated as separators on every platform, so "a\..\b" is judged as "a/../b".
  // The colon test refuses drive prefixes such as "C:x".
  const std::string slashed = replace_all(path, "\\", "/");
  if (slashed.find(':') != std::string::npos) return false;
  return is_plain_relative_path(std::filesystem::path(slashed));
}

// created_levels includes the folder itself: with 3, the folder and at most two parents above it
// are removed.
void remove_failed_add_leftovers(const std::filesystem::path& folder, std::uint32_t created_levels) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    warn("add submodule: could not remove what the failed add left",
         {{"error", ec.message()}, {"path", path_to_text(folder)}});
    return;
  }
  std::filesystem::path parent = folder.parent_path();
  for (std::uint32_t i = 1; i < created_levels && !parent.empty(); ++i) {
    // rmdir refuses a directory that is not empty, so a parent that has gained other content ends
    // the climb.
    if (::rmdir(parent.c_str()) != 0) return;
    parent = parent.parent_path();
  }
}

}  // namespace tw2::git
