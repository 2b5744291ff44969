#include "tw2/git/stash.hpp"

#include <future>
#include <map>

#include "tw2/git/branches.hpp"
#include "tw2/git/commit_files.hpp"
#include "tw2/git/history.hpp"
#include "tw2/git/output_parsers.hpp"
#include "tw2/git/service_queries.hpp"
#include "tw2/git/stage.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/log_parser.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unmerged.hpp"
#include "tw2/logging/event.hpp"

namespace tw2::git {
namespace {

GitExpected<GitOutput> run(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                           std::vector<std::string> args, std::initializer_list<std::int32_t> accepted = {}) {
  GitCommand c = git_command_accept_exit_code(new_git_command(handles, work_dir), accepted);
  c.args = std::move(args);
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return out;
}

// Standard output as git wrote it: file names in a listing need not be UTF-8.
GitExpected<std::string> run_bytes(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                   std::vector<std::string> args, bool literal_paths = false) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = std::move(args);
  if (literal_paths) c = git_command_literal_pathspecs(std::move(c));
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::move(out->stdout_bytes);
}

std::string stash_ref(std::uint64_t index) { return "stash@{" + std::to_string(index) + "}"; }

std::optional<std::string> current_branch(const GitRunnerHandles& handles, const std::filesystem::path& work_dir) {
  return read_current_branch(handles, work_dir);
}

std::optional<std::string> failure_line(const GitOutput& out) {
  for (auto line : split(out.stderr_text, '\n')) {
    line = trim(line);
    if (line.starts_with("error:") || line.starts_with("fatal:")) return std::string(line);
  }
  for (auto line : split(out.stdout_text, '\n')) {
    line = trim(line);
    if (line.ends_with(": needs merge")) return std::string(line);
  }
  return std::nullopt;
}

vcs::VcsError failed_with(std::string text, std::optional<GitErrorKind> kind) {
  std::shared_ptr<const vcs::ErrorClassification> classification;
  if (kind) classification = std::make_shared<const GitErrorKind>(std::move(*kind));
  return vcs::VcsError(vcs::vcs_errors::CommandFailed{1, std::move(text), std::move(classification)});
}

GitExpected<StashApplyOutcome> apply_or_pop(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                            std::string_view verb, std::uint32_t index) {
  // git reports the working copy after applying; quoted names keep that
  // report UTF-8 when a file name is not, so an applied stash is not taken
  // for a failure.
  auto out = run(handles, work_dir, {"-c", "core.quotepath=true", "stash", std::string(verb), stash_ref(index)}, {1});
  if (!out) return std::unexpected(out.error());
  if (out->exit_code == 0) return stash_outcomes::Applied{};
  std::vector<std::string> unmerged = list_unmerged_paths(handles, work_dir);
  const std::optional<std::string> line = failure_line(*out);
  if (!line && !unmerged.empty())
    return stash_outcomes::Conflicts{std::move(unmerged), current_branch(handles, work_dir)};
  GitErrorKind kind = classify_git_stderr(out->stderr_text);
  const bool vague = kind.is<git_error_kinds::Unknown>() || kind.is<git_error_kinds::IndexLocked>();
  if (vague && !unmerged.empty())
    return std::unexpected(failed_with(out->stderr_text, GitErrorKind(git_error_kinds::UnmergedPaths{std::move(unmerged)})));
  // git said it failed and left nothing to resolve: the stash was not applied.
  if (!line)
    logging::log(logging::Level::Warn, "app", "stash: git exited 1 with no failure and nothing unmerged",
                 {{"verb", std::string(verb)}, {"stderr", std::string(trim(out->stderr_text))}});
  // Unrecognised too: git's whole text, classified, so its user message is
  // git's own error line and nothing of the rest is lost.
  return std::unexpected(failed_with(out->stderr_text, std::move(kind)));
}

}  // namespace

std::vector<StashEntry> parse_stash_list(std::string_view output) {
  std::vector<StashEntry> entries;
  for (std::string_view line : split(output, '\n')) {
    if (line.empty()) continue;
    std::string_view f[5];
    std::size_t count = 0;
    while (count < 4) {
      const auto nul = line.find('\0');
      if (nul == std::string_view::npos) break;
      f[count++] = line.substr(0, nul);
      line.remove_prefix(nul + 1);
    }
    if (count < 4) continue;
    f[4] = line;
    if (!f[0].starts_with("stash@{")) continue;
    const std::string_view selector = f[0].substr(7);
    const auto close = selector.find('}');
    if (close == std::string_view::npos) continue;
    const auto index = parse_u32(selector.substr(0, close));
    if (!index) continue;
    StashEntry e;
    e.index = *index;
    const std::string_view subject = f[1];
    e.branch = stash_branch_from_subject(subject);
    e.message = std::string(subject);
    if (e.branch) {
      for (const std::string& prefix : {"WIP on " + *e.branch + ": ", "On " + *e.branch + ": "}) {
        if (subject.starts_with(prefix)) {
          e.message = std::string(subject.substr(prefix.size()));
          break;
        }
      }
    }
    e.timestamp = parse_i64(trim(f[3])).value_or(0);
    const auto parents = split_whitespace(f[4]);
    if (!parents.empty()) e.parent_sha = std::string(parents[0]);
    entries.push_back(std::move(e));
  }
  return entries;
}

GitExpected<std::vector<StashEntry>> list_stashes(const GitRunnerHandles& handles,
                                                  const std::filesystem::path& work_dir) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"stash", "list", "--format=%gd%x00%gs%x00%s%x00%at%x00%P"};
  // git keeps a stash message as the bytes it was given: one that is no
  // UTF-8 is shown replaced rather than failing the whole list.
  auto out = run_git_command_bytes(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return parse_stash_list(utf8_lossy(out->stdout_bytes));
}

std::string default_stash_message(const GitRunnerHandles& handles, const std::filesystem::path& work_dir) {
  const std::string branch = current_branch(handles, work_dir).value_or("HEAD");
  // A subject that is no UTF-8 (an imported history) still names the stash,
  // replaced where its bytes are none.
  auto subject = run_bytes(handles, work_dir, {"log", "-1", "--format=%s"});
  return "Stash on " + branch + "/" + (subject ? utf8_lossy(trim(*subject)) : std::string());
}

GitExpected<void> push_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             const std::vector<std::filesystem::path>& paths,
                             const std::optional<std::string>& message, bool include_untracked, bool keep_index) {
  std::vector<std::string> args = {"stash", "push", "-m", message ? *message : default_stash_message(handles, work_dir)};
  if (include_untracked) args.emplace_back("--include-untracked");
  if (keep_index) args.emplace_back("--keep-index");
  if (!paths.empty()) {
    args.emplace_back("--");
    for (const auto& p : paths) args.push_back(p.native());
  }
  // git's stash uses the ":/" pathspec for itself, which literal pathspecs
  // break; they are only needed when there are paths to protect. Bytes: git
  // reports the new stash under the branch's name, which need not be UTF-8,
  // and a stash that was made must not read as a failure.
  auto out = run_bytes(handles, work_dir, std::move(args), !paths.empty());
  if (!out) return std::unexpected(out.error());
  return {};
}

GitExpected<StashApplyOutcome> apply_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                           std::uint32_t index) {
  return apply_or_pop(handles, work_dir, "apply", index);
}

GitExpected<StashApplyOutcome> pop_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         std::uint32_t index) {
  return apply_or_pop(handles, work_dir, "pop", index);
}

GitExpected<void> drop_stash(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::uint64_t index) {
  auto out = run(handles, work_dir, {"stash", "drop", stash_ref(index)});
  if (!out) return std::unexpected(out.error());
  return {};
}

GitExpected<StashFiles> show_stash_files(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                         std::uint32_t index) {
  const std::string ref = stash_ref(index);
  auto untracked_part = std::async(std::launch::async, [&]() -> GitExpected<std::vector<std::string>> {
    std::vector<std::string> paths;
    if (!git_rev_exists(handles, work_dir, ref + "^3")) return paths;
    // NUL-separated, so names with quotes or line feeds arrive unquoted.
    auto tree = run_bytes(handles, work_dir, {"ls-tree", "-r", "-z", "--name-only", ref + "^3"});
    if (!tree) return std::unexpected(tree.error());
    for (auto name : split(*tree, '\0'))
      if (!name.empty()) paths.emplace_back(name);
    return paths;
  });
  // NUL-separated, so names with quotes, tabs or line feeds keep their paths.
  // A user's stash.showIncludeUntracked would put the untracked files among
  // the changes as well, listing each of them twice.
  auto shown = run_bytes(handles, work_dir,
                         {"-c", "stash.showIncludeUntracked=false", "stash", "show", "--raw", "--numstat", "-z",
                          "--no-abbrev", ref});
  auto untracked = untracked_part.get();
  if (!shown) return std::unexpected(shown.error());
  if (!untracked) return std::unexpected(untracked.error());
  StashFiles files;
  const std::string_view text = *shown;
  const std::size_t counts_start = raw_records_end_z(text);
  files.changes = parse_diff_tree_raw(text.substr(0, counts_start));
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
  for (const auto& n : parse_git_diff_numstat_z(text.substr(counts_start))) counts[n.path] = {n.additions, n.deletions};
  for (auto& c : files.changes) {
    if (auto it = counts.find(c.path); it != counts.end()) std::tie(c.additions, c.deletions) = it->second;
  }
  files.untracked = std::move(*untracked);
  return files;
}

GitExpected<void> checkout_stash_paths(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                       std::uint32_t index, const std::vector<std::filesystem::path>& paths) {
  // A long selection goes to git in a list file: on the command line it
  // could pass the system's limit, and git would never start. No path runs
  // nothing, for git would check out the stash commit itself and detach HEAD.
  return checkout_paths_from(handles, work_dir, stash_ref(index), paths);
}

GitExpected<std::optional<std::string>> stash_top_oid(const GitRunnerHandles& handles,
                                                      const std::filesystem::path& work_dir) {
  auto out = run(handles, work_dir, {"rev-parse", "-q", "--verify", "refs/stash"}, {1});
  if (!out) return std::unexpected(out.error());
  const std::string_view id = trim(out->stdout_text);
  if (out->exit_code == 1 || id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

GitExpected<std::optional<std::uint32_t>> find_stash_index(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir, std::string_view oid) {
  auto out = run(handles, work_dir, {"stash", "list", "--format=%H"});
  if (!out) return std::unexpected(out.error());
  std::uint32_t i = 0;
  for (std::string_view line : split(out->stdout_text, '\n')) {
    if (line.empty()) continue;
    if (trim(line) == oid) return std::optional<std::uint32_t>(i);
    ++i;
  }
  return std::optional<std::uint32_t>();
}

}  // namespace tw2::git
