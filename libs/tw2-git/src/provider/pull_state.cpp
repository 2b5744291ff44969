#include "tw2/git/pull_state.hpp"

#include <algorithm>
#include <future>
#include <unordered_set>

#include "tw2/git/branches.hpp"
#include "tw2/git/log_parser.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

GitCommand read_command(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                        std::vector<std::string> args, std::optional<std::chrono::nanoseconds> timeout) {
  GitCommand command = new_git_command(handles, dir);
  command.args = std::move(args);
  command.timeout = timeout;
  command.lock_mode = GitLockMode::Unserialized;
  return command;
}

GitExpected<GitOutput> run_read(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                std::vector<std::string> args,
                                std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  return run_git_command(read_command(handles, dir, std::move(args), timeout), vcs::CancellationToken());
}

// The listings name files as bytes: a name that is not UTF-8 must not fail
// the whole pull state.
GitExpected<GitRawOutput> run_listing(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                      std::vector<std::string> args, std::optional<std::chrono::nanoseconds> timeout) {
  return run_git_command_bytes(read_command(handles, dir, std::move(args), timeout), vcs::CancellationToken());
}

// Git C-quotes a listed name holding a quote, a backslash or a control
// character; the bytes are what status entries and the working tree name.
std::string listed_path(std::string_view line) {
  auto bytes = c_unquoted_bytes(line);
  return bytes ? std::move(*bytes) : std::string(line);
}

// The paths in both lists, each once, in no particular order. Views into
// the lists: nothing is copied but the answer.
std::vector<std::string> intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return {};
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  const std::unordered_set<std::string_view> in_large(large.begin(), large.end());
  std::unordered_set<std::string_view> taken;
  std::vector<std::string> out;
  for (const auto& path : small)
    if (in_large.contains(path) && taken.insert(path).second) out.push_back(path);
  return out;
}

// One listing of a range with a marker line per commit, so that the commit
// count comes from the same run as the file names.
struct RangeListing {
  std::vector<std::string> files;
  std::uint64_t commits = 0;
};

constexpr std::string_view kCommitMarker = "\x01";

// Every listing below passes --root: a user's log.showRoot=false would list
// no file of a root commit, as when the two sides share no history.

GitExpected<RangeListing> list_range(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     const std::string& range, std::optional<std::chrono::nanoseconds> timeout) {
  auto out =
      run_listing(handles, dir, {"log", "--root", "--name-only", "--format=%x01", "--end-of-options", range}, timeout);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  RangeListing listing;
  // Git quotes control characters in paths, so no file name is the marker.
  for (std::string_view line : lines(out->stdout_bytes)) {
    if (line == kCommitMarker) ++listing.commits;
    else if (!line.empty()) listing.files.push_back(listed_path(line));
  }
  return listing;
}

// Both directions from one walk of the symmetric range HEAD...T: "%m" marks
// each commit's side ('<' reachable from HEAD only: outgoing, '>' from T
// only: incoming), and each side keeps the order git gives its own range.
// One walk instead of two: the two ranges share all the history below them.
struct BothListings {
  RangeListing incoming;
  RangeListing outgoing;
};

GitExpected<BothListings> list_both(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                    const std::string& target, std::optional<std::chrono::nanoseconds> timeout) {
  auto out = run_listing(handles, dir,
                      {"log", "--root", "--left-right", "--name-only", "--format=%x01%m", "--end-of-options",
                       "HEAD..." + target},
                      timeout);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  BothListings both;
  RangeListing* side = nullptr;
  for (std::string_view line : lines(out->stdout_bytes)) {
    if (line.starts_with(kCommitMarker)) {
      const std::string_view mark = line.substr(kCommitMarker.size());
      side = mark == ">" ? &both.incoming : mark == "<" ? &both.outgoing : nullptr;
      if (side == nullptr) return std::unexpected(vcs::VcsError::internal("unexpected commit side: " + std::string(mark)));
      ++side->commits;
    } else if (!line.empty() && side != nullptr) {
      side->files.push_back(listed_path(line));
    }
  }
  return both;
}

}  // namespace

std::string_view pull_strategy_name(PullStrategy strategy) {
  switch (strategy) {
    case PullStrategy::Merge: return "Merge";
    case PullStrategy::Rebase: return "Rebase";
    case PullStrategy::RebaseIfPossible: return "RebaseIfPossible";
  }
  return "Merge";
}

GitExpected<std::vector<std::string>> list_files_in_range(const GitRunnerHandles& handles,
                                                          const std::filesystem::path& dir, std::string_view range,
                                                          std::optional<std::chrono::nanoseconds> timeout) {
  auto out = run_listing(handles, dir,
                         {"log", "--root", "--name-only", "--format=", "--end-of-options", std::string(range)},
                         timeout);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::vector<std::string> files;
  for (std::string_view line : lines(out->stdout_bytes))
    if (!line.empty()) files.push_back(listed_path(line));
  return files;
}

std::uint64_t parse_commit_count(std::string_view text) { return parse_u64(trim(text)).value_or(0); }

std::uint64_t count_commits_in_range(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                                     std::string_view range) {
  auto out = run_read(handles, dir, {"rev-list", "--count", "--end-of-options", std::string(range), "--"});
  return out ? parse_commit_count(out->stdout_text) : 0;
}

PullStateInfo pull_state(const GitRunnerHandles& handles, const std::filesystem::path& dir,
                         const std::optional<std::string>& target, const WorkingCopyStatus* status,
                         bool target_resolves) {
  const std::string t = target.value_or("@{upstream}");
  const std::string incoming = "HEAD.." + t;
  const std::string outgoing = t + "..HEAD";
  PullStateInfo state;

  GitExpected<RangeListing> incoming_listing = std::unexpected(vcs::VcsError::internal("not listed"));
  GitExpected<RangeListing> outgoing_listing = std::unexpected(vcs::VcsError::internal("not listed"));
  auto both = target_resolves ? list_both(handles, dir, t, kIncomingListingTimeout)
                              : GitExpected<BothListings>(std::unexpected(vcs::VcsError::internal("no target")));
  if (both) {
    incoming_listing = std::move(both->incoming);
    outgoing_listing = std::move(both->outgoing);
  } else if (both.error().is<vcs::vcs_errors::Timeout>()) {
    // The shared walk ran out of time, which the incoming side alone may
    // not: each range on its own, side by side, only the incoming one bounded.
    auto incoming_run = std::async(std::launch::async, [&] {
      return list_range(handles, dir, incoming, kIncomingListingTimeout);
    });
    outgoing_listing = list_range(handles, dir, outgoing, std::nullopt);
    incoming_listing = incoming_run.get();
  } else {
    // Any other failure is one of the revisions, which fails both ranges alike.
    incoming_listing = std::unexpected(both.error());
    outgoing_listing = std::unexpected(std::move(both.error()));
  }
  if (incoming_listing) {
    state.files_to_pull = std::move(incoming_listing->files);
    state.commits_to_pull = incoming_listing->commits;
  } else {
    state.timed_out = true;
    state.commits_to_pull = target_resolves ? count_commits_in_range(handles, dir, incoming) : 0;
  }
  if (outgoing_listing) state.files_to_push = outgoing_listing->files;

  // Against the upstream itself, the outgoing listing already proved that the
  // upstream exists and counted what it lacks.
  if (!target && outgoing_listing) {
    state.commits_to_push = outgoing_listing->commits;
  } else if ((target || target_resolves) && run_read(handles, dir, {"rev-parse", "--abbrev-ref", "@{upstream}"})) {
    state.commits_to_push = count_commits_in_range(handles, dir, "@{upstream}..HEAD");
  } else {
    // The remote list does not depend on the branch: it is read beside it.
    auto listed = std::async(std::launch::async, [&] { return run_read(handles, dir, {"remote"}); });
    // The HEAD file names the branch as git would, unless it leaves the name to git.
    std::string name;
    const HeadRead head = read_head_branch_direct(dir);
    if (const auto* on_branch = std::get_if<head_reads::Branch>(&head)) {
      name = on_branch->name;
    } else if (std::holds_alternative<head_reads::Undecided>(head)) {
      if (auto ref = run_read(handles, dir, {"symbolic-ref", "-q", "HEAD"}))
        name = branch_of_head_ref(ref->stdout_text).value_or(std::string());
    }
    auto remote_list = listed.get();
    if (!name.empty()) {
      std::vector<std::string> remotes;
      if (remote_list)
        for (std::string_view line : lines(remote_list->stdout_text))
          if (!trim(line).empty()) remotes.emplace_back(trim(line));
      if (!remotes.empty()) {
        std::future<bool> published;
        if (std::ranges::find(remotes, "origin") != remotes.end())
          published = std::async(std::launch::async, [&] {
            return run_read(handles, dir, {"rev-parse", "--verify", "-q", "--end-of-options", "refs/remotes/origin/" + name})
                .has_value();
          });
        if (auto count = run_read(handles, dir, {"rev-list", "--count", "HEAD", "--not", "--remotes", "--"}))
          state.commits_to_push = parse_commit_count(count->stdout_text);
        if (published.valid()) state.unpublished = !published.get();
      }
    }
  }

  state.conflicting_paths = intersect(state.files_to_pull, state.files_to_push);
  if (status) {
    std::unordered_set<std::string_view> pending;
    for (const auto& entry : status->entries) pending.insert(entry.path);
    for (const auto& path : state.files_to_pull)
      if (pending.contains(path)) {
        state.has_conflicting_pending_changes = true;
        break;
      }
  }
  state.recommended_strategy =
      state.commits_to_push > 0 && state.conflicting_paths.empty() ? PullStrategy::Rebase : PullStrategy::Merge;
  return state;
}

}  // namespace tw2::git
