/*
 * Works out from the marker files in a git directory which multi-step operation is unfinished, and
 * describes it with its branches or commit, step counts and conflicted paths. The markers are
 * tested in a fixed order and the first hit decides the result, so moving a test can change the
 * answer. The small readers turn a missing or unreadable marker into empty text or zero, so
 * detection gives a less detailed result instead of an error.
 */
#include "tw2/git/in_progress.hpp"

#include <sys/stat.h>

#include "file_util.hpp"
#include "tw2/git/error_class.hpp"
#include "tw2/git/provider_helpers.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git {
namespace {

namespace ops = in_progress_ops;

std::string strip_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// The views point into `text`, which must outlive them; a temporary will do only when the result
// is used up in the same expression, as in count_listed_steps.
std::vector<std::string_view> nonempty_trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto line : split(text, '\n')) {
    auto t = trim(line);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace

// stat accepts folders too, which the rebase and sequencer tests rely on. Any failure, a denied
// permission included, counts as absent.
bool marker_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A missing file and bytes that are not UTF-8 both give the empty string, so callers cannot tell
// them from an empty marker.
std::string read_marker_text(const std::filesystem::path& path) {
  auto bytes = detail::read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

std::uint32_t read_step_number(const std::filesystem::path& path) {
  return parse_u32(trim(read_marker_text(path))).value_or(0);
}

std::uint32_t count_listed_steps(const std::filesystem::path& path) {
  return static_cast<std::uint32_t>(nonempty_trimmed_lines(read_marker_text(path)).size());
}

std::string read_head_branch_name(const std::filesystem::path& git_dir) {
  const std::string text = read_marker_text(git_dir / "HEAD");
  const std::string_view head = trim(text);
  // 16 is the length of the prefix: "ref: refs/heads/feature/x" gives "feature/x". A detached HEAD
  // holds a commit id instead, which is shortened below.
  if (head.starts_with("ref: refs/heads/")) return std::string(head.substr(16));
  return first_chars(head, 8);
}

std::pair<std::uint32_t, std::uint32_t> read_sequencer_steps(const std::filesystem::path& git_dir) {
  const auto sequencer = git_dir / "sequencer";
  // Git makes no sequencer folder for a single pick or revert, which counts as step 1 of 1.
  if (!marker_exists(sequencer)) return {1, 1};
  const std::uint32_t done = count_listed_steps(sequencer / "done");
  const std::uint32_t todo = count_listed_steps(sequencer / "todo");
  if (done == 0 && todo == 0) return {1, 1};
  return {done + 1, done + todo + 1};
}

// MERGE_HEAD holds one commit id per line, so two or more mean an octopus merge. Names come from
// the first line of the message; when it yields none, ids cut to 8 characters stand in.
std::string merge_source_name(std::string_view merge_head, std::string_view merge_msg) {
  const auto heads = nonempty_trimmed_lines(merge_head);
  std::string_view headline = merge_msg.substr(0, merge_msg.find('\n'));
  if (!headline.empty() && headline.back() == '\r') headline.remove_suffix(1);
  headline = trim(headline);
  if (heads.size() >= 2) {
    static constexpr std::string_view kBranches = "Merge branches ";
    if (headline.starts_with(kBranches) && headline.size() > kBranches.size()) {
      std::string_view rest = headline.substr(kBranches.size());
      std::vector<std::string> names;
      // Each pass takes one quoted name and goes on after its closing quote: "'a', 'b' and 'c'"
      // ends up as "a, b, c".
      while (true) {
        const auto open = rest.find('\'');
        if (open == std::string_view::npos) break;
        const auto close = rest.find('\'', open + 1);
        if (close == std::string_view::npos) break;
        names.emplace_back(rest.substr(open + 1, close - open - 1));
        rest = rest.substr(close + 1);
      }
      if (!names.empty()) {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
        return out;
      }
    }
    std::string out;
    for (std::size_t i = 0; i < heads.size(); ++i) out += (i ? ", " : "") + first_chars(heads[i], 8);
    return out;
  }
  std::string_view name;
  bool named = false;
  for (std::string_view prefix : {std::string_view("Merge remote-tracking branch '"), std::string_view("Merge branch '")}) {
    if (headline.starts_with(prefix)) {
      name = headline.substr(prefix.size());
      named = true;
      break;
    }
  }
  if (named) {
    const auto close = name.find('\'');
    if (close != std::string_view::npos) {
      // Text after the closing quote is dropped: "Merge branch 'topic' into dev" gives "topic".
      name = name.substr(0, close);
      if (name.starts_with("refs/remotes/")) return std::string(name.substr(13));
      if (name.starts_with("refs/heads/")) return std::string(name.substr(11));
      return std::string(name);
    }
  }
  return heads.empty() ? std::string() : first_chars(heads.front(), 8);
}

InProgressOp detect_in_progress_operation(const std::filesystem::path& git_dir,
                                          std::span<const WorkingCopyEntry> entries) {
  std::vector<std::string> conflicts = collect_conflict_paths(entries);
  if (marker_exists(git_dir / "MERGE_HEAD")) {
    const std::string head = read_marker_text(git_dir / "MERGE_HEAD");
    const std::string msg = read_marker_text(git_dir / "MERGE_MSG");
    std::string target = read_head_branch_name(git_dir);
    return ops::Merge{merge_source_name(head, msg), std::move(target), std::move(conflicts)};
  }
  const auto rm = git_dir / "rebase-merge";
  const auto ra = git_dir / "rebase-apply";
  // Tested before CHERRY_PICK_HEAD, which a rebase stopped on a conflict can leave behind as well;
  // the other way round, that rebase would be reported as a cherry-pick.
  if (marker_exists(rm) || marker_exists(ra)) {
    ops::Rebase r;
    bool found = false;
    for (const auto& folder : {rm, ra}) {
      const std::string text = read_marker_text(folder / "head-name");
      const std::string_view name = trim(text);
      if (!name.empty()) {
        r.source_branch = strip_prefix(name, "refs/heads/");
        found = true;
        break;
      }
    }
    if (!found) r.source_branch = read_head_branch_name(git_dir);
    for (const auto& folder : {rm, ra}) {
      const std::string text = read_marker_text(folder / "onto_name");
      if (!trim(text).empty()) {
        r.target_branch = std::string(trim(text));
        break;
      }
    }
    if (r.target_branch.empty()) {
      for (const auto& folder : {rm, ra}) {
        const std::string text = read_marker_text(folder / "onto");
        if (!trim(text).empty()) {
          r.target_branch = first_chars(trim(text), 8);
          break;
        }
      }
    }
    // Both counters come from the same folder, so a step is never set against the other folder's
    // total. With neither pair complete, r keeps its initial values.
    if (marker_exists(rm / "msgnum") && marker_exists(rm / "end")) {
      r.current_step = read_step_number(rm / "msgnum");
      r.total_steps = read_step_number(rm / "end");
    } else if (marker_exists(ra / "next") && marker_exists(ra / "last")) {
      r.current_step = read_step_number(ra / "next");
      r.total_steps = read_step_number(ra / "last");
    }
    r.conflict_paths = std::move(conflicts);
    return r;
  }
  // The picked commit is read before the sequencer's counters, like every
  // other marker in a fixed order, since git may be moving on meanwhile.
  if (marker_exists(git_dir / "CHERRY_PICK_HEAD")) {
    std::string sha(trim(read_marker_text(git_dir / "CHERRY_PICK_HEAD")));
    auto [current, total] = read_sequencer_steps(git_dir);
    return ops::CherryPick{std::move(sha), {}, current, total, std::move(conflicts)};
  }
  if (marker_exists(git_dir / "REVERT_HEAD")) {
    std::string sha(trim(read_marker_text(git_dir / "REVERT_HEAD")));
    auto [current, total] = read_sequencer_steps(git_dir);
    return ops::Revert{std::move(sha), {}, current, total, std::move(conflicts)};
  }
  // Conflicted entries with none of the markers above: the operation that caused them can no
  // longer be told.
  if (!conflicts.empty()) return ops::Stale{std::move(conflicts)};
  return ops::None{};
}

}  // namespace tw2::git
