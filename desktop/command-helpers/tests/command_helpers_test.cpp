// Edge cases of the command helpers, as tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vossel/testing/test_support.hpp>

#include "tw2/command_helpers/command_helpers.hpp"
#include "tw2/command_helpers/stack_flow.hpp"
#include "tw2/command_helpers/conversion_cancel.hpp"
#include "tw2/command_helpers/lfs_pointers.hpp"

namespace tw2::command_helpers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kVersion = "version https://git-lfs.github.com/spec/v1\n";

// A size line that does not parse is passed over, not fatal: "size x" followed by "size 7" gives
// 7. A number beyond 64 bits leaves no size at all, and a single byte of invalid UTF-8 after a
// complete pointer refuses the whole text.
TEST(LfsPointers, Parsing) {
  const std::string oid = "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n";
  struct Case {
    std::string bytes;
    // Empty means the text must be refused as a whole, not that the size alone is unknown.
    std::optional<std::uint64_t> size;
  } cases[] = {
      {kVersion + oid + "size 12345\n", 12345},
      {kVersion + oid + "size +12\n", 12},
      {kVersion + oid + "size -12\n", std::nullopt},
      {kVersion + oid + "size +\n", std::nullopt},
      {kVersion + oid + "size 12a\n", std::nullopt},
      {kVersion + oid + "size 99999999999999999999999\n", std::nullopt},
      {kVersion + oid + "size x\nsize 7\n", 7},
      // White space is trimmed as Unicode knows it, not only ASCII.
      {kVersion + oid + "size \u00a0 12\u3000\n", 12},
      {kVersion + oid + "size 12\u2029\t\r\n", 12},
      {kVersion + oid + "size 12\u00a9\n", std::nullopt},
      {kVersion + "size 12\n", std::nullopt},
      {kVersion + oid + "size 12\n\xff", std::nullopt},
      {"version https://git-lfs.github.com/spec/v2\n" + oid + "size 1\n", std::nullopt},
      {"short", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_lfs_pointer(c.bytes);
    EXPECT_EQ(p.has_value(), c.size.has_value()) << c.bytes;
    // Both sides are checked so that a mismatch already reported above does not go on to read an
    // empty optional.
    if (p && c.size) {
      EXPECT_EQ(p->size, *c.size);
      EXPECT_EQ(p->oid, "sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393");
    }
  }
  // The object id is trimmed of Unicode white space like the size, and its length is not checked:
  // "abc" is accepted.
  EXPECT_EQ(parse_lfs_pointer(kVersion + "oid sha256:\u2003abc\u00a0\u1680\nsize 1\n"), (LfsPointer{"sha256:abc", 1}));
}

// Follows one lookup through its steps: distinct blob ids, candidates by size, pointers matched to
// the wanted objects, and last the paths that use them.
TEST(LfsPointers, DistinctCandidatesMatchesAndPaths) {
  std::vector<ChangedFile> files = {{"a", "x.bin"}, {"b", "y.bin"}, {"a", "z.bin"}};
  std::unordered_set<std::string> seen;
  // The ids point into the strings of `files`, so that vector has to stay alive and unchanged for
  // as long as they are used.
  auto ids = distinct_blob_ids(files, seen);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(ids[0].data(), files[0].blob_id.data());  // views, not copies
  EXPECT_EQ(seen, (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_TRUE(distinct_blob_ids({}, seen).empty());

  // The limit is inclusive: 1024 bytes is still a candidate, 1025 is not.
  EXPECT_EQ(select_pointer_candidates({{"small", 1024}, {"big", 1025}}), std::vector<std::string>{"small"});

  // Upper case on purpose: the wanted id below is lower case, and the record must come out as
  // "abcdef", without the "sha256:" in front.
  const std::string upper = kVersion + "oid sha256:ABCDEF\nsize 3\n";
  const std::string other = kVersion + "oid sha256:123456\nsize 4\n";
  std::vector<std::pair<std::string, std::string>> blobs = {{"p1", upper}, {"p2", other}, {"n", "not a pointer"}};
  // "p2" is a valid pointer to an object nobody asked for and "n" is no pointer, so one match of
  // three blobs is left.
  auto matches = match_pointers_to_objects(blobs, {"abcdef"});
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches["p1"], (PointerRecord{"abcdef", 3}));

  // The first record of a path whose blob matches wins; unmatched ones do not mark the path.
  std::vector<ChangedFile> walk = {{"n", "same.bin"}, {"p1", "same.bin"}, {"p1", "same.bin"}, {"p1", "other.bin"}};
  // The position and the set of paths already returned live with the caller, so each call resumes
  // where the last one stopped. Of the four records, the first has no match and the third repeats
  // a path, which leaves two results.
  std::size_t next = 0;
  std::unordered_set<std::string> paths;
  std::vector<MatchedPath> got;
  while (auto m = next_matched_path(walk, next, matches, paths)) got.push_back(*m);
  EXPECT_EQ(got, (std::vector<MatchedPath>{{"same.bin", {"abcdef", 3}}, {"other.bin", {"abcdef", 3}}}));
}

TEST(NestedRepos, RelativePathsAndPrefixes) {
  struct Case {
    std::string id, path;
    // An empty string means the path is the repository itself. An empty id leaves the path whole,
    // and an empty path stays empty under any id. A ".." part is refused although the text still
    // starts with the id.
    std::expected<std::string, std::string> result;
  } cases[] = {
      {"libs/engine", "libs/engine/src", "src"},
      {"libs/engine", "libs/engine", ""},
      {"libs/engine", "libs/engine/", ""},
      {"libs/engine", "docs", std::unexpected("docs is not inside libs/engine")},
      {"libs/engine", "libs/engine/../x", std::unexpected("libs/engine/../x is not inside libs/engine")},
      {"", "a/b", "a/b"},
      {"libs", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(repo_relative_path(c.id, c.path), c.result) << c.path;

  std::string path = "src/a.png";
  // Without a repository id the path must stay exactly as it was.
  prefix_path(std::nullopt, path);
  EXPECT_EQ(path, "src/a.png");
  prefix_path("libs/engine", path);
  EXPECT_EQ(path, "libs/engine/src/a.png");
  std::string moved = "new.txt";
  // Both sides of a move get the prefix, but an absent old path has to stay absent and not turn
  // into a bare "r/".
  std::optional<std::string> previous = "old.txt", none;
  prefix_moved_path("r", moved, previous);
  EXPECT_EQ(previous, "r/old.txt");
  std::string plain = "p.txt";
  prefix_moved_path("r", plain, none);
  EXPECT_EQ(none, std::nullopt);
  // The byte 0xff can never occur in UTF-8; it is replaced by U+FFFD, whose encoding is the three
  // bytes expected below.
  std::string lossy = "a\xff.txt";
  prefix_lossy_path("r", lossy);
  EXPECT_EQ(lossy, "r/a\xef\xbf\xbd.txt");

  // The type is local to this test, so prefix_record_paths has to work on a record it knows only
  // by its path lists.
  struct PullLists {
    std::vector<std::string> files_to_pull, files_to_push, conflicting_paths;
  } lists{{"in.txt"}, {"out\xff.txt"}, {"both.txt", "x/y.txt"}};
  // A copy, because the call edits the record in place and `lists` is needed unprefixed further
  // down.
  PullLists untouched = lists;
  prefix_record_paths(std::nullopt, untouched);
  EXPECT_EQ(untouched.files_to_push, lists.files_to_push);
  prefix_record_paths("libs/core", lists);
  EXPECT_EQ(lists.files_to_pull, std::vector<std::string>{"libs/core/in.txt"});
  EXPECT_EQ(lists.files_to_push, std::vector<std::string>{"libs/core/out\xef\xbf\xbd.txt"});
  EXPECT_EQ(lists.conflicting_paths, (std::vector<std::string>{"libs/core/both.txt", "libs/core/x/y.txt"}));
}

// A section may come as a bare string or as an object with one key whose value is null. Names are
// case-sensitive.
TEST(TimelineSection, Decoding) {
  EXPECT_EQ(decode_timeline_section("local"), TimelineSection::Local);
  EXPECT_EQ(decode_timeline_section(json{{"remote", nullptr}}), TimelineSection::Remote);
  struct Case {
    json value;
    // Compared as a whole, so the way numbers are printed counts too: 2.5e-7 must appear without
    // an exponent, and 1e20 with all its digits and a ".0".
    std::string error;
  } cases[] = {
      {"Local", "unknown variant `Local`, expected `local` or `remote`"},
      {"LOCAL", "unknown variant `LOCAL`, expected `local` or `remote`"},
      {json{{"remote", 1}}, "invalid type: integer `1`, expected unit"},
      {json{{"local", "x"}}, "invalid type: string \"x\", expected unit"},
      {json{{"remote", 1e20}}, "invalid type: floating point `100000000000000000000.0`, expected unit"},
      {json{{"Remote", 1}}, "unknown variant `Remote`, expected `local` or `remote`"},  // the name is read first
      {2.5e-7, "invalid type: floating point `0.00000025`, expected string or map"},
      {json::array({"local"}), "invalid type: sequence, expected string or map"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json{{"local", nullptr}, {"remote", nullptr}}, "invalid value: map, expected map with a single key"},
      {7, "invalid type: integer `7`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_timeline_section(c.value), std::unexpected(c.error)) << c.value;
}

// Each backslash becomes one slash and runs are not collapsed, so two leading backslashes give two
// slashes.
TEST(ProjectFileRef, Separators) {
  EXPECT_EQ(project_file_ref("sub\\dir\\file.png", "p").path, "sub/dir/file.png");
  EXPECT_EQ(project_file_ref("a/b", "p").path, "a/b");
  EXPECT_EQ(project_file_ref("\\\\x", "p").path, "//x");
}

TEST(FileFacts, InputOrderMissingFilesOldDatesLinks) {
  vossel::testing::TempDir dir;
  std::vector<FileFactsItem> items;
  // File number i holds i bytes, so a size tells which file a fact came from.
  for (int i = 0; i < 300; ++i) {
    auto p = dir.path() / ("f" + std::to_string(i));
    std::ofstream(p) << std::string(i, 'x');
    items.push_back({"f" + std::to_string(i), p});
  }
  // A missing file is left out without an error. With 300 files, one removed and one link added,
  // 300 facts remain, and from index 150 on each file sits one place earlier.
  fs::remove(items[150].abs_path);
  fs::create_symlink(items[3].abs_path, dir.path() / "link");
  items.push_back({"link", dir.path() / "link"});
  // A time before 1970 is a negative count of seconds. It must be reported as 0, and the file must
  // still be listed.
  const timespec in_1960[2] = {{-315619200, 0}, {-315619200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, items[5].abs_path.c_str(), in_1960, 0), 0);
  auto facts = read_file_facts(items);
  ASSERT_EQ(facts.size(), 300u);
  EXPECT_EQ(facts[149].path, "f149");
  EXPECT_EQ(facts[150].path, "f151");
  EXPECT_EQ(facts[5].mtime, 0u);
  EXPECT_EQ(facts[5].size, 5u);
  EXPECT_GT(facts[6].mtime, 0u);
  // The link is followed: it reports the 3 bytes and the modification time of its target, under
  // its own name.
  EXPECT_EQ(facts.back(), (FileFacts{"link", 3, facts[3].mtime}));
  EXPECT_TRUE(read_file_facts({}).empty());
}

// Passed on as a C string, the second path would end at the NUL and name the existing file "a". It
// must be dropped instead of reported with the facts of that file.
TEST(FileFacts, ANameWithANulByteIsNotCutShort) {
  vossel::testing::TempDir dir;
  std::ofstream(dir.path() / "a") << "abc";
  // The explicit length of 3 is needed, since a string built from the bare literal would stop at
  // the NUL.
  const std::vector<FileFactsItem> items = {{"a", dir.path() / "a"},
                                            {std::string("a\0b", 3), dir.path() / std::string("a\0b", 3)}};
  auto facts = read_file_facts(items);
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].path, "a");
  EXPECT_EQ(facts[0].size, 3u);
}

TEST(ConversionCancel, OnlyTheLatestRegistrationIsReached) {
  ConversionCancelRegistry registry;
  cancel_conversion(registry, "id");  // before anything registered: nothing
  auto first = register_conversion_cancel_flag(registry, "id");
  EXPECT_FALSE(first->cancelled());
  // A second registration under the same id replaces the entry, so the cancels below reach
  // `second` and leave `first` alone.
  auto second = register_conversion_cancel_flag(registry, "id");
  cancel_conversion(registry, "id");
  cancel_conversion(registry, "id");
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second->cancelled());
  auto third = register_conversion_cancel_flag(registry, "other");
  first.reset();  // removes the entry under "id", whatever flag it holds
  EXPECT_FALSE(registry.is_registered("id"));
  EXPECT_TRUE(registry.is_registered("other"));
  // Nothing is registered under "id" any more, so this call has no effect, while "other" was
  // untouched by the removal and still reaches `third`.
  cancel_conversion(registry, "id");
  cancel_conversion(registry, "other");
  EXPECT_TRUE(third->cancelled());
}

TEST(StackFlow, SelectionRecord) {
  EXPECT_EQ(collect_path_set_with_flag({1, {"b", "a"}}), (SelectionRecord{1, {"b", "a"}}));
  // Only 1 is kept as 1. Every other kind, 7 and -1 included, becomes 0, which
  // stack_flow_selection treats as "all but the listed paths".
  EXPECT_EQ(collect_path_set_with_flag({0, {"a"}}).kind, 0);
  EXPECT_EQ(collect_path_set_with_flag({7, {}}).kind, 0);
  EXPECT_EQ(collect_path_set_with_flag({-1, {}}).kind, 0);
}

TEST(StackFlow, SplitsTheChangesBySelectionAndMode) {
  const std::vector<ChangeRow> rows = {
      {"Art/a.png", std::nullopt}, {"Art/b.png", "Old/b.png"}, {"readme.md", std::nullopt}};
  using P = std::vector<std::string>;
  struct Case {
    FileSelection selection;
    std::uint8_t mode;
    // Indices into `rows`. The rows not named here are expected in `kept`, so the two lists
    // together hold each row once, in input order.
    std::vector<std::size_t> taken;
    // Filled for kind 1 only; with kind 0 a listed path that matches nothing is not reported.
    P unmatched;
  } cases[] = {
      {{1, {"readme.md", "gone.txt"}}, 0, {2}, {"gone.txt"}},
      {{1, {"Art"}}, 1, {}, {"Art"}},           // modes 0 and 1: exact paths only
      {{1, {"Art/"}}, 2, {0, 1}, {}},           // mode 2: a folder above
      {{1, {"Old/b.png"}}, 2, {1}, {}},         // mode 2: the old path of a move
      {{1, {"Old/b.png"}}, 0, {}, {"Old/b.png"}},
      {{0, {"readme.md"}}, 0, {0, 1}, {}},      // everything but the listed
      {{0, {}}, 1, {0, 1, 2}, {}},
      {{1, {}}, 0, {}, {}},                     // nothing to do
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.selection.paths) + " mode " + std::to_string(c.mode));
    // Starts with leftovers in `taken` and `unmatched`, to show that a run replaces earlier
    // results and does not add to them.
    StackFlowLists out{{{"stale", std::nullopt}}, {}, {"stale"}};
    std::unordered_set<std::string> scratch;
    run_stack_flow_selection(out, c.selection, rows, c.mode, scratch);
    std::vector<ChangeRow> taken, kept;
    for (std::size_t i = 0; i < rows.size(); ++i)
      (std::find(c.taken.begin(), c.taken.end(), i) != c.taken.end() ? taken : kept).push_back(rows[i]);
    EXPECT_EQ(out.taken, taken);
    EXPECT_EQ(out.kept, kept);
    EXPECT_EQ(out.unmatched, c.unmatched);
    EXPECT_TRUE(scratch.empty());
  }
}

}  // namespace
}  // namespace tw2::command_helpers
