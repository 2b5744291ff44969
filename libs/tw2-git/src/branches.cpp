#include "tw2/git/branches.hpp"

#include <sys/stat.h>

#include "listing_text.hpp"
#include "tw2/git/head_and_paths.hpp"
#include "tw2/git/ref_files.hpp"

#include <cstdlib>
#include <future>
#include <set>

#include <re2/re2.h>

#include "file_util.hpp"
#include "run_frame.hpp"
#include "regex_classes.hpp"
#include "tw2/git/failure_helpers.hpp"
#include "tw2/git/git_dir.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

GitExpected<GitOutput> run_own(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                               std::vector<std::string> args,
                               const vcs::CancellationToken& cancel = vcs::CancellationToken()) {
  GitCommand c = new_git_command(handles, work_dir);
  c.args = std::move(args);
  c.lock_mode = GitLockMode::Unserialized;
  return run_git_command(std::move(c), cancel);
}

std::vector<std::string_view> nonempty_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split(text, '\n')) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::optional<std::string> trimmed_or_absent(std::string_view field) {
  field = trim(field);
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

// The shape git gives ref names: no empty or dot-led component, no "..",
// no control or special characters, no ".lock" ending.
bool well_formed_branch(std::string_view name) {
  if (name.empty() || name.starts_with('-') || name.starts_with('/') || name.ends_with('/') ||
      name.ends_with(".lock") || name.ends_with('.') || contains(name, "..") || contains(name, "//") ||
      contains(name, "/.") || name.starts_with('.') || contains(name, "@{"))
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  return true;
}

bool is_hex_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && is_hex_object_id(text);
}

}  // namespace

std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> parse_upstream_track(std::string_view track) {
  static const RE2 pattern("\\[(?:ahead (" TW2_RX_DIGIT "+))?(?:, )?(?:behind (" TW2_RX_DIGIT "+))?\\]");
  re2::StringPiece ahead, behind;
  if (!RE2::PartialMatch(re2::StringPiece(track.data(), track.size()), pattern, &ahead, &behind)) return {0u, 0u};
  // A group that took no part is empty; digits outside ASCII do not parse.
  auto count = [](re2::StringPiece g) -> std::optional<std::uint32_t> {
    if (g.data() == nullptr || g.empty()) return std::nullopt;
    return parse_u32(std::string_view(g.data(), g.size()));
  };
  return {count(ahead), count(behind)};
}

std::vector<BranchInfo> parse_branch_listing(std::string_view text) {
  std::vector<BranchInfo> out;
  for (std::string_view line : nonempty_lines(text)) {
    std::vector<std::string_view> f;
    while (f.size() < 9) {
      const auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    f.push_back(line);  // the last field keeps further tabs
    if (f.size() < 9 || f[8].ends_with("/HEAD")) continue;
    BranchInfo b;
    b.name = std::string(f[0]);
    b.is_current = f[4] == "*";
    b.is_remote = f[8].starts_with("refs/remotes/");
    if (!f[2].empty()) b.upstream = std::string(f[2]);
    if (!f[2].empty() && !f[3].empty()) std::tie(b.ahead, b.behind) = parse_upstream_track(f[3]);
    b.last_commit_date = parse_i64(f[5]);
    if (auto email = trimmed_or_absent(f[6])) {
      std::string_view e = *email;
      while (!e.empty() && (e.front() == '<' || e.front() == '>')) e.remove_prefix(1);
      while (!e.empty() && (e.back() == '<' || e.back() == '>')) e.remove_suffix(1);
      b.last_commit_email = std::string(e);
    }
    b.last_commit_name = trimmed_or_absent(f[7]);
    if (f.size() == 10) b.worktree_path = trimmed_or_absent(f[9]);
    out.push_back(std::move(b));
  }
  return out;
}

GitExpected<std::vector<BranchInfo>> list_git_branches(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir) {
  return list_git_branches(handles, work_dir, vcs::CancellationToken());
}

GitExpected<std::vector<BranchInfo>> list_git_branches(const GitRunnerHandles& handles,
                                                       const std::filesystem::path& work_dir,
                                                       const vcs::CancellationToken& cancel) {
  auto merged_run = std::async(std::launch::async, [&] {
    return run_own(handles, work_dir,
                   {"for-each-ref", "--format=%(refname:lstrip=2)", "--merged=HEAD", "refs/heads/", "refs/remotes/"},
                   cancel);
  });
  GitCommand listing_command = new_git_command(handles, work_dir);
  listing_command.args = {"for-each-ref", "--format=" + std::string(branch_listing_format), "--sort=-committerdate",
                          "refs/heads/", "refs/remotes/"};
  listing_command.lock_mode = GitLockMode::Unserialized;
  auto raw = run_git_command_bytes(std::move(listing_command), cancel);
  // The committer's e-mail and name (fields 6 and 7) are only shown, in the
  // commit's own encoding: a legacy one must not cost the whole list. The
  // worktree path (field 9) names a folder, in whatever bytes it has.
  auto listing = raw ? listing_with_lossy_fields(raw->stdout_bytes, 6, 8, 9)
                     : GitExpected<std::string>(std::unexpected(raw.error()));
  auto merged = merged_run.get();
  if (!listing) return std::unexpected(attach_git_error_class(std::move(listing.error())));
  // The merged flags are a best effort, but a listing whose cancellation
  // stopped one of its runs is cancelled, not a success without them.
  if (!merged && cancel.is_cancelled()) return std::unexpected(attach_git_error_class(std::move(merged.error())));
  std::vector<BranchInfo> branches = parse_branch_listing(*listing);
  std::set<std::string, std::less<>> merged_names;
  if (merged)
    for (std::string_view name : nonempty_lines(merged->stdout_text)) merged_names.emplace(name);
  for (BranchInfo& b : branches) b.is_merged_to_current = !b.is_current && merged_names.contains(b.name);
  return branches;
}

HeadRead read_head_branch_direct(const std::filesystem::path& work_dir) {
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"})
    if (std::getenv(var) != nullptr) return head_reads::Undecided{};
  struct stat dot_git {};
  if (::lstat((work_dir / ".git").c_str(), &dot_git) != 0) return head_reads::Undecided{};
  const std::filesystem::path git_dir = resolve_git_dir(work_dir);
  const std::filesystem::path common_dir = resolve_common_git_dir(git_dir);
  std::error_code ec;
  if (std::filesystem::exists(common_dir / "reftable", ec) || ec) return head_reads::Undecided{};
  // A symbolic-link HEAD (core.preferSymlinkRefs) reads through to the
  // branch's commit id, which would pass for a detached HEAD.
  struct stat head_link {};
  if (::lstat((git_dir / "HEAD").c_str(), &head_link) != 0 || S_ISLNK(head_link.st_mode))
    return head_reads::Undecided{};
  auto head = detail::read_file_bytes(git_dir / "HEAD");
  // A name that is not UTF-8 is no text for the callers (nor for the runner,
  // which refuses such output from git).
  if (!head || !is_valid_utf8(*head)) return head_reads::Undecided{};
  std::string_view text = trim(*head);
  if (is_hex_id(text)) return head_reads::Detached{};
  if (!text.starts_with("ref:")) return head_reads::Undecided{};
  text.remove_prefix(4);
  const std::string_view target = trim(text);
  if (!target.starts_with("refs/heads/") || target.size() == 11) return head_reads::Undecided{};
  const std::string_view name = target.substr(11);
  if (!well_formed_branch(name) || trim(name) != name) return head_reads::Undecided{};
  // Another kind of ref of the same short name (a tag "release" beside the
  // branch "release") makes the short name ambiguous: let git decide.
  if (declares_ref_storage(common_dir)) return head_reads::Undecided{};
  RefLookupContext refs;
  if (ref_exists_in_git_dir(refs, git_dir, name)) return head_reads::Undecided{};
  return head_reads::Branch{std::string(name)};
}

std::optional<HeadFromFiles> read_head_commit_direct(const std::filesystem::path& work_dir) {
  const HeadRead direct = read_head_branch_direct(work_dir);
  if (std::holds_alternative<head_reads::Undecided>(direct)) return std::nullopt;
  const std::filesystem::path git_dir = resolve_git_dir(work_dir);
  if (const auto* b = std::get_if<head_reads::Branch>(&direct)) {
    RefLookupContext refs;
    auto id = read_ref_id_in_git_dir(refs, git_dir, "refs/heads/" + b->name);
    if (!id) return std::nullopt;
    return HeadFromFiles{std::move(*id), b->name};
  }
  // Read again: HEAD may have changed since the reading above.
  auto head = detail::read_file_bytes(git_dir / "HEAD");
  if (!head || !is_hex_id(trim(*head))) return std::nullopt;
  return HeadFromFiles{std::string(trim(*head)), std::nullopt};
}

std::optional<std::string> read_current_branch(const GitRunnerHandles& handles,
                                               const std::filesystem::path& work_dir) {
  const HeadRead direct = read_head_branch_direct(work_dir);
  if (const auto* b = std::get_if<head_reads::Branch>(&direct)) return b->name;
  if (std::holds_alternative<head_reads::Detached>(direct)) return std::nullopt;
  auto out = run_own(handles, work_dir, {"symbolic-ref", "--quiet", "HEAD"});
  // Any failed run (detached, no repository, git not startable) means no
  // branch can be named; callers decide on the answer alone.
  if (!out) return std::nullopt;
  return branch_of_head_ref(out->stdout_text);
}

GitExpected<std::string> resolve_commit(const GitRunnerHandles& handles, const std::filesystem::path& work_dir,
                                        std::string_view revision) {
  // An empty text is no option: git's own failure (with its class) says what is wrong.
  if (!revision.empty())
    if (auto refused = refuse_option_text(revision, "revision"); !refused) return std::unexpected(refused.error());
  auto out = run_own(handles, work_dir, {"rev-parse", "--verify", "--end-of-options", std::string(revision) + "^{commit}"});
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  return std::string(trim(out->stdout_text));
}

std::optional<FirstParentMerge> parse_merge_parents_line(std::string_view line) {
  const auto words = split_whitespace(line);
  if (words.size() < 3) return std::nullopt;
  return FirstParentMerge{std::string(words[0]), std::string(words[1]), std::string(words[2])};
}

std::vector<FirstParentMerge> first_parent_merges(const GitRunnerHandles& handles,
                                                  const std::filesystem::path& work_dir, std::string_view revision) {
  if (!refuse_option_text(revision, "revision")) return {};
  auto out = run_own(handles, work_dir,
                     {"log", "--first-parent", "--merges", "--format=%H %P", "--end-of-options", std::string(revision),
                      "--"});
  if (!out) return {};
  std::vector<FirstParentMerge> merges;
  for (std::string_view line : split(out->stdout_text, '\n'))
    if (auto m = parse_merge_parents_line(line)) merges.push_back(std::move(*m));
  return merges;
}

}  // namespace tw2::git
