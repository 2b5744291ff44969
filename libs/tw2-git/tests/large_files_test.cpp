#include "tw2/git/large_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

// A sparse file of `size` bytes: large without costing disk space.
void sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

bool contains_file(const std::vector<fs::path>& files, const fs::path& f) {
  return std::find(files.begin(), files.end(), f) != files.end();
}

TEST(DetectLargeBinaryFiles, RulesSniffingCachesAndRouting) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n# *.zip filter=lfs\n");
  write_file(repo / "a.psd", std::string("8BPS\0\0", 6));
  write_file(repo / "b.zip", "PK");
  write_file(repo / "c.dat2", std::string("x\0y", 3));
  write_file(repo / "d.dat2", "plain text, binary by its extension's cache");
  write_file(repo / "e.txt", std::string(9000, 'a') + std::string(1, '\0'));
  write_file(repo / "img.xyz", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  write_file(repo / "pointer.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') +
                                       "\nsize 12\n");
  sparse_file(repo / "big.unknownext", 100'000'000);
  sparse_file(repo / "bigfile", 100'000'000);
  sparse_file(repo / "nearly.unk2", 99'999'999);
  const std::vector<std::string> paths = {"a.psd", "b.zip", "c.dat2", "d.dat2", "e.txt", "img.xyz",
                                          "pointer.bin", "big.unknownext", "bigfile", "nearly.unk2"};
  auto channel = std::make_shared<ProgressChannel>(64);
  auto scan = detect_large_binary_files(new_handles(), repo, paths, ProgressRelay{vcs::CancellationToken(), channel, nullptr});
  ASSERT_TRUE(scan) << scan.error().display();

  EXPECT_EQ(scan->lfs_extensions, (std::vector<std::string>{"zip", "unknownext"}));
  EXPECT_EQ(scan->large_files, (std::vector<std::pair<fs::path, std::uint64_t>>{
                                   {repo / "big.unknownext", 100'000'000}, {repo / "bigfile", 100'000'000}}));
  EXPECT_EQ(scan->large_files_without_extension, (std::vector<fs::path>{repo / "bigfile"}));
  for (const char* f : {"b.zip", "c.dat2", "d.dat2", "img.xyz", "big.unknownext", "bigfile", "nearly.unk2"})
    EXPECT_TRUE(contains_file(scan->binary_files, repo / f)) << f;
  for (const char* f : {"a.psd", "e.txt", "pointer.bin"}) EXPECT_FALSE(contains_file(scan->binary_files, repo / f)) << f;
  std::vector<std::string> expected_paths = paths;
  expected_paths.emplace_back(".gitattributes");
  EXPECT_EQ(scan->paths, expected_paths);

  const std::string attributes = read_file(repo / ".gitattributes");
  for (const char* line : {"*.zip filter=lfs", "*.unknownext filter=lfs", "bigfile filter=lfs", ".gitattributes merge=union"})
    EXPECT_NE(attributes.find(line), std::string::npos) << line << " in\n" << attributes;
  EXPECT_EQ(attributes.find("*.dat2"), std::string::npos) << "found binary by content: reported, not routed";
  EXPECT_EQ(git_ok(repo, {"check-attr", "filter", "--", "b.zip"}), "b.zip: filter: lfs\n");
  const auto updates = channel->drain();
  EXPECT_NE(std::find(updates.begin(), updates.end(), ProgressUpdate::message("Checking img.xyz")), updates.end());
}

// A name that is not UTF-8 is matched against the rules and tracked by its
// bytes: a replaced name would match no rule and track a file that is not there.
TEST(DetectLargeBinaryFiles, NamesOutsideUtf8AreMatchedAndTrackedByTheirBytes) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / ".gitattributes", "ruled\xe9 filter=lfs diff=lfs merge=lfs -text\n");
  sparse_file(repo / "ruled\xe9", 100'000'000);
  sparse_file(repo / "caf\xe9", 100'000'000);
  auto scan = detect_large_binary_files(new_handles(), repo, {"ruled\xe9", "caf\xe9"},
                                        ProgressRelay{vcs::CancellationToken(), nullptr, nullptr});
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->large_files_without_extension, (std::vector<fs::path>{repo / "caf\xe9"}))
      << "a file its own rule already routes is not judged again";
  const std::string attributes = read_file(repo / ".gitattributes");
  EXPECT_NE(attributes.find("\ncaf\xe9 filter=lfs"), std::string::npos) << attributes;
  EXPECT_EQ(attributes.find("\xEF\xBF\xBD"), std::string::npos) << attributes;
}

// A selection long enough to be opened on several threads is judged file by
// file in its own order, as a short one is: verdicts, caches, messages.
TEST(DetectLargeBinaryFiles, ALongSelectionIsJudgedInItsOrder) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string pointer =
      "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') + "\nsize 12\n";
  std::vector<std::string> paths;
  std::vector<fs::path> binary;
  std::vector<std::pair<fs::path, std::uint64_t>> large;
  for (int i = 0; i < 1400; ++i) {
    const std::string n = std::to_string(i);
    std::string path;
    if (i == 701) {  // large, and without an extension: tracked by path
      path = "big/huge";
      fs::create_directories(repo / "big");
      sparse_file(repo / path, 100'000'000);
      large.emplace_back(repo / path, 100'000'000);
      binary.push_back(repo / path);
      paths.push_back(path);
      continue;
    }
    switch (i % 7) {
      case 0: path = "art/img" + n + ".png"; write_file(repo / path, png); binary.push_back(repo / path); break;
      case 1: path = "notes/t" + n + ".txt"; write_file(repo / path, "text " + n + "\n"); break;
      case 2: path = "ptr/p" + n + ".bin"; write_file(repo / path, pointer); break;
      case 3: path = "raw/n" + n; write_file(repo / path, std::string("x\0y", 3)); binary.push_back(repo / path); break;
      case 4: path = "gone/m" + n + ".missing"; break;
      case 5: path = "art/img0.png"; break;  // again: listed once
      case 6: path = "layers/l" + n + ".psd"; write_file(repo / path, std::string("8BPS\0\0", 6)); break;
    }
    paths.push_back(path);
  }
  auto channel = std::make_shared<ProgressChannel>(paths.size() + 16);
  auto scan = detect_large_binary_files(new_handles(), repo, paths, ProgressRelay{vcs::CancellationToken(), channel, nullptr});
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->lfs_extensions, (std::vector<std::string>{"png"}));
  EXPECT_EQ(scan->binary_files, binary);
  EXPECT_EQ(scan->large_files, large);
  EXPECT_EQ(scan->large_files_without_extension, (std::vector<fs::path>{repo / "big/huge"}));
  std::vector<ProgressUpdate> checking;
  for (const std::string& path : paths)
    checking.push_back(ProgressUpdate::message("Checking " + fs::path(path).filename().string()));
  EXPECT_EQ(channel->drain(), checking);
}

// Files of every kind the scan tells apart, in a new repository at `dir`.
std::vector<std::string> make_mixed_selection(const fs::path& repo) {
  write_file(repo / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
  write_file(repo / "a.psd", std::string("8BPS\0\0", 6));
  write_file(repo / "b.zip", "PK");
  write_file(repo / "c.dat2", std::string("x\0y", 3));
  write_file(repo / "d.dat2", "plain text, binary by its extension's cache");
  write_file(repo / "e.txt", "text");
  write_file(repo / "f.txt", std::string("\0", 1));
  write_file(repo / "img.xyz", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  write_file(repo / "pointer.bin", "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') +
                                       "\nsize 12\n");
  sparse_file(repo / "big.unknownext", 100'000'000);
  sparse_file(repo / "bigfile", 100'000'000);
  return {"a.psd", "b.zip", "c.dat2", "d.dat2", "e.txt", "f.txt", "img.xyz", "pointer.bin", "big.unknownext",
          "bigfile", "missing.dat2"};
}

std::string scan_summary(const GitExpected<LargeBinaryScan>& scan, const fs::path& repo) {
  if (!scan) return "error: " + scan.error().display();
  std::string out;
  auto rel = [&](const fs::path& p) { return p.lexically_relative(repo).string(); };
  for (const auto& p : scan->paths) out += "path " + p + "\n";
  for (const auto& e : scan->lfs_extensions) out += "lfs " + e + "\n";
  for (const auto& f : scan->binary_files) out += "binary " + rel(f) + "\n";
  for (const auto& [f, size] : scan->large_files) out += "large " + rel(f) + " " + std::to_string(size) + "\n";
  for (const auto& f : scan->large_files_without_extension) out += "by path " + rel(f) + "\n";
  // git lfs track writes the lines of one run in no fixed order.
  std::vector<std::string> lines;
  std::istringstream attributes(read_file(repo / ".gitattributes"));
  for (std::string line; std::getline(attributes, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Readings taken ahead, over the same, more or fewer files, or under other
// rules, give the scan a fresh reading gives.
TEST(DetectLargeBinaryFiles, ReadingsTakenAheadJudgeAsFreshReadings) {
  struct Case {
    const char* name;
    int read_ahead;  // 0 the same paths, 1 more paths in another order, 2 the first half
    bool rule_added_after;
  };
  for (const Case& c : {Case{"same", 0, false}, Case{"more", 1, false}, Case{"fewer", 2, false},
                        Case{"rules changed", 0, true}}) {
    TempDir tmp;
    const fs::path plain = make_repo(tmp / "plain");
    const fs::path ahead = make_repo(tmp / "ahead");
    const std::vector<std::string> paths = make_mixed_selection(plain);
    make_mixed_selection(ahead);
    std::vector<std::string> read = paths;
    if (c.read_ahead == 1) {
      std::reverse(read.begin(), read.end());
      read.emplace_back("a.psd");
      read.emplace_back("other.txt");
      write_file(ahead / "other.txt", std::string("\0", 1));
    }
    if (c.read_ahead == 2) read.resize(read.size() / 2);
    const LargeFileReadAhead readings = read_ahead_large_binary_scan(new_handles(), ahead, read, vcs::CancellationToken());
    EXPECT_FALSE(readings.files.empty()) << c.name;
    if (c.rule_added_after)
      for (const fs::path& repo : {plain, ahead})
        write_file(repo / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n*.dat2 filter=lfs\n");
    const std::string expected = scan_summary(detect_large_binary_files(new_handles(), plain, paths, ProgressRelay{}), plain);
    EXPECT_NE(expected.find("lfs zip"), std::string::npos) << expected;
    EXPECT_EQ(scan_summary(detect_large_binary_files(new_handles(), ahead, paths, ProgressRelay{}, &readings), ahead),
              expected)
        << c.name;
  }
}

// A file read ahead is judged by what was read, not read again.
TEST(DetectLargeBinaryFiles, ReadingsTakenAheadAreNotReadAgain) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "a.dat2", std::string("x\0y", 3));
  write_file(repo / "b.dat3", "text");
  const LargeFileReadAhead readings = read_ahead_large_binary_scan(new_handles(), repo, {"a.dat2", "b.dat3"},
                                                                  vcs::CancellationToken());
  write_file(repo / "a.dat2", "text now");
  write_file(repo / "b.dat3", std::string("x\0y", 3));
  auto scan = detect_large_binary_files(new_handles(), repo, {"a.dat2", "b.dat3"}, ProgressRelay{}, &readings);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->binary_files, (std::vector<fs::path>{repo / "a.dat2"}));
  auto fresh = detect_large_binary_files(new_handles(), repo, {"a.dat2", "b.dat3"}, ProgressRelay{});
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->binary_files, (std::vector<fs::path>{repo / "b.dat3"}));
}

// After routing, .gitattributes merges by union, whatever changed its own
// attributes since they were read ahead: the file itself, or a routed line
// that matches it (over a union merge from the attributes file of the config).
TEST(DetectLargeBinaryFiles, UnionMergeHoldsWhenItsAttributesChangedAfterTheReadAhead) {
  struct Case {
    const char* name;
    const char* file;           // routed
    bool union_in_config;       // core.attributesFile gives .gitattributes merge=union
    bool union_written_after;   // .gitattributes gets the union line after the read-ahead
  };
  for (const Case& c : {Case{"unchanged", "a.zip", false, false}, Case{"file changed", "a.zip", false, true},
                        Case{"routed line matches it", "x.gitattributes", true, false}}) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    write_file(repo / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
    if (c.union_in_config) {
      write_file(tmp / "attributes", ".gitattributes merge=union\n");
      git_ok(repo, {"config", "core.attributesFile", (tmp / "attributes").string()});
    }
    sparse_file(repo / c.file, 100'000'000);
    const LargeFileReadAhead readings = read_ahead_large_binary_scan(new_handles(), repo, {c.file}, vcs::CancellationToken());
    EXPECT_TRUE(readings.merge_report.has_value()) << c.name;
    if (c.union_written_after)
      write_file(repo / ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n.gitattributes merge=union\n");
    auto scan = detect_large_binary_files(new_handles(), repo, {c.file}, ProgressRelay{}, &readings);
    ASSERT_TRUE(scan) << c.name << ": " << scan.error().display();
    EXPECT_EQ(git_ok(repo, {"check-attr", "merge", "--", ".gitattributes"}), ".gitattributes: merge: union\n") << c.name;
    const std::string attributes = read_file(repo / ".gitattributes");
    std::size_t unions = 0;
    for (std::size_t at = attributes.find("merge=union"); at != std::string::npos; at = attributes.find("merge=union", at + 1))
      ++unions;
    EXPECT_EQ(unions, 1u) << c.name << ":\n" << attributes;
  }
}

TEST(DetectLargeBinaryFiles, EmptyFilesAreNotBinary) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "empty.cfg", "");
  write_file(repo / "next.cfg", "key = value\n");
  write_file(repo / "EMPTY", "");
  EXPECT_EQ(detect_mime_type(""), "");
  auto scan = detect_large_binary_files(new_handles(), repo, {"empty.cfg", "next.cfg", "EMPTY"}, ProgressRelay{});
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_TRUE(scan->binary_files.empty()) << scan->binary_files.front()
                                          << ": an empty file is not binary, nor are later files of its extension";
  EXPECT_TRUE(scan->lfs_extensions.empty());
}


// A rule git applies is one the scan knows, whatever line endings or
// byte-order mark the .gitattributes was saved with: a file it routes to LFS
// is neither reported as binary nor routed again.
TEST(DetectLargeBinaryFiles, RulesAreReadAsGitReadsThem) {
  struct Case {
    const char* name;
    std::string attributes;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"plain", "*.dat2 filter=lfs diff=lfs merge=lfs -text\nraw/blob filter=lfs\n"},
      {"crlf", "*.dat2 filter=lfs diff=lfs merge=lfs -text\r\nraw/blob filter=lfs\r\n"},
      {"bom before an extension rule", bom + "*.dat2 filter=lfs diff=lfs merge=lfs -text\nraw/blob filter=lfs\n"},
      {"bom before a path rule", bom + "raw/blob filter=lfs\r\n*.dat2 filter=lfs\r\n"},
      {"bom and no final newline", bom + "raw/blob filter=lfs\n*.dat2 filter=lfs"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    write_file(repo / ".gitattributes", c.attributes);
    fs::create_directories(repo / "raw");
    write_file(repo / "a.dat2", std::string("x\0y", 3));
    write_file(repo / "raw/blob", std::string("x\0y", 3));
    ASSERT_EQ(git_ok(repo, {"check-attr", "filter", "--", "a.dat2", "raw/blob"}),
              "a.dat2: filter: lfs\nraw/blob: filter: lfs\n")
        << c.name;
    auto scan = detect_large_binary_files(new_handles(), repo, {"a.dat2", "raw/blob"}, ProgressRelay{});
    ASSERT_TRUE(scan) << c.name << ": " << scan.error().display();
    EXPECT_TRUE(scan->binary_files.empty()) << c.name << ": " << scan->binary_files.front();
    EXPECT_TRUE(scan->lfs_extensions.empty()) << c.name;
    EXPECT_EQ(read_file(repo / ".gitattributes"), c.attributes) << c.name;
  }
}
// Routing keeps the line ends the user saved .gitattributes with, although
// git-lfs writes it back with "\n": a file kept with "\r\n" gets no lines in
// another line end, and no line of it changes its own.
TEST(DetectLargeBinaryFiles, RoutingKeepsTheLineEndsOfTheAttributes) {
  struct Case {
    const char* name;
    const char* attributes;
    const char* routed;
  };
  const std::string psd = "*.psd filter=lfs diff=lfs merge=lfs -text";
  const Case cases[] = {
      {"crlf", "# mine\r\n*.txt text\r\n", "# mine\r\n*.txt text\r\n@\r\n.gitattributes merge=union\r\n"},
      {"crlf without final newline", "# mine\r\n*.txt text",
       "# mine\r\n*.txt text\r\n@\r\n.gitattributes merge=union\r\n"},
      {"crlf line git-lfs rewrites", "# mine\r\n*.psd -text\r\n", "# mine\r\n@\r\n.gitattributes merge=union\r\n"},
      {"mixed", "# mine\n*.txt text\r\n", "# mine\n*.txt text\r\n@\r\n.gitattributes merge=union\r\n"},
      {"lf", "# mine\n*.txt text\n", "# mine\n*.txt text\n@\n.gitattributes merge=union\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    write_file(repo / ".gitattributes", c.attributes);
    write_file(repo / "a.psd", std::string("8BPS\0\0", 6));
    auto scan = detect_large_binary_files(new_handles(), repo, {"a.psd"}, ProgressRelay{});
    ASSERT_TRUE(scan) << c.name << ": " << scan.error().display();
    EXPECT_EQ(scan->lfs_extensions, (std::vector<std::string>{"psd"})) << c.name;
    std::string routed = c.routed;
    routed.replace(routed.find('@'), 1, psd);
    EXPECT_EQ(read_file(repo / ".gitattributes"), routed) << c.name;
    EXPECT_EQ(git_ok(repo, {"check-attr", "filter", "merge", "--", "a.psd", ".gitattributes"}),
              "a.psd: filter: lfs\na.psd: merge: lfs\n.gitattributes: filter: unspecified\n"
              ".gitattributes: merge: union\n")
        << c.name;
  }
}

// A named pipe that nobody writes to, selected itself or through a link, is
// judged like an empty file instead of holding the scan (and its read-ahead)
// until a writer appears.
TEST(DetectLargeBinaryFiles, NamedPipesDoNotStallTheScan) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  ASSERT_EQ(::mkfifo((repo / "pipe.dat2").c_str(), 0644), 0);
  fs::create_symlink("pipe.dat2", repo / "to-pipe");
  write_file(repo / "c.dat3", std::string("x\0y", 3));
  const std::vector<std::string> paths = {"pipe.dat2", "to-pipe", "c.dat3"};
  const LargeFileReadAhead readings = read_ahead_large_binary_scan(new_handles(), repo, paths, vcs::CancellationToken());
  EXPECT_EQ(readings.files.size(), paths.size());
  for (const LargeFileReadAhead* ahead : {static_cast<const LargeFileReadAhead*>(nullptr), &readings}) {
    auto scan = detect_large_binary_files(new_handles(), repo, paths, ProgressRelay{}, ahead);
    ASSERT_TRUE(scan) << scan.error().display();
    EXPECT_EQ(scan->binary_files, (std::vector<fs::path>{repo / "c.dat3"}));
    EXPECT_TRUE(scan->large_files.empty());
  }
}

// A .gitattributes link that leaves the working tree (as a clone can bring)
// is never written through: routing is refused and the target stays as it
// was, or absent. Its target is not read either, so one that never ends
// cannot stall a scan that routes nothing.
TEST(DetectLargeBinaryFiles, AttributesLinkedOutsideAreNeverWritten) {
  struct Case {
    const char* name;
    const char* outside;  // the link's target in the temporary folder, or an absolute path
    const char* content;  // the target's content; nullptr leaves it absent
  };
  for (const Case& c : {Case{"file outside", "outside.txt", "keep\n"}, Case{"dangling", "nowhere.txt", nullptr},
                        Case{"endless", "/dev/zero", nullptr}}) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const fs::path target = fs::path(c.outside).is_absolute() ? fs::path(c.outside) : tmp / c.outside;
    if (c.content) write_file(target, c.content);
    fs::create_symlink(target, repo / ".gitattributes");
    write_file(repo / "a.zip", "PK");
    write_file(repo / "t.txt", "text");

    auto plain = detect_large_binary_files(new_handles(), repo, {"t.txt"}, ProgressRelay{});
    ASSERT_TRUE(plain) << c.name << ": " << plain.error().display();
    EXPECT_EQ(plain->paths, (std::vector<std::string>{"t.txt"})) << c.name;
    auto routed = detect_large_binary_files(new_handles(), repo, {"a.zip"}, ProgressRelay{});
    ASSERT_FALSE(routed) << c.name;
    EXPECT_TRUE(routed.error().is<vcs::vcs_errors::Internal>()) << c.name << ": " << routed.error().display();
    if (c.content) {
      EXPECT_EQ(read_file(target), c.content) << c.name;
    } else if (!fs::path(c.outside).is_absolute()) {
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(repo / ".gitattributes")) << c.name;
  }
}

// A large file is tracked by a line that matches it and no other file,
// whatever its name holds; a name no line can hold is refused before any
// line is written.
TEST(DetectLargeBinaryFiles, TrackedNamesMatchOnlyTheirFile) {
  struct Case {
    const char* large;  // the large file, tracked
    const char* decoy;  // a small file its line must not match
  };
  const Case cases[] = {{"data[1]", "data1"},   {"a*b", "axb"},     {"?q", "xq"},
                        {"!bang", "bang"},      {"#hash", "hash"},  {"sp ace ", "sp ace"},
                        {"sub/in[2]", "sub/in2"}, {"\"quoted", "quoted"}, {"big.x[1]", "other.x1"}};
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  fs::create_directory(repo / "sub");
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    sparse_file(repo / c.large, 100'000'000);
    write_file(repo / c.decoy, "small text");
    paths.emplace_back(c.large);
  }
  auto scan = detect_large_binary_files(new_handles(), repo, paths, ProgressRelay{});
  ASSERT_TRUE(scan) << scan.error().display();
  const std::string attributes = read_file(repo / ".gitattributes");
  auto filter = [&](const std::string& name) {
    const std::string out = git_ok(repo, {"check-attr", "-z", "filter", "--", name});
    return out.substr(out.rfind('\0', out.size() - 2) + 1);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter(c.large), std::string("lfs") + '\0') << c.large << " in\n" << attributes;
    EXPECT_EQ(filter(c.decoy), std::string("unspecified") + '\0') << c.decoy << " in\n" << attributes;
  }

  for (const char* name : {"tab\tname", "line\nbreak", "back\\slash"}) {
    TempDir other;
    const fs::path r = make_repo(other / "r");
    write_file(r / ".gitattributes", "*.zip filter=lfs diff=lfs merge=lfs -text\n");
    sparse_file(r / name, 100'000'000);
    auto refused = detect_large_binary_files(new_handles(), r, {name}, ProgressRelay{});
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is<vcs::vcs_errors::Internal>()) << refused.error().display();
    EXPECT_EQ(read_file(r / ".gitattributes"), "*.zip filter=lfs diff=lfs merge=lfs -text\n") << name;
  }
}

// git matches attribute patterns letter for letter: a file is routed by a
// pattern spelt as its own name spells it, and a rule spelt otherwise does
// not make it routed already.
TEST(DetectLargeBinaryFiles, RoutingMatchesTheLettersOfTheName) {
  struct Case {
    const char* name;
    const char* attributes;  // before the scan
    const char* file;
    bool large;
    std::vector<std::string> routed;  // lfs_extensions
  };
  const Case cases[] = {
      {"upper-case extension", "", "image.PNG", false, {"PNG"}},
      {"lower-case rule, upper-case file", "*.png filter=lfs diff=lfs merge=lfs -text\n", "image.PNG", false, {"PNG"}},
      {"upper-case rule, lower-case file", "*.PSD filter=lfs diff=lfs merge=lfs -text\n", "a.psd", false, {"psd"}},
      {"non-ASCII capital in the extension", "", "scan.\xC3\x84RT", true, {"\xC3\x84RT"}},
      {"rule spelt as the file", "*.PNG filter=lfs diff=lfs merge=lfs -text\n", "image.PNG", false, {}},
      {"path rule in other letters", "BigFile filter=lfs diff=lfs merge=lfs -text\n", "bigfile", true, {}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    if (*c.attributes != '\0') write_file(repo / ".gitattributes", c.attributes);
    if (c.large) sparse_file(repo / c.file, 100'000'000);
    else write_file(repo / c.file, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    auto scan = detect_large_binary_files(new_handles(), repo, {c.file}, ProgressRelay{});
    ASSERT_TRUE(scan) << c.name << ": " << scan.error().display();
    EXPECT_EQ(scan->lfs_extensions, c.routed) << c.name;
    EXPECT_EQ(git_ok(repo, {"-c", "core.quotepath=false", "check-attr", "filter", "--", c.file}),
              std::string(c.file) + ": filter: lfs\n")
        << c.name << ", attributes:\n" << read_file(repo / ".gitattributes");
  }
}

TEST(DetectLargeBinaryFiles, UnreadableAttributesAndCancellation) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  write_file(repo / "b.zip", "PK");
  const fs::path attributes = repo / ".gitattributes";
  // A named pipe is refused rather than waited on; a stuck scan is let go by
  // a peer that opens the pipe and leaves, so the test fails instead of hanging.
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "folder");
    if (pipe) {
      ASSERT_EQ(::mkfifo(attributes.c_str(), 0600), 0);
    } else {
      fs::create_directory(attributes);
    }
    auto scan = std::async(std::launch::async,
                           [&] { return detect_large_binary_files(new_handles(), repo, {"b.zip"}, ProgressRelay{}); });
    if (scan.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the scan waits on the pipe";
      do {
        const int fd = ::open(attributes.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      } while (scan.wait_for(std::chrono::seconds(1)) != std::future_status::ready);
    }
    auto unreadable = scan.get();
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is<vcs::vcs_errors::Io>()) << unreadable.error().display();
    EXPECT_EQ(fs::symlink_status(attributes).type(), pipe ? fs::file_type::fifo : fs::file_type::directory)
        << "never rewritten as if empty";
    fs::remove(attributes);
  }

  vcs::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = detect_large_binary_files(new_handles(), repo, {"b.zip"}, ProgressRelay{cancelled, nullptr, nullptr});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is<vcs::vcs_errors::Cancelled>());
  EXPECT_FALSE(fs::exists(repo / ".gitattributes")) << "nothing tracked";

}

}  // namespace
}  // namespace tw2::git::test
