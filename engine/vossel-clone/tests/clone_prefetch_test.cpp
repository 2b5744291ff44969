/*
 * Checks how prefetch settings are read: a depth given as text, and a list file whose lines hold a
 * path, a tab and numbers. List parsing is tested on bytes in memory, apart from the reader, where
 * size, file type and I/O errors decide whether there are any bytes to parse. Unusable input leads
 * to a default, a skipped line or no bytes, and the log is checked for the exact reason.
 */
#include "vossel/clone/clone_prefetch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "vossel/base/log_sink.hpp"
#include "vossel/testing/log_capture.hpp"
#include "vossel/testing/temp_dir.hpp"

namespace vossel::clone {
namespace {

using Kind = TreePrefetchDepth::Kind;

TEST(TreePrefetchDepths, ValuesAsATable) {
  struct Case {
    std::optional<std::string> value;
    TreePrefetchDepth depth;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, {Kind::Blocks, 0}, false},
      {"  ALL \t", {Kind::All, 0}, false},
      {"BloCKs", {Kind::Blocks, 0}, false},
      {"0", {Kind::Off, 0}, false},
      {"+12", {Kind::Levels, 12}, false},
      {"4294967295", {Kind::Levels, 4'294'967'295u}, false},
      {"\u00a07\u3000", {Kind::Levels, 7}, false},
      {"4294967296", {Kind::Blocks, 0}, true},
      {"-1", {Kind::Blocks, 0}, true},
      {"", {Kind::Blocks, 0}, true},
      {"+", {Kind::Blocks, 0}, true},
      {"1.5", {Kind::Blocks, 0}, true},
      {"two", {Kind::Blocks, 0}, true},
      {"++3", {Kind::Blocks, 0}, true},
      {std::string("\xff"), {Kind::Blocks, 0}, false},
  };
  for (const Case& c : cases) {
    vossel::testing::LogCapture log(base::kLogError);
    // A null pointer stands for an unset variable and is silent, unlike an empty value, which is
    // logged.
    const std::string* value = c.value ? &*c.value : nullptr;
    EXPECT_EQ(parse_tree_prefetch_depth(value), c.depth) << (c.value ? *c.value : "<unset>");
    const std::string message = "VOSSEL_TREE_PREFETCH_DEPTH=" + c.value.value_or("") +
                                " is not a level count, `all` or `blocks`; the tree prefetch uses its default";
    EXPECT_EQ(log.count(message), c.logged ? 1u : 0u) << (c.value ? *c.value : "<unset>");
  }
}

// Pairs each path with its directory flag in list order, so one comparison covers spelling, kind
// and order.
std::vector<std::pair<std::string, bool>> paths_of(const PrefetchList& list) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& p : list.paths) out.emplace_back(path::path_ref_as_str(p.path), p.is_directory);
  return out;
}

PrefetchList parse(std::string_view text) {
  return parse_prefetch_file(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(PrefetchFiles, LinesPathsAndNumbers) {
  // Numbers are separated by runs of blanks. "x" and "-4" are skipped without ending the line, and
  // "+5" counts as 5.
  const auto list = parse("a/b\t1 2  3 x -4 +5\n");
  EXPECT_EQ(paths_of(list), (std::vector<std::pair<std::string, bool>>{{"a/b", false}}));
  EXPECT_EQ(list.numbers, (std::vector<std::uint64_t>{1, 2, 3, 5}));

  // CRLF ends a line just as LF does, and the last line needs no ending.
  EXPECT_EQ(paths_of(parse("x\r\ny/\r\nz")), paths_of(parse("x\ny/\nz\n")));
  EXPECT_EQ(paths_of(parse("x\r\ny/\r\nz")), (std::vector<std::pair<std::string, bool>>{{"x", false}, {"y", true}, {"z", false}}));

  // A trailing slash marks a directory. Duplicates are dropped by path and kind together, so
  // "dir/" and "dir" both stay while the second "dir/" goes.
  EXPECT_EQ(paths_of(parse("dir/\ndir\ndir/\n")),
            (std::vector<std::pair<std::string, bool>>{{"dir", true}, {"dir", false}}));
  // Numbers are made unique across lines, in the order first seen: the second 3 is dropped.
  EXPECT_EQ(parse("p\t7 3\nq\t3 9\n").numbers, (std::vector<std::uint64_t>{7, 3, 9}));
  const auto tab_first = parse("\t4 5\n");
  EXPECT_TRUE(tab_first.paths.empty());
  EXPECT_EQ(tab_first.numbers, (std::vector<std::uint64_t>{4, 5}));
  // A leading slash is removed before duplicates are compared, so the first two lines are one
  // file.
  EXPECT_EQ(paths_of(parse("/a/b\na/b\na/b/\n")),
            (std::vector<std::pair<std::string, bool>>{{"a/b", false}, {"a/b", true}}));
  EXPECT_EQ(paths_of(parse("/\n")), (std::vector<std::pair<std::string, bool>>{{"", true}}));
  // The largest 64-bit value is kept; one more overflows and is skipped instead of wrapping to 0.
  EXPECT_EQ(parse("n\t18446744073709551615 18446744073709551616\n").numbers,
            (std::vector<std::uint64_t>{18'446'744'073'709'551'615ull}));
}

TEST(PrefetchFiles, UnusableLinesAddNothingAndTheirNeighboursCount) {
  // The invalid UTF-8 line loses its 8 along with its path, whereas "../up" is rejected only as a
  // path and still gives 9. The blank after \xfe also ends the escape, which would otherwise
  // swallow the hex digits of "bad".
  const std::string text = std::string("before\n\xff\xfe bad\t8\n../up\t9\n\n") + "c:/drive\nafter\n";
  const auto list = parse(text);
  EXPECT_EQ(paths_of(list), (std::vector<std::pair<std::string, bool>>{{"before", false}, {"after", false}}));
  EXPECT_EQ(list.numbers, (std::vector<std::uint64_t>{9}));  // a rejected path keeps its numbers
}

TEST(PrefetchFiles, AFileOverTheLimitIsRefusedWithTheLimitMessage) {
  vossel::testing::TempDir dir;
  const auto big = dir / "big";
  { std::ofstream(big).put('\n'); }
  // Growing the file by resizing avoids writing 128 MiB. One byte over the limit is the smallest
  // size to be refused.
  std::filesystem::resize_file(big, kPrefetchFileByteLimit + 1);
  vossel::testing::LogCapture log(base::kLogError);
  EXPECT_FALSE(read_prefetch_file(big));
  EXPECT_EQ(log.count("Prefetch file " + big.string() +
                      " was not read, nothing is prefetched from it: 134217729 bytes exceeds the 134217728 byte "
                      "prefetch file limit"),
            1u);
  // The reason reads as the engine's I/O errors do.
  EXPECT_FALSE(read_prefetch_file(dir / "missing"));
  EXPECT_EQ(log.count("Prefetch file " + (dir / "missing").string() +
                      " was not read, nothing is prefetched from it: No such file or directory (os error 2)"),
            1u);
  // A named pipe is not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that waited would hang the test.
  EXPECT_FALSE(read_prefetch_file(dir / "pipe"));
  EXPECT_EQ(log.count("Prefetch file " + (dir / "pipe").string() +
                      " was not read, nothing is prefetched from it: not a regular file"),
            1u);
  const auto small = dir / "small";
  { std::ofstream(small) << "a\n"; }
  auto bytes = read_prefetch_file(small);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 2u);
}

TEST(PrefetchFiles, AnUnreadFileIsNotLoggedWhenLoggingIsOff) {
  vossel::testing::TempDir dir;
  // The capture is set to the off level, so an empty list shows that the failure, still returned
  // as no bytes, was not reported.
  vossel::testing::LogCapture log(base::kLogOff);
  EXPECT_FALSE(read_prefetch_file(dir / "missing"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace vossel::clone
