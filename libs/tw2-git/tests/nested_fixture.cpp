#include "nested_fixture.hpp"

#include <atomic>

namespace tw2::git::test {
namespace {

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

NestedProject make_nested_project(const fs::path& root) {
  NestedProject p;
  p.root = root;
  const fs::path seeds = root / "seeds";
  fs::create_directories(seeds / "leaf");
  git_ok(seeds / "leaf", {"init", "-q", "-b", "main"});
  git_ok(seeds / "leaf", {"lfs", "install", "--local"});
  git_ok(seeds / "leaf", {"lfs", "track", "*.bin"});
  write_file(seeds / "leaf" / "leaf.txt", "leaf 1\n");
  write_file(seeds / "leaf" / "big.bin", std::string(3000, 'L'));
  commit_all(seeds / "leaf", "leaf 1");
  p.leaf_bare = bare_from(seeds / "leaf", root / "leaf.git");

  make_repo(seeds / "mid");
  write_file(seeds / "mid" / "mid.txt", "mid 1\n");
  commit_all(seeds / "mid", "mid 1");
  p.mid_bare = bare_from(seeds / "mid", root / "mid.git");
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
  git_ok(p.work, {"submodule", "foreach", "-q", "--recursive", "git checkout -q main"});
  return p;
}

std::string push_change(const fs::path& bare, const fs::path& scratch, std::string_view file,
                        std::string_view content) {
  static std::atomic<int> counter{0};
  const fs::path clone = scratch / ("change-" + std::to_string(counter++));
  git_ok(scratch, {"clone", "-q", bare.string(), clone.string()});
  write_file(clone / file, content);
  const std::string head = commit_all(clone, "change " + std::string(file));
  git_ok(clone, {"push", "-q", "origin", "main"});
  return head;
}

}  // namespace tw2::git::test
