/*
 * Writes byte patterns to real files and compares the answer of the conflict marker scan. The
 * table pins down what counts as a marker: a line that begins with seven equal marker characters
 * and a space, in UTF-8 or in UTF-16 with a byte order mark. Further cases move markers and
 * characters across the boundary between two read chunks and mix in invalid bytes. The remaining
 * tests give the scan paths that are missing or are not regular files, which must yield an answer
 * and neither an error nor a hang.
 */
#include "vossel/util/conflict_markers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "util_test_support.hpp"

namespace vossel::util::test {
namespace {

using Scan = ConflictMarkerScan;

// Pairs each byte with a zero byte, which is right for ASCII input only: 'a' becomes 61 00 in
// little-endian and 00 61 in big-endian order.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// Counts from 1, so numbered_lines(9) puts whatever is appended on the tenth line.
std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(ConflictMarkers, ScansTheContentOfFiles) {
  const std::string le_bom("\xFF\xFE", 2);
  const std::string be_bom("\xFE\xFF", 2);
  const std::string text16 = "first\r\n<<<<<<< mine\r\nsecond\r\n";
  // A chunk boundary falls inside the marker prefix and, in the second file,
  // inside a three-byte character.
  const std::string straddling = std::string(kConflictScanChunk - 4, 'a') + "\n<<<<<<< mine\n";
  // In the straddling text the newline sits at offset kConflictScanChunk - 4, leaving three '<'
  // before the boundary and four after it. Here the first byte of the character ends one chunk and
  // its other two open the next, so the scan must not judge the chunks separately.
  const std::string split_char = std::string(kConflictScanChunk - 1, 'a') + "\xE2\x82\xAC\n";
  struct Case {
    const char* name;
    std::string content;
    Scan expected;
  };
  // In unmarked text the order decides: invalid bytes on an earlier line end the search, while a
  // marker found before them stands. A UTF-8 mark belongs to the first line, which then no longer
  // begins with the marker. The UTF-16 straddling row puts its newline at byte kConflictScanChunk
  // - 4, so one '<' lies before the boundary and six after. One row splits its literal before "a",
  // because the letter would otherwise be read as a further digit of the hex escape.
  const Case cases[] = {
      {"marker on the tenth line", numbered_lines(9) + "<<<<<<< ours\nafter\n", Scan::MarkersPresent},
      {"seven '<' without the space", "a\n<<<<<<<\nb\n", Scan::NoMarkers},
      {"seven '='", "a\n=======\nb\n", Scan::NoMarkers},
      {"last line without a newline", "a\n||||||| base", Scan::MarkersPresent},
      {"crlf line ends", "a\r\n>>>>>>> theirs\r\nb\r\n", Scan::MarkersPresent},
      {"seven '>' then crlf", "a\r\n>>>>>>>\r\nb\r\n", Scan::NoMarkers},
      {"markers inside a line", "text <<<<<<< mine\n <<<<<<< mine\n", Scan::NoMarkers},
      {"mixed marker characters", "<<<<<<> mine\n", Scan::NoMarkers},
      {"empty file", "", Scan::NoMarkers},
      {"straddles the chunk boundary", straddling, Scan::MarkersPresent},
      {"character split by the chunk boundary", split_char, Scan::NoMarkers},
      {"utf-16le with mark", le_bom + utf16(text16, false), Scan::MarkersPresent},
      {"utf-16be with mark", be_bom + utf16(text16, true), Scan::MarkersPresent},
      {"utf-16le without mark", utf16(text16, false), Scan::NoMarkers},
      {"utf-16le marker straddles the chunk boundary",
       le_bom + utf16(std::string(kConflictScanChunk / 2 - 3, 'a') + "\n<<<<<<< mine\n", false), Scan::MarkersPresent},
      {"utf-16le with mark, no marker", le_bom + utf16("plain\ntext\n", false), Scan::NoMarkers},
      {"utf-16le lone surrogate", le_bom + utf16("plain\n", false) + std::string("\x00\xD8x\x00", 4), Scan::NoMarkers},
      {"utf-8 mark before a first-line marker", "\xEF\xBB\xBF<<<<<<< mine\n", Scan::NoMarkers},
      {"utf-8 mark, marker further down", "\xEF\xBB\xBF" "a\n<<<<<<< mine\n", Scan::MarkersPresent},
      {"utf-32 mark", std::string("\xFF\xFE\x00\x00", 4) + "<\0\0\0<\0\0\0", Scan::NoMarkers},
      // Marked text is read whole, so a line that is not UTF-8 ends nothing.
      {"utf-32 mark, marker line further down", std::string("\xFF\xFE\x00\x00\n\x80\n", 7) + "<<<<<<< mine\n",
       Scan::MarkersPresent},
      {"utf-32 mark on the marker's own line", std::string("\xFF\xFE\x00\x00", 4) + "<<<<<<< mine\n", Scan::NoMarkers},
      {"invalid utf-8 before a marker", "\xC3\x28 binary\n<<<<<<< mine\n", Scan::NoMarkers},
      {"character cut short by the line end", "abc\xE2\x82\n<<<<<<< mine\n", Scan::NoMarkers},
      {"marker line holding invalid utf-8", "<<<<<<< mine\xFF\n", Scan::NoMarkers},
      {"invalid utf-8 after a marker", "<<<<<<< mine\n\xFF\xFE\n", Scan::MarkersPresent},
      {"invalid utf-8 without markers", "text\n\x80\x81\n", Scan::NoMarkers},
      {"surrogate encoded in utf-8", "a\n\xED\xA0\x80\n", Scan::NoMarkers},
      {"truncated character at the end", "abc\xE2\x82", Scan::NoMarkers},
      {"marker after invalid bytes past a chunk", std::string(kConflictScanChunk + 10, '\xFF') + "\n>>>>>>> b\n",
       Scan::NoMarkers},
      {"marker after a valid line past a chunk", std::string(kConflictScanChunk + 10, 'a') + "\n>>>>>>> b\n",
       Scan::MarkersPresent},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // All cases share this path, so each relies on write_file replacing the content of the one
    // before.
    const auto path = dir / "merged.txt";
    write_file(path, c.content);
    auto result = run_await(scan_file_for_conflict_markers(path));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(ConflictMarkers, AMissingFileIsReportedAsMissing) {
  TempDir dir;
  auto result = run_await(scan_file_for_conflict_markers(dir / "absent.txt"));
  // A missing file is an ordinary answer of the scan; the error side stays unused.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Scan::FileMissing);
}

TEST(ConflictMarkers, APathThatCannotBeOpenedAsAFileHasNoMarkers) {
  TempDir dir;
  // A directory opens but is not a regular file.
  auto directory = run_await(scan_file_for_conflict_markers(dir.path()));
  ASSERT_TRUE(directory.has_value()) << directory.error().display();
  EXPECT_EQ(*directory, Scan::NoMarkers);

  // A socket cannot be opened at all (also for a privileged user).
  const auto socket_path = dir / "merged.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path field of a socket address is a small fixed array, and a long temporary directory
  // could overrun it in the strcpy below. The strict comparison keeps room for the terminating
  // zero.
  ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  auto socket = run_await(scan_file_for_conflict_markers(socket_path));
  ::close(fd);
  ASSERT_TRUE(socket.has_value()) << socket.error().display();
  EXPECT_EQ(*socket, Scan::NoMarkers);

  // A named pipe without a writer must not hold the scan.
  const auto fifo_path = dir / "merged.fifo";
  // A plain blocking open of a pipe for reading waits until a writer appears. None ever does here,
  // so a scan that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  auto fifo = run_await(scan_file_for_conflict_markers(fifo_path));
  ASSERT_TRUE(fifo.has_value()) << fifo.error().display();
  EXPECT_EQ(*fifo, Scan::NoMarkers);
}

}  // namespace
}  // namespace vossel::util::test
