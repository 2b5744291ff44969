/*
 * Checks the search for the spelling a path has on disk when it is asked for in another case, and
 * the cache of spellings already resolved. The searches run on a real temporary folder, where the
 * expected result depends on whether the file system folds case, or on an in-memory tree that can
 * force listings, ambiguity and read errors. Log lines are compared as well, because a forked
 * search reports its candidates in order. The cache tests cover lookup by whole path and by
 * prefix, and which outcomes may change the map.
 */
#include "vossel/path/case_variation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "log_capture.hpp"
#include "vossel/io/io_driver.hpp"
#include "vossel/path/case_fold.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::path::test {
namespace {

namespace fs = std::filesystem;
using Kind = CaseVariationError::Kind;
using vossel::testing::run_await;
using vossel::testing::TempDir;
using vossel::testing::write_file;

// A tree held in memory: directory text -> names in listing order. A path
// exists when its parent lists it byte for byte; `exists_always_false` sends
// every component through the listing step.
class FakeProvider final : public CaseVariationProvider {
 public:
  // Keys carry no trailing slash, because path_exists looks up the text before the last '/'.
  std::map<std::string, std::vector<std::string>> dirs;
  // Checked before the tree when listing, so a folder named here fails with EACCES even if dirs
  // holds it. path_exists does not look at this set.
  std::set<std::string> unreadable;
  bool exists_always_false = false;

  asio::awaitable<bool> path_exists(std::string path) override {
    if (exists_always_false) co_return false;
    // "/b/docs" splits into "/b" and "docs"; a text without a slash is looked up under the empty
    // directory.
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    auto it = dirs.find(dir);
    co_return it != dirs.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
  }
  asio::awaitable<io::IoResult<std::vector<std::string>>> case_variations(std::string directory,
                                                                          std::string name) override {
    if (unreadable.contains(directory)) co_return std::unexpected(io::IoError::from_errno(EACCES));
    std::vector<std::string> out;
    auto it = dirs.find(directory);
    // An unknown directory is an error, whereas a known one without a match gives an empty list,
    // so the two cases stay distinct.
    if (it == dirs.end()) co_return std::unexpected(io::IoError::from_errno(ENOENT));
    for (const auto& n : it->second) {
      // Both sides are folded, so an exact spelling is returned along with its variants, in
      // listing order.
      if (case_fold_text(n) == case_fold_text(name)) out.push_back(n);
    }
    co_return out;
  }
};

// Runs the search coroutine and returns its result as a plain value. The provider is shared, so a
// test can alter its fake between two calls.
std::expected<VosselPath, CaseVariationError> find(std::shared_ptr<CaseVariationProvider> provider, std::string base,
                                                   std::string_view path, const PathCaseMap* map = nullptr) {
  return run_await(find_path_case_variation(std::move(provider), std::move(base), vossel_path_value_from_str(path), map));
}

TEST(FindPathCaseVariation, NativeTreeFindsTheSpellingOnDisk) {
  TempDir dir;
  LogCapture logs;
  fs::create_directory(dir / "docs");
  write_file(dir / "docs" / "README.txt", "x");
  // Asking for the folder in another case tells whether this file system folds case. If it does,
  // the requested spelling already exists and is expected back unchanged.
  const bool folds = fs::exists(dir / "DOCS");
  auto provider = native_case_variation_provider(io::default_io_driver());
  auto found = find(provider, dir.path().string(), "Docs/readme.TXT");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  if (folds) {
    EXPECT_EQ(path_ref_as_str(*found), "Docs/readme.TXT");
    return;
  }
  EXPECT_EQ(path_ref_as_str(*found), "docs/README.txt");
  // The entry text is the folded key, so it stays lower case where the disk spelling has README.
  EXPECT_EQ(path_entry_as_str(*found), "docs/readme.txt");
  const auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "Found full path case variation docs/README.txt for path Docs/readme.TXT in path " +
                                      dir.path().string());

  // The empty log expected below relies on the earlier take() having removed the lines of the
  // first search.
  auto same = find(provider, dir.path().string(), "docs/README.txt");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(path_ref_as_str(*same), "docs/README.txt");
  EXPECT_TRUE(logs.take().empty()) << "an unchanged spelling is not logged";

  auto missing = find(provider, dir.path().string(), "Docs/other.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  EXPECT_EQ(missing.error().message, "Matching file not found");

  // README.txt exists but is a file, so looking for "x" inside it fails at the listing. That is
  // Kind::Other, unlike the NotFound above, where the folder could be read but held no match.
  auto unreadable = find(provider, dir.path().string(), "docs/README.txt/x");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, Kind::Other);
  EXPECT_EQ(unreadable.error().message, "Failed to read the directory for case variations");
}

// Both "docs" and "DOCS" hold an "a", so both candidates resolve and neither may be preferred. The
// error names the whole input.
TEST(FindPathCaseVariation, AmbiguousMiddleComponent) {
  auto fake = std::make_shared<FakeProvider>();
  fake->dirs = {{"/b", {"docs", "DOCS"}}, {"/b/docs", {"a"}}, {"/b/DOCS", {"a"}}};
  LogCapture logs;
  auto r = find(fake, "/b", "Docs/a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Other);
  EXPECT_EQ(r.error().message, "Ambiguous case variations found for path Docs/a");
  const auto lines = logs.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "Found ambiguous path case variations for Docs/a");
}

// In the first case /b/docs has no "b" while /b/DOCS has "B", which gives DOCS/B. In the second,
// /b/docs holds both File and FILE: that candidate is ambiguous and counts as unresolved, so the
// exact "file" in /b/DOCS wins. Its inner search logs no "Found full path" line, because the
// spelling did not change.
TEST(FindPathCaseVariation, ForkKeepsTheOneCandidateThatResolves) {
  // Each candidate is a search of its own: its lines name the rest and the
  // candidate directory, not the whole input.
  const struct {
    std::map<std::string, std::vector<std::string>> dirs;
    const char* input;
    const char* found;
    // The complete expected log in order; an extra, absent or swapped line fails the case.
    std::vector<std::string> lines;
  } cases[] = {
      {{{"/b", {"docs", "DOCS"}}, {"/b/docs", {"a"}}, {"/b/DOCS", {"B"}}},
       "Docs/b",
       "DOCS/B",
       {"Fork case variation check for b in /b/docs", "Fork found NO case variation for b in /b/docs",
        "Fork case variation check for b in /b/DOCS", "Found full path case variation B for path b in path /b/DOCS",
        "Fork found case variation B for b in /b/DOCS",
        "Found full path case variation DOCS/B for path Docs/b in path /b"}},
      {{{"/b", {"docs", "DOCS"}}, {"/b/docs", {"File", "FILE"}}, {"/b/DOCS", {"file"}}},
       "Docs/file",
       "DOCS/file",
       {"Fork case variation check for file in /b/docs", "Found ambiguous path case variations for file",
        "Fork found NO case variation for file in /b/docs", "Fork case variation check for file in /b/DOCS",
        "Fork found case variation file for file in /b/DOCS",
        "Found full path case variation DOCS/file for path Docs/file in path /b"}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeProvider>();
    fake->dirs = c.dirs;
    LogCapture logs;
    auto r = find(fake, "/b", c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().message;
    EXPECT_EQ(path_ref_as_str(*r), c.found);
    // The key is the fold of the found spelling: DOCS/B gives docs/b.
    EXPECT_EQ(path_entry_as_str(*r), case_fold_text(c.found));
    std::vector<std::string> messages;
    for (auto& l : logs.take()) messages.push_back(l.message);
    EXPECT_EQ(messages, c.lines) << c.input;
  }

  // Neither candidate holds a "b", so a fork without a survivor is NotFound and not an ambiguity.
  auto fake = std::make_shared<FakeProvider>();
  fake->dirs = {{"/b", {"docs", "DOCS"}}, {"/b/docs", {"a"}}, {"/b/DOCS", {"c"}}};
  auto none = find(fake, "/b", "Docs/b");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, Kind::NotFound);
}

TEST(FindPathCaseVariation, LastComponentVariants) {
  auto fake = std::make_shared<FakeProvider>();
  fake->exists_always_false = true;  // every component goes through the listing
  fake->dirs = {{"/b", {"File.txt", "FILE.TXT"}}};
  auto r = find(fake, "/b", "file.txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Other);
  EXPECT_EQ(r.error().message, "Ambiguous case variations for path file.txt");
  // An entry spelled exactly as requested settles the choice, although the two other variants are
  // still listed.
  fake->dirs["/b"].push_back("file.txt");
  auto exact = find(fake, "/b", "file.txt");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(path_ref_as_str(*exact), "file.txt");
  // With path_exists answering false, the listing is the one source left, so its failure ends the
  // search even though the exact entry is still in the tree.
  fake->unreadable.insert("/b");
  auto failed = find(fake, "/b", "file.txt");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Failed to read the directory for case variations");
}

// The result must stay relative to the base whether or not the base ends in '/': docs/A, with no
// empty component in front.
TEST(FindPathCaseVariation, TrailingSlashOfTheBaseIsNoComponentOfTheResult) {
  TempDir dir;
  fs::create_directory(dir / "docs");
  write_file(dir / "docs" / "A", "x");
  const bool folds = fs::exists(dir / "DOCS");
  auto provider = native_case_variation_provider(io::default_io_driver());
  for (const std::string& base : {dir.path().string(), dir.path().string() + "/"}) {
    auto r = find(provider, base, "Docs/a");
    ASSERT_TRUE(r.has_value()) << base << ": " << r.error().message;
    EXPECT_EQ(path_ref_as_str(*r), folds ? "Docs/a" : "docs/A") << base;
  }
}

TEST(FindPathCaseVariation, CaseMapSeedsTheLongestPrefix) {
  auto fake = std::make_shared<FakeProvider>();
  fake->dirs = {{"/b", {"Src"}}, {"/b/Src", {"Lib"}}, {"/b/Src/Lib", {"main.c"}}};
  // Keys are folded paths, values their disk spelling. For src/lib/MAIN.C the longer key "src/lib"
  // covers two components, which leaves MAIN.C to be looked up in /b/Src/Lib.
  const PathCaseMap map = {{"src", "Src"}, {"src/lib", "Src/Lib"}};
  fake->exists_always_false = false;
  auto r = find(fake, "/b", "src/lib/MAIN.C", &map);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(path_ref_as_str(*r), "Src/Lib/main.c");
  auto empty_base = find(fake, "", "x", nullptr);
  ASSERT_FALSE(empty_base.has_value());
}

}  // namespace
}  // namespace vossel::path::test

#include "vossel/path/case_cache.hpp"

namespace vossel::path::test {
namespace {

TEST(PathCaseCache, ResolveCachedDirPath) {
  PathCaseCache cache = {{"docs/img", "Docs/Img"}, {"a", "A/"}};
  const std::string requested = "docs/img";
  ResolvedDirPath r = resolve_cached_dir_path(requested, cache);
  EXPECT_EQ(*r.resolved_text, "Docs/Img");
  EXPECT_EQ(path_ref_as_str(*r.resolved_path), "Docs/Img");
  EXPECT_EQ(path_entry_as_str(*r.resolved_path), "docs/img");
  // Equal data pointers show that the requested text is a view of the caller's string, which
  // therefore has to outlive the result.
  EXPECT_EQ(r.requested.data(), requested.data());
  const ResolvedDirPath copy = r;
  // Copies share one parsed path instead of each holding its own.
  EXPECT_EQ(copy.resolved_path.get(), r.resolved_path.get());

  // With nothing cached, the request itself becomes the resolved text.
  r = resolve_cached_dir_path("x/y", {});
  EXPECT_EQ(*r.resolved_text, "x/y");
  EXPECT_EQ(path_ref_as_str(*r.resolved_path), "x/y");
  r = resolve_cached_dir_path("", {});
  EXPECT_EQ(*r.resolved_text, "");
  EXPECT_TRUE(r.resolved_path->is_root());
  // The resolved text keeps the cached "A/" exactly as stored, while the parsed path drops the
  // trailing slash.
  r = resolve_cached_dir_path("a", cache);
  EXPECT_EQ(*r.resolved_text, "A/");
  EXPECT_EQ(path_ref_as_str(*r.resolved_path), "A");
  r = resolve_cached_dir_path("docs/img/small", cache);  // a cached prefix: the rest as requested
  EXPECT_EQ(*r.resolved_text, "Docs/Img/small");

  // The key docs/img covers two of the four components. "docs" alone finds nothing: a key that
  // continues below the requested path is no prefix of it.
  const auto prefix = find_cached_path_prefix(cache, "docs/img/x/y");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->segments, 2u);
  EXPECT_EQ(prefix->disk_form, "Docs/Img");
  EXPECT_FALSE(find_cached_path_prefix(cache, "docs"));
}

// A later pair for the same key replaces the earlier one. The other two outcomes leave the map
// untouched, so a cancelled task cannot erase a known spelling.
TEST(PathCaseCache, RecordCaseResolution) {
  PathCaseCache cache;
  record_case_resolution(ResolvedCasePair{"a/b", "A/b"}, cache);
  record_case_resolution(ResolvedCasePair{"a/b", "A/B"}, cache);
  EXPECT_EQ(cache.at("a/b"), "A/B");
  record_case_resolution(NothingResolved{}, cache);
  record_case_resolution(FailedResolution{"task cancelled"}, cache);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at("a/b"), "A/B");
}

}  // namespace
}  // namespace vossel::path::test
