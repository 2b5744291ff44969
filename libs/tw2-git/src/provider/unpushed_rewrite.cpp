/*
 * Takes the given paths out of the commits that HEAD reaches and no remote-tracking ref holds, by
 * writing replacement commits and moving HEAD to them. The walk goes from parents to children and
 * builds each new tree in a temporary index: the old tree, minus the paths, plus what the new
 * first parent holds there. One map carries each commit's replacement along the walk, another its
 * tree. HEAD and the repository's own index stay untouched until the walk is done; then HEAD moves
 * first and the index follows for the given paths.
 */
#include "tw2/git/unpushed_rewrite.hpp"

#include <stdlib.h>

#include <optional>
#include <utility>

#include "run_frame.hpp"
#include "tw2/git/command.hpp"
#include "tw2/git/object_batch.hpp"
#include "tw2/git/submodule_forget.hpp"
#include "tw2/git/text.hpp"
#include "tw2/git/unpushed.hpp"

namespace tw2::git {
namespace {

namespace fs = std::filesystem;
namespace ve = vcs::vcs_errors;

// Ids of a tree without entries, one per object format. They stand in as the parent tree of a root
// commit, so that it is compared like any other.
constexpr std::string_view kEmptyTreeSha1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
constexpr std::string_view kEmptyTreeSha256 = "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";

vcs::VcsError internal(std::string text) { return vcs::VcsError(ve::Internal{std::move(text)}); }

// A folder made for one run (mkdtemp: unique, exclusive) and removed with it.
class RunFolder {
 public:
  static GitExpected<RunFolder> create(const fs::path& parent) {
    // mkdtemp writes the chosen name over the X characters, so the buffer has to be mutable and is
    // read back after the call.
    std::string pattern = (parent / "tw-remove-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(detail::io_error(std::error_code(errno, std::generic_category())));
    return RunFolder(fs::path(pattern));
  }
  // The source is left with an empty path, which the destructor skips; otherwise its end would
  // delete the folder under the new owner.
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunFolder(const RunFolder&) = delete;
  ~RunFolder() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit RunFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Each commit's raw text by id, viewing into the batch output.
std::map<std::string, std::string_view> index_commits_by_id(std::string_view out) {
  std::map<std::string, std::string_view> texts;
  for (auto& object : parse_cat_file_batch(out)) texts.emplace(std::move(object.id), object.content);
  return texts;
}

// The commit's text with a new tree and parents, its other header lines kept
// and its signature dropped.
std::string rewritten_commit_text(std::string_view text, std::string_view tree,
                                  const std::vector<std::string>& parents) {
  // The first blank line ends the header. The cut leaves the header its last newline and gives the
  // blank line to the rest: "a\n\nmsg" becomes "a\n" and "\nmsg", which join again without loss.
  const auto blank = text.find("\n\n");
  const std::string_view header = blank == std::string_view::npos ? text : text.substr(0, blank + 1);
  const std::string_view rest = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  std::string out = "tree " + std::string(tree) + "\n";
  for (const auto& p : parents) out += "parent " + p + "\n";
  bool in_signature = false;
  for (std::size_t at = 0; at < header.size();) {
    const auto eol = header.find('\n', at);
    // Each line keeps its newline, so adding its size moves to the next one; a last line without a
    // newline runs to the end of the header.
    const std::string_view line = header.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at + 1);
    at += line.size();
    // A signature's continuation lines go with it, short ones too: the
    // armour's blank line " " would otherwise continue the header before it.
    if (in_signature && line.starts_with(' ')) continue;
    in_signature = false;
    if (line.size() < 5) {
      out += line;
      continue;
    }
    // Other headers that span lines stay whole, since their continuation lines start with a space
    // and match none of these names.
    in_signature = line.starts_with("gpgsig ") || line.starts_with("gpgsig-sha256 ");
    if (in_signature || line.starts_with("tree ") || line.starts_with("parent ")) continue;
    out += line;
  }
  out += rest;
  return out;
}

// The non-tree records of `ls-tree -z` output. A path naming a folder lists
// the folder as a tree, and the index takes a tree record as a bogus entry
// that writes a mangled tree; only file entries are put back.
std::string file_entries(std::string_view listing) {
  std::string out;
  for (auto record : split(listing, '\0')) {
    // In "040000 tree <id>\tdocs" the text after the first space starts with "tree " and the
    // record is left out; "100644 blob" and a submodule's "160000 commit" pass.
    const auto space = record.find(' ');
    if (record.empty() || record.substr(space + 1).starts_with("tree ")) continue;
    out.append(record).push_back('\0');
  }
  return out;
}

}  // namespace

GitExpected<std::string> tree_of_commit(const GitRunnerHandles& handles, const fs::path& work_dir,
                                        std::string_view commit, std::map<std::string, std::string>& cache,
                                        const vcs::CancellationToken& cancel) {
  // The key is the text passed in, so pass full commit ids: a branch name would keep its first
  // answer after the branch has moved.
  if (auto it = cache.find(std::string(commit)); it != cache.end()) return it->second;
  GitCommand c = new_git_command(handles, work_dir);
  c.add_args({"rev-parse", "--verify", "--end-of-options"});
  c.arg(std::string(commit) + "^{tree}");
  auto out = run_git_command(std::move(c), cancel);
  if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
  std::string tree(trim(out->stdout_text));
  cache.emplace(std::string(commit), tree);
  return tree;
}

// An error before the ref update leaves HEAD and the repository's index as they were, with at most
// unreferenced objects added. An error from the index step after it reaches the caller with HEAD
// already moved.
GitExpected<RemovalOutcome> remove_paths_from_unpushed_commits(const GitRunnerHandles& handles,
                                                               const fs::path& work_dir,
                                                               const std::vector<std::string>& paths,
                                                               const vcs::CancellationToken& cancel) {
  RemovalOutcome outcome;
  if (paths.empty()) return outcome;
  // The index takes the paths as a NUL-separated list: "a\0b" would take out
  // a and b, while the arguments that put the index back refuse it.
  for (const auto& p : paths)
    if (p.find('\0') != std::string::npos)
      return std::unexpected(detail::io_error(std::make_error_code(std::errc::invalid_argument)));
  auto run = [&](const vcs::CancellationToken& token, std::vector<std::string> args,
                 std::optional<std::string> input, std::optional<fs::path> index) -> GitExpected<GitRawOutput> {
    // Paths are taken literally: "a*.txt" names that one file and is no pattern.
    GitCommand c = git_command_literal_pathspecs(new_git_command(handles, work_dir));
    c.args = std::move(args);
    // Index commands given this variable work on the temporary file; without it, read-tree would
    // overwrite what the user has staged.
    if (index) c.env("GIT_INDEX_FILE", index->string());
    // Bytes: the tree listings name the paths, which go back to the index as
    // they stand and need not be UTF-8.
    auto out = input ? run_git_command_with_stdin_bytes(std::move(c), token, std::move(*input))
                     : run_git_command_bytes(std::move(c), token);
    if (!out) return std::unexpected(attach_git_error_class(std::move(out.error())));
    return out;
  };
  auto git = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                 std::optional<fs::path> index = std::nullopt) {
    return run(cancel, std::move(args), std::move(input), std::move(index));
  };
  // Moving HEAD is the point of no return: a cancel that stopped git there or
  // before the index follows would leave the new history in place with the
  // paths still staged, reported as not done.
  const vcs::CancellationToken uncancelled;
  auto finish = [&](std::vector<std::string> args) {
    return run(uncancelled, std::move(args), std::nullopt, std::nullopt);
  };

  // Parents are listed before their children, so a parent's replacement is already known when its
  // child is reached.
  auto listed = git({"rev-list", "--reverse", "--topo-order", "--parents", "HEAD", "--not", "--remotes", "--"});
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::pair<std::string, std::vector<std::string>>> commits;
  for (auto line : split(listed->stdout_bytes, '\n'))
    if (auto parsed = parse_rev_list_parents_line(line)) commits.push_back(std::move(*parsed));
  if (commits.empty()) return outcome;

  auto git_dir = absolute_git_dir(handles, work_dir);
  if (!git_dir) return std::unexpected(std::move(git_dir.error()));
  // Inside the git directory the temporary index cannot show up as an untracked file, and the
  // folder goes away on every return path.
  auto folder = RunFolder::create(fs::path(*git_dir));
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path index = folder->path() / "tw-remove-files.index";

  std::string removals;
  for (const auto& p : paths) removals.append(p).push_back('\0');
  std::vector<std::string> wanted;
  for (const auto& [id, parents] : commits) wanted.push_back(id);
  auto raw = read_objects_batch(handles, work_dir, wanted, cancel);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The views point into raw, which must stay alive and unchanged until the loop ends.
  const auto texts = index_commits_by_id(*raw);

  // Old id to new id. No entry means a commit outside the walk, which keeps its id; an empty value
  // means a dropped commit with no parent left; otherwise it is the id that children must use as
  // their parent.
  std::map<std::string, std::optional<std::string>> rewrite;
  std::map<std::string, std::string> trees;
  auto tree_of = [&](const std::string& id) { return tree_of_commit(handles, work_dir, id, trees, cancel); };
  for (const auto& [id, old_parents] : commits) {
    auto old_tree = tree_of(id);
    if (!old_tree) return std::unexpected(std::move(old_tree.error()));
    const std::string_view empty_tree = old_tree->size() == 64 ? kEmptyTreeSha256 : kEmptyTreeSha1;
    std::vector<std::string> parents;
    // In A-B-C with B dropped, B maps to whatever A became, so C is attached there. A parent
    // dropped without a successor simply leaves the list.
    for (const auto& p : old_parents) {
      auto mapped = rewrite.find(p);
      if (mapped == rewrite.end()) parents.push_back(p);
      else if (mapped->second) parents.push_back(*mapped->second);
    }
    if (auto r = git({"read-tree", *old_tree}, std::nullopt, index); !r) return std::unexpected(std::move(r.error()));
    if (auto r = git({"update-index", "--force-remove", "-z", "--stdin"}, removals, index); !r)
      return std::unexpected(std::move(r.error()));
    std::optional<std::string> new_parent_tree;
    // What the new first parent holds at the paths is put back, so the commit neither changes nor
    // deletes it. If the parent has a file at v1 and the commit made it v2, the new tree holds v1;
    // without this step the commit would delete the file.
    if (!parents.empty()) {
      auto t = tree_of(parents[0]);
      if (!t) return std::unexpected(std::move(t.error()));
      new_parent_tree = *t;
      std::vector<std::string> ls{"ls-tree", "-z", "--full-tree", *t, "--"};
      ls.insert(ls.end(), paths.begin(), paths.end());
      auto kept = git(std::move(ls));
      if (!kept) return std::unexpected(std::move(kept.error()));
      const std::string entries = file_entries(kept->stdout_bytes);
      if (!entries.empty())
        if (auto r = git({"update-index", "-z", "--index-info"}, entries, index); !r)
          return std::unexpected(std::move(r.error()));
    }
    auto written = git({"write-tree"}, std::nullopt, index);
    if (!written) return std::unexpected(std::move(written.error()));
    const std::string new_tree(trim(written->stdout_bytes));

    if (old_parents.size() <= 1) {
      std::string old_parent_tree(empty_tree);
      if (!old_parents.empty()) {
        auto t = tree_of(old_parents[0]);
        if (!t) return std::unexpected(std::move(t.error()));
        old_parent_tree = *t;
      }
      // A commit is dropped only if the removal made it empty: one that adds nothing but a removed
      // file ends up with its parent's tree. Commits that were empty before stay, and so do
      // merges, which never enter this block.
      const bool was_empty = *old_tree == old_parent_tree;
      if (!was_empty && new_tree == new_parent_tree.value_or(std::string(empty_tree))) {
        rewrite[id] = parents.empty() ? std::nullopt : std::optional(parents[0]);
        ++outcome.dropped;
        continue;
      }
    }
    // Commits ahead of the first affected one keep their id and signature. After a replacement, a
    // changed parent id is enough to force a new commit here.
    if (new_tree == *old_tree && parents == old_parents) {
      rewrite[id] = id;
      continue;
    }
    const auto text = texts.find(id);
    if (text == texts.end()) return std::unexpected(internal("could not read commit " + id));
    auto hashed = git({"hash-object", "-t", "commit", "-w", "--stdin"},
                      rewritten_commit_text(text->second, new_tree, parents));
    if (!hashed) return std::unexpected(std::move(hashed.error()));
    rewrite[id] = std::string(trim(hashed->stdout_bytes));
    ++outcome.rewritten;
  }

  // Each listed commit is reachable from HEAD and parents come first, so the last one is HEAD
  // itself.
  const std::string& old_head = commits.back().first;
  const std::optional<std::string>& new_head = rewrite[old_head];
  std::vector<std::string> tail;
  // An empty optional is unequal to any id, so a history that was dropped entirely goes on to the
  // deletion below.
  if (new_head == old_head) return outcome;
  if (cancel.is_cancelled()) return std::unexpected(vcs::VcsError(ve::Cancelled{}));
  if (new_head) {
    // Passing the old id makes git refuse if HEAD has moved since the listing, so a commit made
    // meanwhile is not lost.
    auto moved = finish({"update-ref", "-m", "remove files from unpushed commits", "HEAD", *new_head, old_head});
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Given paths, reset changes only their index entries; files on disk and other staged changes
    // stay.
    tail = {"reset", "-q", *new_head, "--"};
  } else {
    // No commit is left, so the branch goes and HEAD has nothing to reset to. The paths are
    // removed from the index directly, and one that is not there is no error.
    auto deleted = finish({"update-ref", "-d", "HEAD", old_head});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    tail = {"rm", "--cached", "-q", "--ignore-unmatch", "--"};
  }
  tail.insert(tail.end(), paths.begin(), paths.end());
  if (auto r = finish(std::move(tail)); !r) return std::unexpected(std::move(r.error()));
  return outcome;
}

}  // namespace tw2::git
