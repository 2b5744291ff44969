/*
 * Reads commit history through `git log` and `git rev-list` and turns it into timeline entries
 * with tags and local-only or remote-only marks. The loaders first fetch a page of commits, then
 * the id sets that tell which side has them, and last join both through convert. Revisions from
 * callers pass refuse_option_text before they reach a command line. A log that fails is checked
 * with head_is_unborn, so a repository without commits gives an empty list instead of an error.
 */
#include "tw2/git/history.hpp"

#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

// Probes answer with their own token: a caller's cancellation must not turn
// into a wrong "no".
GitExpected<GitOutput> probe(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                             std::vector<std::string> args) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unserialized;
  return run_git_command(std::move(c), vcs::CancellationToken());
}

// Splits output into a set of ids; blank pieces, such as the one after the last newline, are
// dropped.
std::set<std::string> trimmed_lines(std::string_view text) {
  std::set<std::string> out;
  for (auto line : split(text, '\n')) {
    line = trim(line);
    if (!line.empty()) out.emplace(line);
  }
  return out;
}

// Whether a log walks one line of commits: the first parents from a single
// commit, no exclusions. Its topological order is then the walk's own, and
// without --topo-order git streams the page instead of reading the whole
// history before the first line.
bool walks_one_line(bool first_parent, std::string_view revision) {
  // A leading "^" excludes commits, so there is no single starting point.
  if (!first_parent || revision.empty() || revision.front() == '^') return false;
  if (revision.find("..") != std::string_view::npos) return false;
  // "^@", "^!" and "^-" stand for several commits or a range. Plain parents pass: "main^2" and
  // "main~3" name one commit, while "main^!" does not.
  for (std::size_t at = revision.find('^'); at != std::string_view::npos; at = revision.find('^', at + 1))
    if (at + 1 < revision.size() && (revision[at + 1] == '@' || revision[at + 1] == '!' || revision[at + 1] == '-'))
      return false;
  return true;
}

// `needle` must already be lower case. Only ASCII letters are folded, so other letters match in
// their exact form only.
bool matches_search(const CommitInfo& c, const std::string& needle) {
  return contains(ascii_lower(c.message), needle) || contains(ascii_lower(c.author), needle) ||
         contains(ascii_lower(c.id), needle);
}

// Shared loop behind the to_timeline_commits functions, which differ only in the `mark` callback
// that sets the flags.
template <class Mark>
std::vector<TimelineCommit> convert(std::vector<CommitInfo> commits, const TagMap& tags, Mark mark) {
  std::vector<TimelineCommit> out;
  out.reserve(commits.size());
  for (CommitInfo& c : commits) {
    TimelineCommit t;
    if (auto it = tags.find(c.id); it != tags.end()) t.tags = it->second;
    // Tags and marks need c.id, so both come before the commit is moved away.
    mark(c.id, t);
    t.commit = std::move(c);
    out.push_back(std::move(t));
  }
  return out;
}

constexpr std::uint32_t kSearchPage = 1000;

}  // namespace

std::vector<CommitInfo> parse_log_output(std::string_view output) {
  // git prints a commit whose declared encoding it cannot convert as raw
  // bytes; one such commit must not cost the whole history.
  if (!is_valid_utf8(output)) return parse_log_output(utf8_lossy(output));
  std::vector<CommitInfo> commits;
  for (std::string_view record : split_git_log_records(output)) {
    if (record.empty()) continue;
    // A record that does not parse is left out, and the others are kept.
    if (auto parsed = parse_git_log_record(record)) commits.push_back(std::move(parsed->first));
  }
  return commits;
}

// Tells a branch without commits from a broken HEAD in two steps. If HEAD resolves, it is not
// unborn. If it does not, but is still a symbolic ref, the branch exists in name only and the
// answer is yes. Only CommandFailed counts as git's "no"; other errors are passed on, since they
// answer nothing.
GitExpected<bool> head_is_unborn(const GitRunnerHandles& handles, const std::filesystem::path& work_dir) {
  auto verified = probe(handles, work_dir, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (verified) return false;
  if (!verified.error().is<vcs::vcs_errors::CommandFailed>()) return std::unexpected(verified.error());
  auto symbolic = probe(handles, work_dir, {"symbolic-ref", "--quiet", "HEAD"});
  if (symbolic) return true;
  if (!symbolic.error().is<vcs::vcs_errors::CommandFailed>()) return std::unexpected(symbolic.error());
  return false;
}

GitExpected<std::vector<CommitInfo>> git_log_commits(const GitRunnerHandles& handles,
                                                     const std::filesystem::path& work_dir, const LogQuery& query,
                                                     const vcs::CancellationToken& cancel) {
  if (auto refused = refuse_option_text(query.revision, "revision"); !refused)
    return std::unexpected(refused.error());
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"log", "--format=" + std::string(commit_log_format)};
  // For a single line of commits the flag is left out, so a small page need not wait for the whole
  // history to be read.
  if (!walks_one_line(query.first_parent, query.revision)) c.args.emplace_back("--topo-order");
  if (query.first_parent) c.args.emplace_back("--first-parent");
  if (query.max_count) c.args.push_back("--max-count=" + std::to_string(*query.max_count));
  if (query.skip) c.args.push_back("--skip=" + std::to_string(*query.skip));
  // Options go before the revision: after --end-of-options git reads none.
  c.args.emplace_back("--end-of-options");
  c.args.push_back(query.revision);
  // The closing "--" keeps git from taking the revision for a file name.
  c.args.emplace_back("--");
  c.lock_mode = GitLockMode::Unserialized;
  // Read as bytes because commit text need not be UTF-8; parse_log_output deals with that.
  auto out = run_git_command_bytes(std::move(c), cancel);
  if (out) return parse_log_output(out->stdout_bytes);
  if (out.error().is<vcs::vcs_errors::CommandFailed>()) {
    // git log fails when HEAD has no commit yet; that is an empty history, not an error.
    if (auto unborn = head_is_unborn(handles, work_dir); unborn && *unborn) return std::vector<CommitInfo>{};
  }
  return std::unexpected(attach_git_error_class(std::move(out.error())));
}

GitExpected<std::set<std::string>> rev_list_set(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                                std::string_view range, const vcs::CancellationToken& cancel) {
  if (auto refused = refuse_option_text(range, "revision range"); !refused) return std::unexpected(refused.error());
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"rev-list", "--end-of-options", std::string(range), "--"};
  c.lock_mode = GitLockMode::Unserialized;
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return trimmed_lines(out->stdout_text);
}

// In git's range form the first side is excluded: "origin/main..main" lists what main has and
// origin/main lacks.
std::string format_rev_range(std::string_view a, std::string_view b) {
  return std::string(a) + ".." + std::string(b);
}

// Moves the current branch to `target`. "--hard" also overwrites the index and tracked files,
// while "--soft" leaves both alone. It runs with its own token, so a caller has no way to cancel
// it midway.
GitExpected<void> git_reset_to(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                               std::string_view target, bool hard) {
  if (auto refused = refuse_option_text(target, "revision"); !refused) return refused;
  GitCommand c = new_git_command(handles, work_dir);
  // git 2.39's reset rejects --end-of-options; the refusal above keeps the
  // target from being an option, and "--" keeps it from being read as a path.
  c.args = {"reset", hard ? "--hard" : "--soft", std::string(target), "--"};
  auto out = run_git_command(std::move(c), vcs::CancellationToken());
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return {};
}

// Refused text and any failure of the probe read as "no".
bool git_rev_exists(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                    std::string_view revision) {
  if (!refuse_option_text(revision, "revision")) return false;
  return probe(handles, work_dir, {"rev-parse", "--verify", "--end-of-options", std::string(revision)}).has_value();
}

// Several tags may sit on one commit; they keep the order of the input list.
TagMap tag_map_of(const std::vector<CommitTag>& tags) {
  TagMap map;
  for (const CommitTag& t : tags) map[t.oid].push_back(t);
  return map;
}

// Sets one flag per entry, according to the view.
std::vector<TimelineCommit> to_timeline_commits(std::vector<CommitInfo> commits, const TagMap& tags, TimelineView view,
                                                const std::optional<std::set<std::string>>& local_only,
                                                const std::set<std::string>& remote_only) {
  return convert(std::move(commits), tags, [&](const std::string& id, TimelineCommit& t) {
    if (view == TimelineView::Local) {
      // No set and an empty set mean opposite things: without a set every commit is marked
      // local-only, with an empty one none is.
      t.is_local_only = !local_only || local_only->contains(id);
    } else {
      t.is_remote_only = remote_only.contains(id);
    }
  });
}

std::vector<TimelineCommit> to_timeline_commits_tags_only(std::vector<CommitInfo> commits, const TagMap& tags) {
  return convert(std::move(commits), tags, [](const std::string&, TimelineCommit&) {});
}

// Sets both flags, for a log that mixes commits of both sides.
std::vector<TimelineCommit> to_timeline_commits_marked(std::vector<CommitInfo> commits, const TagMap& tags,
                                                       const std::set<std::string>& local_only,
                                                       const std::set<std::string>& remote_only) {
  return convert(std::move(commits), tags, [&](const std::string& id, TimelineCommit& t) {
    t.is_local_only = local_only.contains(id);
    t.is_remote_only = remote_only.contains(id);
  });
}

std::vector<TimelineCommit> to_timeline_commits_remote_marked(std::vector<CommitInfo> commits, const TagMap& tags,
                                                              const std::set<std::string>& remote_only) {
  return convert(std::move(commits), tags,
                 [&](const std::string& id, TimelineCommit& t) { t.is_remote_only = remote_only.contains(id); });
}

// Loads one page of a branch's first-parent history. The local view lists what the branch has
// beyond its upstream, or the whole branch when there is no upstream. The remote view lists the
// upstream, or the branch itself when that already is a remote one.
GitExpected<std::vector<TimelineCommit>> load_branch_timeline(const GitRunnerHandles& handles,
                                                              const std::filesystem::path& work_dir,
                                                              const TimelineRefs& refs, TimelineView view,
                                                              std::uint32_t skip, std::uint32_t limit,
                                                              const std::optional<std::string>& search,
                                                              const TagMap& tags,
                                                              const vcs::CancellationToken& cancel) {
  std::optional<std::string> revision;
  if (view == TimelineView::Local) {
    if (!refs.local_is_remote_branch)
      revision = refs.upstream_exists ? format_rev_range(refs.upstream_ref, refs.local_ref) : refs.local_ref;
  } else if (refs.local_is_remote_branch) {
    revision = refs.local_ref;
  } else if (refs.upstream_exists) {
    revision = refs.upstream_ref;
  }
  // Nothing to list: the local view of a remote branch, or the remote view of a branch without
  // upstream.
  if (!revision) return std::vector<TimelineCommit>{};

  std::vector<CommitInfo> commits;
  if (!search || search->empty()) {
    // Without a search git does the paging itself through skip and limit.
    auto page = git_log_commits(handles, work_dir, LogQuery{*revision, limit, skip, true}, cancel);
    if (!page) return std::unexpected(page.error());
    commits = std::move(*page);
  } else {
    // Matches are counted after filtering, so the log is read in pages until
    // enough of them are found or the history ends.
    const std::string needle = ascii_lower(*search);
    std::uint64_t matched = 0;
    for (std::uint32_t offset = 0; commits.size() < limit;) {
      auto page = git_log_commits(handles, work_dir, LogQuery{*revision, kSearchPage, offset, true}, cancel);
      if (!page) return std::unexpected(page.error());
      for (CommitInfo& c : *page) {
        if (!matches_search(c, needle)) continue;
        // `matched` must go up for each match, so its increment stands first in the condition.
        // With skip 2 and limit 3, matches 0 and 1 are passed over and 2, 3 and 4 are kept.
        if (matched++ >= skip && commits.size() < limit) commits.push_back(std::move(c));
      }
      if (page->size() < kSearchPage) break;
      offset += kSearchPage;
    }
  }

  std::optional<std::set<std::string>> local_only;
  std::set<std::string> remote_only;
  if (view == TimelineView::Remote) {
    // A remote branch shown by itself has no local side to compare with, so nothing is marked. A
    // failed rev-list likewise leaves the set empty and costs only the marks, not the page.
    if (!refs.local_is_remote_branch)
      remote_only = rev_list_set(handles, work_dir, format_rev_range(refs.local_ref, refs.upstream_ref)).value_or(
          std::set<std::string>{});
  } else if (refs.check_local_only) {
    // Options follow the ref in this command, so --end-of-options cannot stand before it; this
    // check alone keeps the ref from being read as an option.
    if (refuse_option_text(refs.local_ref, "revision")) {
      // Lists commits that no remote-tracking branch reaches, whichever remote holds them.
      auto out = probe(handles, work_dir, {"rev-list", refs.local_ref, "--not", "--remotes", "--"});
      // On failure the set is empty rather than absent, since an absent one would mark every
      // commit local-only.
      local_only = out ? trimmed_lines(out->stdout_text) : std::set<std::string>{};
    } else {
      local_only = std::set<std::string>{};
    }
  }
  return to_timeline_commits(std::move(commits), tags, view, local_only, remote_only);
}

// Logs the given revision, or else HEAD together with its upstream, so commits not yet pulled
// appear too. Without either, no revision is passed and git starts at HEAD.
GitExpected<std::vector<CommitInfo>> log_with_upstream(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const HistoryLogQuery& query,
                                                       const vcs::CancellationToken& cancel) {
  if (query.rev)
    if (auto refused = refuse_option_text(*query.rev, "revision"); !refused) return std::unexpected(refused.error());
  // The probe runs only when no revision is given, and its failure simply means there is no
  // upstream to add.
  const bool upstream = !query.rev && probe(handles, work_dir, {"rev-parse", "--verify", "@{upstream}"}).has_value();
  GitCommand c = new_git_command(handles, work_dir);
  c.args = {"log", "--format=" + std::string(commit_log_format)};
  // Two starting points, a path or a date limit rule out the plain walk, so each of them brings
  // --topo-order back.
  const bool one_line = !upstream && !query.path && !query.after && query.rev && walks_one_line(query.first_parent, *query.rev);
  if (!one_line) c.args.emplace_back("--topo-order");
  if (query.first_parent) c.args.emplace_back("--first-parent");
  if (query.max_count) c.args.push_back("--max-count=" + std::to_string(*query.max_count));
  if (query.skip) c.args.push_back("--skip=" + std::to_string(*query.skip));
  if (query.after) c.args.push_back("--after=" + std::to_string(*query.after));
  // Options first: after --end-of-options git reads revisions only.
  c.args.emplace_back("--end-of-options");
  if (upstream) {
    c.args.emplace_back("HEAD");
    c.args.emplace_back("@{upstream}");
  } else if (query.rev) {
    c.args.push_back(*query.rev);
  }
  c.args.emplace_back("--");
  if (query.path) c.args.push_back(*query.path);
  c.lock_mode = GitLockMode::Unserialized;
  // With literal pathspecs a file name holding "*" or a leading ":" matches only itself.
  auto out = run_git_command_bytes(git_command_literal_pathspecs(std::move(c)), cancel);
  if (out) return parse_log_output(out->stdout_bytes);
  if (out.error().is<vcs::vcs_errors::CommandFailed>()) {
    if (auto unborn = head_is_unborn(handles, work_dir); unborn && *unborn) return std::vector<CommitInfo>{};
  }
  return std::unexpected(attach_git_error_class(std::move(out.error())));
}

// Serves one page of the combined history, marked by side and tagged.
GitExpected<std::vector<TimelineCommit>> load_history_page(const GitRunnerHandles& handles,
                                                           const std::filesystem::path& work_dir,
                                                           std::uint32_t offset, std::uint32_t limit,
                                                           const std::vector<TimelineCommit>* stored) {
  if (offset == 0 && stored != nullptr) {
    // The smaller of both counts keeps the copy inside the list: limit 50 with 2 stored entries
    // returns 2. Later pages always come from git.
    const auto end = stored->begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(limit, stored->size()));
    return std::vector<TimelineCommit>(stored->begin(), end);
  }
  // Without an upstream both rev-list calls fail; the sets are then empty and the page appears
  // unmarked.
  const std::set<std::string> ahead = rev_list_set(handles, work_dir, "@{upstream}..HEAD").value_or(std::set<std::string>{});
  const std::set<std::string> behind = rev_list_set(handles, work_dir, "HEAD..@{upstream}").value_or(std::set<std::string>{});
  auto commits = log_with_upstream(handles, work_dir, HistoryLogQuery{std::nullopt, false, limit, offset, {}, {}},
                                   vcs::CancellationToken());
  if (!commits) return std::unexpected(commits.error());
  auto tags = list_tags_single_flight(handles, work_dir, vcs::CancellationToken());
  // Tags are an extra: if listing them fails, the commits are shown without any.
  const TagMap map = tags ? tag_map_of(*tags) : TagMap{};
  return to_timeline_commits_marked(std::move(*commits), map, ahead, behind);
}

}  // namespace tw2::git
