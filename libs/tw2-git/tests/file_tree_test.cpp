/*
 * Runs the tree and sparse-checkout listings against throwaway repositories that real git commands
 * build, then checks the results field by field or against plain git. The main check is agreement:
 * the entry listing followed by conversion, the streamed listing and the cache-backed listing have
 * to give equal records for the same commit. Refusals are told apart by error type, CommandFailed
 * when git itself says no and Internal when the argument is turned down. The repositories live
 * under a TempDir declared first in the test, so it outlives everything that uses them.
 */
#include "test_support.hpp"
#include "tw2/git/file_tree.hpp"
#include "tw2/git/sparse.hpp"
#include "tw2/git/sparse_patterns.hpp"
#include "tw2/git/text.hpp"

namespace tw2::git::test {
namespace {

namespace ve = vcs::vcs_errors;

// Drops trailing newlines so that the output, such as an object id from rev-parse, can serve as a
// map key or be spliced into another argument. Empty output stays empty.
std::string git_line(const fs::path& repo, std::vector<std::string> args) {
  std::string out = git_ok(repo, std::move(args));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Linear search that returns a pointer into the caller's vector, valid only while that vector
// lives unchanged. A path that is absent gives nullptr, so callers that are not sure of a path
// assert on the result before using it.
const TreePathRecord* find_record(const std::vector<TreePathRecord>& records, std::string_view path) {
  for (const auto& r : records)
    if (r.path == path) return &r;
  return nullptr;
}

TEST(FileTree, ListsFoldersFilesLinksAndSubmodules) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "art" / "deep" / "a.png", "12345");
  fs::create_symlink("README.md", repo / "link");
  git_ok(repo, {"add", "-A"});
  const std::string sub(40, 'a');
  // Mode 160000 writes a submodule entry straight into the index; git does not need the commit it
  // names to exist. This has to follow "add -A", which would drop the entry again because the
  // worktree has no vendor/lib.
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + sub + ",vendor/lib"});
  // The identity is passed on the command line, so the commit does not depend on the user's git
  // configuration.
  git_ok(repo, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "tree"});
  const auto h = new_handles();

  auto listed = list_tree_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(listed) << listed.error().display();
  auto records = to_tree_path_records(*listed, repo, false);
  // Conversion yields one record per entry, folders and submodules included; nothing is filtered
  // out.
  ASSERT_EQ(records.size(), listed->size());
  const struct {
    const char* path;
    TreeNodeKind kind;
    bool thumbnail;
  } expected[] = {{"art", TreeNodeKind::Directory, false},     {"art/deep", TreeNodeKind::Directory, false},
                  {"art/deep/a.png", TreeNodeKind::File, true}, {"link", TreeNodeKind::Symlink, false},
                  {"vendor", TreeNodeKind::Directory, false},   {"vendor/lib", TreeNodeKind::Submodule, false},
                  {"README.md", TreeNodeKind::File, true}};
  // README.md expects a thumbnail key just as a.png does: being a regular file decides it, not the
  // extension. Links, folders and submodules get none.
  for (const auto& e : expected) {
    const TreePathRecord* r = find_record(records, e.path);
    ASSERT_NE(r, nullptr) << e.path;
    EXPECT_EQ(r->kind, e.kind) << e.path;
    EXPECT_EQ(r->thumbnail_key.has_value(), e.thumbnail) << e.path;
    EXPECT_EQ(r->absolute_path, (repo / e.path).string());
  }
  const TreePathRecord* png = find_record(records, "art/deep/a.png");
  EXPECT_EQ(png->name, "a.png");
  EXPECT_EQ(png->size, 5u);
  // The key joins the blob id and the path, so either new content or a move gives a different key.
  EXPECT_EQ(png->thumbnail_key, "ver:" + *png->blob_id + "|art/deep/a.png");
  // For a submodule the blob_id field carries the id of the pinned commit.
  EXPECT_EQ(find_record(records, "vendor/lib")->blob_id, sub);

  // A chosen ref shows no sizes; one path narrows the listing.
  for (const auto& r : to_tree_path_records(*listed, repo, true)) EXPECT_FALSE(r.size) << r.path;
  auto narrowed = list_tree_at(h, repo, "HEAD", std::string_view("art"), vcs::CancellationToken());
  ASSERT_TRUE(narrowed);
  // The three entries are art, art/deep and art/deep/a.png: the named folder itself is part of its
  // own listing.
  EXPECT_EQ(narrowed->size(), 3u);
}

// Names git would quote in line form arrive as they are, in both listings.
TEST(FileTree, NamesThatGitWouldQuoteStayLiteral) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const std::string names[] = {"q\"uote.txt", "tab\there.txt", "line\nfeed.txt", "back\\slash.txt",
                               "d\xc3\xbcr/\xc3\xa9t\xc3\xa9.txt", "comma,name.txt"};
  // Each file holds its own name as content, so the size expected later is the name's byte count.
  // The accented path, for example, has 11 characters but 14 bytes in UTF-8.
  for (const auto& name : names) write_file(repo / name, name);
  commit_all(repo, "odd names");
  const auto h = new_handles();
  auto listed = list_tree_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(listed) << listed.error().display();
  auto streamed = list_tree_path_records_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(streamed) << streamed.error().display();
  // Vector equality covers order as well as fields, so both routes must report the paths in the
  // same sequence.
  EXPECT_EQ(*streamed, to_tree_path_records(*listed, repo, false));
  for (const auto& name : names) {
    const TreePathRecord* r = find_record(*streamed, name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(r->size, name.size()) << name;
    EXPECT_EQ(r->absolute_path, (repo / name).string());
  }
  EXPECT_EQ(find_record(*streamed, "d\xc3\xbcr")->kind, TreeNodeKind::Directory);
}

TEST(FileTree, ZeroIdsUnbornHeadAndRefusals) {
  // Two hand-made entries isolate the thumbnail rule, with no repository involved: an id of all
  // zeros gives no key even for a regular file, while a real id gives one even when the size is
  // unknown.
  std::vector<TreeEntry> entries{{"x.bin", "x.bin", std::string(40, '0'), 3, TreeEntryKind::File},
                                 {"odd", "odd", std::string(40, 'b'), std::nullopt, TreeEntryKind::File}};
  auto records = to_tree_path_records(entries, "/r", false);
  EXPECT_FALSE(records[0].thumbnail_key);
  EXPECT_TRUE(records[1].thumbnail_key);
  EXPECT_EQ(records[1].status, WorkingCopyFileStatus::Kind::Unchanged);

  TempDir tmp;
  fs::create_directories(tmp / "u");
  git_ok(tmp / "u", {"init", "-q", "-b", "main"});
  const auto h = new_handles();
  // A fresh repository's HEAD names a branch without commits. That counts as an empty tree,
  // whereas the unknown ref further down is an error.
  auto unborn = list_tree_at(h, tmp / "u", "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(unborn) << unborn.error().display();
  EXPECT_TRUE(unborn->empty());

  const fs::path repo = make_repo(tmp / "r");
  auto missing = list_tree_at(h, repo, "no-such-ref", std::nullopt, vcs::CancellationToken());
  ASSERT_FALSE(missing);
  const auto* failed = missing.error().get_if<ve::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->classification, nullptr);
  // Internal rather than CommandFailed: text that starts with a dash, or is empty, is not accepted
  // as a revision. The check after the loop confirms that "--output=x" did not create a file x.
  for (const char* hostile : {"--output=x", "-D", ""})
    EXPECT_TRUE(list_tree_at(h, repo, hostile, std::nullopt, vcs::CancellationToken()).error().is<ve::Internal>());
  EXPECT_FALSE(fs::exists(repo / "x"));
}

TEST(SparsePatterns, ConeNonConeAndNone) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "art" / "a.png", "a");
  write_file(repo / "code" / "b.txt", "b");
  commit_all(repo, "folders");
  const auto h = new_handles();
  // git 2.39 refuses to list a worktree that is not sparse.
  auto none = list_sparse_patterns(h, repo, vcs::CancellationToken());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().get_if<vcs::vcs_errors::CommandFailed>(), nullptr);
  // In cone mode the listing gives folder names as they were set, here just "art".
  git_ok(repo, {"sparse-checkout", "set", "--cone", "art"});
  EXPECT_EQ(list_sparse_patterns(h, repo, vcs::CancellationToken()), (std::vector<std::string>{"art"}));
  // Without cone mode the raw patterns come back in the order given. Order carries meaning, since
  // a later "!" pattern takes paths out of an earlier match. No code/x exists here, which shows
  // that patterns are listed, not the paths they match.
  git_ok(repo, {"sparse-checkout", "set", "--no-cone", "/code/", "!/code/x/", "/README.md"});
  EXPECT_EQ(list_sparse_patterns(h, repo, vcs::CancellationToken()),
            (std::vector<std::string>{"/code/", "!/code/x/", "/README.md"}));
}

TEST(SparsePatterns, AConeFolderNamedOutsideUtf8IsListedAsItsBytes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // A lone 0xE9 byte is Latin-1, not valid UTF-8. Git's quoted form would spell it \351, so
  // getting the single byte back shows that the name was neither left quoted nor re-encoded.
  write_file(repo / "caf\xe9" / "a.png", "a");
  write_file(repo / "code" / "b.txt", "b");
  commit_all(repo, "folders");
  git_ok(repo, {"sparse-checkout", "set", "--cone", "caf\xe9"});
  const auto h = new_handles();
  EXPECT_EQ(list_sparse_patterns(h, repo, vcs::CancellationToken()), (std::vector<std::string>{"caf\xe9"}));
  EXPECT_EQ(read_sparse_folders(h, repo), (std::vector<std::string>{"caf\xe9"}));
}

// Whatever the cache holds beforehand, the records are those of the "-l"
// listing, and afterwards the cache knows every blob the tree holds.
TEST(FileTreeSized, RecordsMatchTheLongListingWhateverTheCacheHolds) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // Sizes run 0, 7, 14 up to 273, all different, so these 40 files make 40 distinct blobs spread
  // over d0 to d3.
  for (int i = 0; i < 40; ++i)
    write_file(repo / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"), std::string(i * 7, 'x'));
  write_file(repo / "same-as-f1.txt", std::string(7, 'x'));  // one blob, two paths
  write_file(repo / "empty", "");
  fs::create_symlink("d0/f0.txt", repo / "link");
  git_ok(repo, {"add", "-A"});
  git_ok(repo, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, 'a') + ",vendor/lib"});
  git_ok(repo, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "tree"});
  const auto h = new_handles();
  auto expected = list_tree_path_records_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(expected) << expected.error().display();
  // Folders and submodules have no blob size, so they are skipped before the optionals are read.
  // Keying by id folds duplicates: 40 numbered files, README.md and the link's target text make
  // 42.
  BlobSizes all;
  for (const auto& r : *expected)
    if (r.kind == TreeNodeKind::File || r.kind == TreeNodeKind::Symlink) all.emplace(*r.blob_id, *r.size);
  ASSERT_EQ(all.size(), 42u);  // "empty" shares f0's blob

  // The partial cache gets 21 of the 42 blobs, so one listing has to combine remembered sizes with
  // newly read ones.
  BlobSizes half, unrelated;
  for (const auto& [id, size] : all)
    if (half.size() < all.size() / 2) half.emplace(id, size);
  // More than the tree's share: the listing cuts the cache back to the tree.
  for (int i = 0; i < 5000; ++i) unrelated.emplace(std::to_string(1'000'000 + i), 1);
  const struct {
    const char* name;
    const BlobSizes* before;
  } cases[] = {{"empty", nullptr}, {"half", &half}, {"all", &all}, {"unrelated", &unrelated}};
  for (const auto& c : cases) {
    BlobSizeCache cache;
    if (c.before) cache.remember(*c.before);
    auto records = list_tree_path_records_sized(h, repo, "HEAD", cache, vcs::CancellationToken());
    ASSERT_TRUE(records) << c.name << ": " << records.error().display();
    EXPECT_EQ(*records, *expected) << c.name;
    BlobSizes held;
    // The map is copied out inside the callback, so the checks below work on a private copy.
    cache.read([&](const BlobSizes& sizes) { held = sizes; });
    for (const auto& [id, size] : all) {
      auto it = held.find(id);
      ASSERT_NE(it, held.end()) << c.name << ": " << id;
      EXPECT_EQ(it->second, size) << c.name;
    }
    // With every expected id already found, an equal count means nothing else is left: the 5000
    // unrelated entries are gone.
    EXPECT_EQ(held.size(), all.size()) << c.name;
  }

  // Known sizes are taken as known: no blob is opened for them.
  BlobSizeCache told;
  BlobSizes wrong = all;
  const std::string f1 = git_line(repo, {"rev-parse", "HEAD:d1/f1.txt"});
  // The true size is 7. Seeing 999 in the records proves that the cached value was used, and since
  // the cache is keyed by blob id, same-as-f1.txt reports it too.
  wrong[f1] = 999;
  told.remember(wrong);
  auto taken = list_tree_path_records_sized(h, repo, "HEAD", told, vcs::CancellationToken());
  ASSERT_TRUE(taken);
  EXPECT_EQ(find_record(*taken, "d1/f1.txt")->size, 999u);
  EXPECT_EQ(find_record(*taken, "same-as-f1.txt")->size, 999u);
  EXPECT_FALSE(find_record(*taken, "vendor/lib")->size);
  EXPECT_FALSE(find_record(*taken, "d0")->size);

  // Unborn HEAD, a missing revision and option-like text answer as the "-l" listing does.
  fs::create_directories(tmp / "u");
  git_ok(tmp / "u", {"init", "-q", "-b", "main"});
  auto unborn = list_tree_path_records_sized(h, tmp / "u", "HEAD", told, vcs::CancellationToken());
  ASSERT_TRUE(unborn) << unborn.error().display();
  EXPECT_TRUE(unborn->empty());
  auto missing = list_tree_path_records_sized(h, repo, "no-such-ref", told, vcs::CancellationToken());
  ASSERT_FALSE(missing);
  const auto* failed = missing.error().get_if<ve::CommandFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->classification, nullptr);
  EXPECT_TRUE(list_tree_path_records_sized(h, repo, "--output=x", told, vcs::CancellationToken()).error().is<ve::Internal>());
  EXPECT_FALSE(fs::exists(repo / "x"));
  vcs::CancellationToken cancelled;
  // Cancelled before the call, so the outcome does not depend on timing.
  cancelled.cancel();
  EXPECT_TRUE(list_tree_path_records_sized(h, repo, "HEAD", told, cancelled).error().is<ve::Cancelled>());
}

TEST(FileTreeSized, BlobSizesAreReadOnlyForObjectIds) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "five.txt", "12345");
  commit_all(repo, "five");
  const auto h = new_handles();
  const std::string five = git_line(repo, {"rev-parse", "HEAD:five.txt"});
  const std::string readme = git_line(repo, {"rev-parse", "HEAD:README.md"});
  // The last id is well formed but names no object in the repository. It is simply left out of the
  // result; the call still succeeds.
  const std::vector<std::string> ids = {five, readme, std::string(40, 'f')};
  auto read = read_blob_sizes(h, repo, ids, vcs::CancellationToken());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (BlobSizes{{five, 5}, {readme, std::stoull(git_line(repo, {"cat-file", "-s", readme}))}}));
  auto none = read_blob_sizes(h, repo, {}, vcs::CancellationToken());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Each of these would name another object than the id, or another request.
  for (const std::string& hostile : {std::string("HEAD"), five + "\nHEAD", std::string(), std::string("HEAD:five.txt"), five + " ",
                                     std::string("ABCDEF")}) {
    // A valid id goes first to show that one bad entry refuses the whole request instead of
    // returning a partial map.
    const std::vector<std::string> one = {five, hostile};
    auto refused = read_blob_sizes(h, repo, one, vcs::CancellationToken());
    ASSERT_FALSE(refused) << debug_quote(hostile);
    EXPECT_TRUE(refused.error().is<ve::Internal>()) << debug_quote(hostile);
  }
}

TEST(FileTreeStream, RecordsMatchTheListingAcrossChunkBoundaries) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  // Enough lines that the output arrives in many chunks.
  std::string stream = "commit refs/heads/main\ncommitter T <t@example.com> 1600000000 +0000\ndata 1\nx\nfrom HEAD\n";
  for (int i = 0; i < 6000; ++i) {
    // The data line must give the exact byte count of the content that follows. For i = 42 that is
    // "data 2", stored under folder 0 as file_42.txt.
    const std::string content = std::to_string(i);
    stream += "M 100644 inline some/long/folder/name/" + std::to_string(i % 7) + "/file_" + std::to_string(i) +
              ".txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  {
    GitCommand c = new_git_command(new_handles(), repo);
    c.args = {"fast-import", "--quiet"};
    ASSERT_TRUE(run_git_command_with_stdin(std::move(c), vcs::CancellationToken(), std::move(stream)));
  }
  // fast-import writes objects and the branch but leaves the index and worktree alone; the reset
  // brings them in line with the new commit.
  git_ok(repo, {"reset", "-q", "--hard"});
  const auto h = new_handles();
  auto listed = list_tree_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(listed);
  // 6000 files, README.md kept from the parent commit, the four nested folders
  // some/long/folder/name, and the seven numbered folders below them.
  EXPECT_EQ(listed->size(), 6000u + 1 + 4 + 7);
  auto streamed = list_tree_path_records_at(h, repo, "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, to_tree_path_records(*listed, repo, false));

  // What plain git lists, line for line.
  const std::string plain = git_ok(repo, {"ls-tree", "-r", "-t", "--name-only", "--full-tree", "HEAD"});
  std::size_t lines = 0, i = 0;
  // Git ends each name with a newline, so the search hits on every pass and the loop stops exactly
  // at the end of the text. Splitting by line works because no path here contains a newline or
  // needs quoting.
  for (std::size_t at = 0; at < plain.size(); ++lines) {
    const auto eol = plain.find('\n', at);
    EXPECT_EQ(plain.substr(at, eol - at), (*streamed)[i++].path);
    at = eol + 1;
  }
  EXPECT_EQ(lines, streamed->size());

  // Unborn HEAD: nothing, no failure; a sink that refuses ends the run.
  fs::create_directories(tmp / "u");
  git_ok(tmp / "u", {"init", "-q", "-b", "main"});
  auto unborn = list_tree_path_records_at(h, tmp / "u", "HEAD", std::nullopt, vcs::CancellationToken());
  ASSERT_TRUE(unborn);
  EXPECT_TRUE(unborn->empty());
  GitCommand c = new_git_command(h, repo);
  c.args = {"ls-tree", "-r", "HEAD"};
  // The sink's return value steers the run: a non-zero error code stops it, and the caller sees an
  // Io error even though the git command itself was valid.
  auto refused = run_git_command_streaming(std::move(c), vcs::CancellationToken(), [](std::string_view) {
    return std::make_error_code(std::errc::no_space_on_device);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<vcs::vcs_errors::Io>());
}

}  // namespace
}  // namespace tw2::git::test
