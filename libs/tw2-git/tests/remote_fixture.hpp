#pragma once
// A shared remote on disk with two clones: `mine` (the repository under test)
// and `theirs` (somebody else pushing to the same remote).

#include <string>
#include <string_view>

#include "test_support.hpp"

namespace tw2::git::test {

struct TwoClones {
  TempDir tmp;
  fs::path origin;
  fs::path mine;
  fs::path theirs;

  // origin.git holds one commit with README.md; both clones track main.
  TwoClones();
  // Writes `files` (path, content) in `repo`, commits with `message`; returns the id.
  std::string commit(const fs::path& repo, std::initializer_list<std::pair<std::string_view, std::string_view>> files,
                     std::string_view message);
  // Commits in `theirs`, pushes, and fetches into `mine`.
  std::string incoming(std::initializer_list<std::pair<std::string_view, std::string_view>> files,
                       std::string_view message);
};

}  // namespace tw2::git::test
