/*
 * Builds real git repositories on disk for tests of submodules nested two deep: super holds
 * libs/mid, which holds deps/leaf. make_nested_project creates the bare remotes and a working
 * clone; add_nested_moves then pushes newer commits and branches to those remotes through scratch
 * clones, leaving the working clone alone. shared_nested runs both once for all callers, and
 * clone_nested gives a test its own checkout to change. The remaining helpers record a checkout's
 * state as text, push a single change, and run a second git command in the middle of a status.
 */
#include "nested_fixture.hpp"

#include <atomic>
#include <memory>

#include "test_exit.hpp"

namespace tw2::git::test {
namespace {

// The repository must have a commit on main and no origin yet. The bare side is created with main
// as its HEAD, so later clones check that branch out.
fs::path bare_from(const fs::path& repo, const fs::path& bare) {
  git_ok(repo.parent_path(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  git_ok(repo, {"remote", "add", "origin", bare.string()});
  git_ok(repo, {"push", "-q", "-u", "origin", "main"});
  return bare;
}

}  // namespace

std::string git_text(const fs::path& dir, std::vector<std::string> args) {
  std::string out = git_ok(dir, std::move(args));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// Built from the inside out, because adding a submodule clones it from its remote: leaf.git must
// exist before mid, and mid.git before super.
NestedProject make_nested_project(const fs::path& root) {
  NestedProject p;
  p.root = root;
  const fs::path seeds = root / "seeds";
  fs::create_directories(seeds / "leaf");
  git_ok(seeds / "leaf", {"init", "-q", "-b", "main"});
  git_ok(seeds / "leaf", {"lfs", "install", "--local"});
  // Tracking writes the attributes file, so it has to come before big.bin is committed; otherwise
  // the content would go into git itself instead of LFS.
  git_ok(seeds / "leaf", {"lfs", "track", "*.bin"});
  write_file(seeds / "leaf" / "leaf.txt", "leaf 1\n");
  write_file(seeds / "leaf" / "big.bin", std::string(3000, 'L'));
  commit_all(seeds / "leaf", "leaf 1");
  p.leaf_bare = bare_from(seeds / "leaf", root / "leaf.git");

  make_repo(seeds / "mid");
  write_file(seeds / "mid" / "mid.txt", "mid 1\n");
  commit_all(seeds / "mid", "mid 1");
  p.mid_bare = bare_from(seeds / "mid", root / "mid.git");
  // A relative submodule address is resolved against origin, so bare_from must have set origin
  // first: next to root/mid.git, "../leaf.git" means root/leaf.git.
  git_ok(seeds / "mid", {"submodule", "add", "-q", "../leaf.git", "deps/leaf"});
  commit_all(seeds / "mid", "add leaf");
  git_ok(seeds / "mid", {"push", "-q", "origin", "main"});

  make_repo(seeds / "super");
  write_file(seeds / "super" / "art" / "a.txt", "art\n");
  commit_all(seeds / "super", "art");
  p.super_bare = bare_from(seeds / "super", root / "super.git");
  git_ok(seeds / "super", {"submodule", "add", "-q", "../mid.git", "libs/mid"});
  commit_all(seeds / "super", "add mid");
  git_ok(seeds / "super", {"push", "-q", "origin", "main"});

  p.work = root / "work";
  git_ok(root, {"clone", "-q", "--recurse-submodules", p.super_bare.string(), p.work.string()});
  // A recursive clone leaves submodules on a detached HEAD. At this point each remote's main is
  // still the recorded commit, so a plain checkout of main moves nothing.
  git_ok(p.work, {"submodule", "foreach", "-q", "--recursive", "git checkout -q main"});
  return p;
}

// Advances main of leaf.git and mid.git, while main of super.git stays at s1 and its changes go to
// the branches next, drop, readme and add2. The starting commits s1, m1 and l1 are read from the
// working clone.
NestedMoves add_nested_moves(const NestedProject& p) {
  NestedMoves m;
  const fs::path scratch = p.root / "moves";
  fs::create_directories(scratch);
  m.s1 = git_text(p.work, {"rev-parse", "HEAD"});
  m.m1 = git_text(p.mid(), {"rev-parse", "HEAD"});
  m.l1 = git_text(p.leaf(), {"rev-parse", "HEAD"});

  git_ok(scratch, {"clone", "-q", p.leaf_bare.string(), "leaf"});
  write_file(scratch / "leaf" / "leaf.txt", "leaf 2\n");
  write_file(scratch / "leaf" / "big.bin", std::string(3000, 'M'));
  m.l2 = commit_all(scratch / "leaf", "leaf 2");
  git_ok(scratch / "leaf", {"push", "-q", "origin", "main"});

  git_ok(scratch, {"clone", "-q", "--recurse-submodules", p.mid_bare.string(), "mid"});
  // This clone was made after l2 was pushed, so its leaf already has that commit. Checking it out
  // is what makes m2 record l2 instead of l1.
  git_ok(scratch / "mid" / "deps" / "leaf", {"checkout", "-q", m.l2});
  write_file(scratch / "mid" / "mid.txt", "mid 2\n");
  m.m2 = commit_all(scratch / "mid", "mid 2");
  git_ok(scratch / "mid", {"push", "-q", "origin", "main"});

  git_ok(scratch, {"clone", "-q", "--recurse-submodules", p.super_bare.string(), "super"});
  const fs::path super = scratch / "super";
  git_ok(super, {"checkout", "-q", "-b", "next"});
  git_ok(super / "libs" / "mid", {"fetch", "-q", "origin"});
  git_ok(super / "libs" / "mid", {"checkout", "-q", m.m2});
  // Moves deps/leaf to l2, the commit m2 records, so mid's checkout matches its own HEAD before
  // super commits the new pointer.
  git_ok(super / "libs" / "mid", {"submodule", "update", "-q"});
  m.s2 = commit_all(super, "mid 2");
  git_ok(super, {"push", "-q", "origin", "next"});
  // Starts from s2, so drop removes a submodule that next had already moved. Removing it also
  // takes its section out of .gitmodules.
  git_ok(super, {"checkout", "-q", "-b", "drop"});
  git_ok(super, {"rm", "-q", "-f", "libs/mid"});
  m.s3 = commit_all(super, "drop mid");
  git_ok(super, {"push", "-q", "origin", "drop"});
  // Restarts from s1, not from drop, so this branch changes nothing but the README. The update
  // brings back the libs/mid checkout that drop had removed.
  git_ok(super, {"checkout", "-q", "-B", "readme", m.s1});
  git_ok(super, {"submodule", "update", "-q"});
  write_file(super / "README.md", "incoming\n");
  commit_all(super, "readme");
  git_ok(super, {"push", "-q", "origin", "readme"});
  git_ok(super, {"checkout", "-q", "-B", "add2", m.s1});
  // Takes the current main of leaf.git, so vendor/leaf records l2 while the leaf inside libs/mid
  // stays at l1.
  git_ok(super, {"submodule", "add", "-q", "../leaf.git", "vendor/leaf"});
  commit_all(super, "add leaf");
  git_ok(super, {"push", "-q", "origin", "add2"});
  return m;
}

// After add_nested_moves, main in the submodule remotes is ahead of what super records. Resetting
// the branch to the commit checked out keeps the submodules at m1 and l1, where a plain checkout
// of main would move them.
fs::path clone_nested(const NestedProject& p, std::string_view name) {
  const fs::path dir = p.root / std::string(name);
  git_ok(p.root, {"clone", "-q", "--recurse-submodules", p.super_bare.string(), dir.string()});
  // On a branch "main" at the recorded commit, as a user working there has it.
  git_ok(dir, {"submodule", "foreach", "-q", "--recursive", "git checkout -q -B main"});
  return dir;
}

// Two equal texts mean the same file contents, refs, HEADs and commits, including commits only a
// reflog still holds. The index is not covered, so staging alone does not show.
std::string snapshot_work(const fs::path& dir) {
  std::string out;
  std::vector<fs::path> repos;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      repos.push_back(it->path().parent_path());
      // In a submodule .git is usually a file pointing elsewhere, so only a directory has to be
      // kept from being walked.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out += it->path().lexically_relative(dir).string() + "=" + read_file(it->path()) + "\n";
  }
  for (const auto& repo : repos) {
    out += "repo " + repo.lexically_relative(dir).string() + "\n";
    out += git_ok(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});
    out += git_ok(repo, {"rev-list", "--all", "--reflog"});
    out += git_ok(repo, {"rev-parse", "HEAD"});
  }
  return out;
}

// Built on the first call and then the same object for every caller, so a test that changed it
// would affect the others. Deletion is left to the exit hook, as a static pointer destroys nothing
// itself.
const SharedNested& shared_nested() {
  static const SharedNested* shared = [] {
    auto* s = new SharedNested;
    vossel::testing::at_test_exit([s] { delete s; });
    s->project = make_nested_project(s->tmp.path());
    s->moves = add_nested_moves(s->project);
    return s;
  }();
  return *shared;
}

std::string push_change(const fs::path& bare, const fs::path& scratch, std::string_view file,
                        std::string_view content) {
  // Gives each clone its own folder name, even when calls overlap.
  static std::atomic<int> counter{0};
  const fs::path clone = scratch / ("change-" + std::to_string(counter++));
  git_ok(scratch, {"clone", "-q", bare.string(), clone.string()});
  write_file(clone / file, content);
  const std::string head = commit_all(clone, "change " + std::string(file));
  git_ok(clone, {"push", "-q", "origin", "main"});
  return head;
}

// Works through two scripts. The outer one stands in for git and, for status only, points the real
// git at a folder holding the inner one. Git then runs the inner script for each submodule; in the
// nested folder it first does the person's add, notes the exit status, and hands over to the real
// git. Paths are placed in single quotes, so none may contain one.
PersonsAddDuringStatus::PersonsAddDuringStatus(const fs::path& dir, const fs::path& folder, const fs::path& nested) {
  fs::create_directories(dir / "exec");
  const std::string real = git_config()->git_path.string();
  // Asked of the real git up front, because both the person's git and the resumed status must get
  // back to the genuine helper programs.
  const std::string exec_path = git_text(dir, {"--exec-path"});
  results = dir / "results";
  const fs::path inner = dir / "exec" / "git";
  // The person's git starts from a terminal's environment, not from the
  // one git hands the git it starts in a submodule.
  const std::string persons_add = "env -i PATH=\"$PATH\" HOME=\"$HOME\" GIT_EXEC_PATH='" + exec_path + "' '" + real +
                                  "' -C '" + folder.string() + "' add mid.txt";
  // The shell's physical folder is compared with a path whose links are resolved, so a temporary
  // folder reached through a link still matches.
  write_file(inner, "#!/bin/sh\nif [ \"$(pwd -P)\" = '" + fs::weakly_canonical(nested).string() + "' ]; then\n  (" +
                        persons_add + ") >/dev/null 2>&1\n  echo $? >> '" + results.string() + "'\nfi\n" +
                        "GIT_EXEC_PATH='" + exec_path + "' exec '" + real + "' \"$@\"\n");
  fs::permissions(inner, fs::perms::owner_all);
  // git starts the git of a submodule's status from its exec path: only
  // the program's status runs get the one whose git marks the moment.
  const fs::path wrapper = dir / "git";
  // The spaces around the arguments let status match as a whole word even when it comes first or
  // last.
  write_file(wrapper, "#!/bin/sh\ncase \" $* \" in *\" status \"*) GIT_EXEC_PATH='" + (dir / "exec").string() +
                          "' exec '" + real + "' \"$@\";; esac\nexec '" + real + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  // A copy, so the wrapper is used only by callers given this config and not by the shared one.
  config = std::make_shared<GitRunnerConfig>(*git_config());
  config->git_path = wrapper;
}

// One line for each add that ran, "0" if it succeeded. Empty means the status never reached the
// nested folder.
std::string PersonsAddDuringStatus::exit_statuses() const {
  return fs::exists(results) ? read_file(results) : std::string();
}

}  // namespace tw2::git::test
