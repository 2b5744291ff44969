/*
 * Builds a bare origin and two clones of it in one temporary folder, then lets a test move the
 * remote forward. A commit made in one clone is pushed to main and fetched by the other, whose own
 * branch and working tree stay where they were.
 */
#include "remote_fixture.hpp"

namespace tw2::git::test {

TwoClones::TwoClones() {
  const fs::path seed = make_repo(tmp / "seed");
  origin = make_bare_clone(seed, tmp / "origin.git");
  git_ok(tmp.path(), {"clone", "-q", origin.string(), (tmp / "mine").string()});
  git_ok(tmp.path(), {"clone", "-q", origin.string(), (tmp / "theirs").string()});
  mine = tmp / "mine";
  theirs = tmp / "theirs";
}

std::string TwoClones::commit(const fs::path& repo,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> files,
                              std::string_view message) {
  for (const auto& [path, content] : files) {
    fs::create_directories((repo / path).parent_path());
    write_file(repo / path, content);
  }
  return commit_all(repo, message);
}

std::string TwoClones::incoming(std::initializer_list<std::pair<std::string_view, std::string_view>> files,
                                std::string_view message) {
  const std::string id = commit(theirs, files, message);
  // The push comes before the fetch, or `mine` would receive nothing new.
  git_ok(theirs, {"push", "-q", "origin", "HEAD:main"});
  git_ok(mine, {"fetch", "-q", "origin"});
  return id;
}

}  // namespace tw2::git::test
