/*
 * Works out what excluding requested paths would touch and clears leftover files from disk.
 * Queries on the service state list changed files, known files and requested paths that hold none;
 * a disk walk then lists files below those paths that the known set lacks. Removal unlinks the
 * given files first and prunes empty folders afterwards. Both collect_ignored_files and
 * remove_ignored_files send each path through contained_relative and parents_are_real_folders
 * before they list or delete, and the known set holds lower-cased paths, so lookups in it must
 * lower-case too.
 */
#include "tw2/vossel_service/view_filter_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "tw2/git/text.hpp"
#include "tw2/git_service/arena_tree.hpp"
#include "tw2/vossel/call_failure.hpp"
#include "tw2/vossel_service/view_filter_document.hpp"
#include "tw2/vossel_service/view_filter_rule.hpp"

namespace tw2::vossel_service {
namespace {

namespace fs = std::filesystem;

std::string_view without_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// A relative path that stays below its base on paper: no root, no "..".
std::optional<fs::path> contained_relative(std::string_view text) {
  const fs::path p(text);
  if (p.is_absolute() || p.has_root_name()) return std::nullopt;
  for (const fs::path& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

// True when every existing folder on the way from `root` to `path`'s parent
// is a real folder (not a link), so removing `path` touches only the tree.
bool parents_are_real_folders(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  // The std::next test stops before the last component, so the target itself is not examined.
  // Callers that need the target checked as well append a dummy component: for "Art/Old/x" both
  // "Art" and "Art/Old" are tested.
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    at /= *it;
    struct stat st {};
    // lstat reports on a link itself, whereas stat would follow it and make a linked folder look
    // real.
    if (::lstat(at.c_str(), &st) != 0) return true;  // gone: nothing below to remove
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Walks depth first and appends paths relative to root. The size of `out` is compared with the
// limit, so entries from earlier calls count too: with a limit of 5 and 3 entries already present,
// at most 2 more are added.
void collect_below(const fs::path& root, const fs::path& relative, const std::set<std::string>& known,
                   std::optional<std::size_t> limit, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(root / relative, ec);
  // A folder that cannot be opened adds nothing and raises no error, so the result is a best
  // effort.
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting by name makes the output order, and the part
  // a limit keeps, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    if (limit && out.size() >= *limit) return;
    const fs::path rel = relative / e.path().filename();
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is listed as an entry of its own
    // and the walk never leaves the tree through it.
    const fs::file_status status = e.symlink_status(type_ec);
    if (!type_ec && fs::is_directory(status)) {
      collect_below(root, rel, known, limit, out);
      continue;
    }
    const std::string text = rel.generic_string();
    if (!known.contains(git_service::unicode_lower(text))) out.push_back(text);
  }
}

// Wraps the classification of a failed command so that its message carries the note about the
// stopped exclusion. Category, retryability and the existing details still come from the inner
// classification, so code that branches on those behaves as before. A null inner is allowed and
// yields "unknown", not retryable and details with just the note.
class StoppedExclusion final : public vcs::ErrorClassification {
 public:
  StoppedExclusion(std::string message, std::shared_ptr<const vcs::ErrorClassification> inner)
      : message_(std::move(message)), inner_(std::move(inner)) {}
  std::string debug_text() const override {
    return "StoppedExclusion { inner: " + (inner_ ? inner_->debug_text() : std::string("None")) +
           ", message: " + git::debug_quote(message_) + " }";
  }
  std::string display_text() const override { return message_; }
  std::string_view category() const override { return inner_ ? inner_->category() : std::string_view("unknown"); }
  bool is_retryable() const override { return inner_ && inner_->is_retryable(); }
  std::string user_message() const override { return message_; }
  vcs::ErrorDetails details() const override {
    vcs::ErrorDetails d = inner_ ? inner_->details() : vcs::ErrorDetails{};
    // insert_or_assign makes this note win over a "note" entry that the inner details already
    // have.
    d.insert_or_assign("note", std::string(kStoppedExclusionNote));
    return d;
  }

 private:
  std::string message_;
  std::shared_ptr<const vcs::ErrorClassification> inner_;
};

}  // namespace

// Compares without regard to case and accepts the path itself or something below it. The '/' test
// keeps siblings apart: for the request "Art/", "art/a.png" has '/' at index 3 and matches, while
// "artwork/a.png" has 'w' there and does not. A request that is empty or only slashes matches
// nothing.
bool lies_in_requested_path(std::string_view file, std::string_view requested) {
  const std::string f = git_service::unicode_lower(file);
  const std::string r = git_service::unicode_lower(without_trailing_slashes(requested));
  if (r.empty()) return false;
  return f == r || (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/');
}

// Returns the changed files inside the requested paths, in the order of `changed`. A stopped path
// that is missing on disk is taken as removed by the stopped exclusion, so its change is not
// counted; one still on disk counts as usual.
std::vector<std::string> pending_changes_in_paths(const fs::path& root, std::span<const std::string> requested,
                                                  std::span<const std::string> changed,
                                                  std::span<const std::string> stopped) {
  std::set<std::string> removed_by_stop;
  for (const std::string& s : stopped) {
    struct stat st {};
    // The disk is asked with the original spelling, since a file system may be case-sensitive;
    // only the set key is lower-cased.
    if (::lstat((root / s).c_str(), &st) != 0) removed_by_stop.insert(git_service::unicode_lower(s));
  }
  std::vector<std::string> out;
  for (const std::string& c : changed) {
    const bool inside = std::any_of(requested.begin(), requested.end(),
                                    [&](const std::string& r) { return lies_in_requested_path(c, r); });
    if (inside && !removed_by_stop.contains(git_service::unicode_lower(c))) out.push_back(c);
  }
  return out;
}

// Matches whole path components and, unlike lies_in_requested_path, respects case. An empty path
// has no components to differ, so it selects every file in the tree.
std::vector<std::string> files_under_path(const ArenaTree& tree, std::string_view path) {
  const fs::path requested{std::string(path)};
  std::vector<std::string> out;
  for (const git_service::TreeNode& n : tree.nodes) {
    if (n.kind != git::TreeNodeKind::File) continue;
    const fs::path own(n.path);
    // For the request "Art/" the components are "Art" and "", so against "Art/a.png" the mismatch
    // stops at the empty one, which the second half of the test below accepts.
    auto [a, b] = std::mismatch(requested.begin(), requested.end(), own.begin(), own.end());
    // A trailing "/" of the request is an empty last component.
    if (a == requested.end() || (std::next(a) == requested.end() && a->empty())) out.push_back(n.path);
  }
  return out;
}

// No empty paths means no error. A single path is named by its last component, so "Art/Old/" is
// reported as "Old"; several are only counted.
std::optional<vcs::VcsError> nothing_to_exclude_error(std::span<const std::string> empty_paths) {
  if (empty_paths.empty()) return std::nullopt;
  if (empty_paths.size() == 1) {
    const std::string_view p = without_trailing_slashes(empty_paths.front());
    const auto slash = p.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return vcs::VcsError(vcs::vcs_errors::NothingToDo{
        std::string(name) + " holds no files of the repository, so there is nothing to exclude."});
  }
  return vcs::VcsError(vcs::vcs_errors::NothingToDo{
      std::to_string(empty_paths.size()) + " items hold no files of the repository, so there is nothing to exclude."});
}

// Appends the note to the most specific message available. A CommandFailed with a classification
// stays a CommandFailed and keeps its other fields, so callers that inspect it still recognise it;
// other failures become an internal error with the combined text.
vcs::VcsError with_stopped_exclusion_note(const vcs::VcsError& failure) {
  const auto* failed = failure.get_if<vcs::vcs_errors::CommandFailed>();
  std::string text(trim_unicode_space(failed && failed->classification ? failed->classification->user_message()
                                                                         : failure.user_message()));
  // Avoids doubled punctuation: "Disk full" becomes "Disk full. " before the note, while "Disk
  // full." gains just a space.
  const bool punctuated = !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
  text += punctuated ? " " : ". ";
  text += kStoppedExclusionNote;
  if (failed && failed->classification) {
    vcs::vcs_errors::CommandFailed rewritten = *failed;
    rewritten.classification = std::make_shared<const StoppedExclusion>(text, failed->classification);
    return vcs::VcsError(std::move(rewritten));
  }
  return vcs::VcsError::internal(std::move(text));
}

VosselSparseState vossel_sparse_state(const fs::path& root) {
  auto rules = read_view_filter_rules(root);
  // Rules that cannot be read are treated as an empty list; the read error is not passed on.
  const std::vector<ViewFilterRule> list = rules ? std::move(*rules) : std::vector<ViewFilterRule>{};
  if (!has_effective_rule(list)) return {"disabled", {}};
  VosselSparseState state{"noncone", {}};
  // Blank and comment lines yield no pattern, so the list can be shorter than the rule list.
  for (const ViewFilterRule& r : list)
    if (auto pattern = view_filter_rule_pattern(r)) state.patterns.push_back(std::move(*pattern));
  return state;
}

void collect_ignored_files(const fs::path& root, std::string_view requested, const std::set<std::string>& known,
                           std::optional<std::size_t> limit, std::vector<std::string>& out) {
  const auto relative = contained_relative(without_trailing_slashes(requested));
  // The added "x" makes the requested folder itself count as a parent, so it too must be a real
  // folder. An empty path is refused because it would mean the whole root.
  if (!relative || relative->empty() || !parents_are_real_folders(root, *relative / "x")) return;
  struct stat st {};
  if (::lstat((root / *relative).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // a link is not searched
  collect_below(root, *relative, known, limit, out);
}

// Stops at the first failure, and files unlinked before it stay removed. Folders are pruned only
// after the whole list has succeeded.
std::expected<void, vcs::VcsError> remove_ignored_files(const fs::path& root, std::span<const std::string> files,
                                                        std::span<const std::string> requested) {
  for (const std::string& file : files) {
    const auto relative = contained_relative(file);
    if (!relative || relative->empty() || !parents_are_real_folders(root, *relative))
      return std::unexpected(vcs::VcsError::internal("Could not remove the ignored file " + file +
                                                     ": the path leaves the project"));
    // A file that is already gone counts as removed, so repeating a partly completed call works.
    if (::unlink((root / *relative).c_str()) != 0 && errno != ENOENT) {
      const std::error_code ec(errno, std::system_category());
      return std::unexpected(vcs::VcsError::internal("Could not remove the ignored file " + file + ": " + ec.message()));
    }
  }
  for (const std::string& r : requested) {
    const auto relative = contained_relative(without_trailing_slashes(r));
    if (!relative || relative->empty() || !parents_are_real_folders(root, *relative / "x")) continue;
    remove_empty_directories(root / *relative);
  }
  return {};
}

// Works bottom up: subfolders go first, so a folder that held only empty folders is empty by the
// time its own rmdir runs. rmdir refuses a folder with content, and that result is ignored on
// purpose of keeping such folders. The given folder is removed too if it ends up empty.
void remove_empty_directories(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  std::vector<fs::path> below;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_directory(it->symlink_status(type_ec)) && !type_ec) below.push_back(it->path());
  }
  for (const fs::path& sub : below) remove_empty_directories(sub);
  ::rmdir(folder.c_str());
}

// Returns the requested paths, in their given order, below which no file remains that is neither
// sparse nor in the tree index. Files already excluded therefore do not count as content.
std::vector<std::string> paths_holding_no_files(const VosselState& state, std::span<const std::string> paths) {
  std::vector<std::string> empty;
  const TreeIndex excluded = state.tree_index();
  state.tree.with_value([&](const ArenaTree& tree) {
    // One pass over the nodes; each requested path is matched once.
    std::vector<bool> holds(paths.size(), false);
    for (const git_service::TreeNode& n : tree.nodes) {
      if (n.kind != git::TreeNodeKind::File || n.is_sparse || excluded->contains(n.path)) continue;
      for (std::size_t i = 0; i < paths.size(); ++i)
        if (!holds[i] && lies_in_requested_path(n.path, paths[i])) holds[i] = true;
    }
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (!holds[i]) empty.push_back(paths[i]);
  });
  return empty;
}

std::vector<std::string> changed_file_paths(const VosselState& state) {
  std::vector<std::string> out;
  state.changes.with_value([&](const ChangesState& changes) {
    for (const git_service::TreeNode& n : changes.tree.nodes)
      if (n.kind == git::TreeNodeKind::File) out.push_back(n.path);
  });
  return out;
}

// Builds the lower-cased set that collect_below looks paths up in. Sparse files and those in the
// tree index are left out, so a copy of one on disk is listed by the walk.
std::set<std::string> known_file_set(const VosselState& state) {
  std::set<std::string> known;
  const TreeIndex excluded = state.tree_index();
  state.tree.with_value([&](const ArenaTree& tree) {
    for (const git_service::TreeNode& n : tree.nodes)
      if (n.kind == git::TreeNodeKind::File && !n.is_sparse && !excluded->contains(n.path))
        known.insert(git_service::unicode_lower(n.path));
  });
  return known;
}

}  // namespace tw2::vossel_service
