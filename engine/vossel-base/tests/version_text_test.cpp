/*
 * Tests the version text a program reports and the stamping that writes a build label into an
 * already built executable. The label sits in a fixed 96-byte area behind a marker; decoding reads
 * it up to the first zero byte and gives "local" when it is empty. Stamping finds the marker in
 * the file and replaces the area, which is checked by running a stamped copy of a probe program.
 * The refusal cases use small handmade files instead.
 */
#include "vossel/base/version_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process_support.hpp"

namespace vossel::base {
namespace {

using Area = std::array<std::uint8_t, kVersionLabelSize>;

// Unused bytes stay zero, which is what ends a short label, and input longer than the area is cut
// off. Copying by size keeps embedded zeros.
Area area_of(std::string_view bytes) {
  Area area{};
  for (std::size_t i = 0; i < bytes.size() && i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(bytes[i]);
  return area;
}

TEST(VersionText, UnlabelledBuildIsLocal) {
  EXPECT_EQ(engine_version_text(), "0.13.1-nightly+local");
  // Equal addresses show that a reference to one stored string is returned, not a fresh string per
  // call.
  EXPECT_EQ(&engine_version_text(), &engine_version_text());  // computed once
  EXPECT_EQ(executing_command_log_text("status"), "Executing command: status 0.13.1-nightly+local");
}

TEST(VersionText, LabelsAreDecodedFromTheArea) {
  EXPECT_EQ(decode_build_label(area_of("")), "local");
  EXPECT_EQ(decode_build_label(area_of("ci-2024.3")), "ci-2024.3");
  EXPECT_EQ(decode_build_label(area_of(std::string_view("ab\0cd", 5))), "ab");  // ends at the first zero
  const std::string full(96, 'x');
  EXPECT_EQ(decode_build_label(area_of(full)), full);  // no zero byte: all 96 are used
  // A byte that is not valid UTF-8 decodes to U+FFFD, the bytes EF BF BD. The '1' is added
  // separately because "\xFF1" would be read as a single, too large hex escape.
  EXPECT_EQ(decode_build_label(area_of(std::string("rc\xFF") + '1')), std::string("rc\xEF\xBF\xBD") + '1');
}

// Reads what a program prints until it ends.
std::string run_and_read(const std::filesystem::path& program, const std::filesystem::path& cwd) {
  test::Child child(program, nullptr, {}, cwd);
  std::string out;
  // A zero character marks the end of output. The 60 seconds are passed for each character, not
  // for the whole run.
  for (char c; (c = child.read_char(std::chrono::seconds(60))) != '\0';) out.push_back(c);
  EXPECT_EQ(child.wait(), 0);
  return out;
}

TEST(VersionText, AStampedProgramReportsItsLabel) {
  test::TempDir dir;
  const std::filesystem::path program = dir.path() / "probe";
  // Stamping rewrites the file, so it works on a copy and leaves the built probe unlabelled for
  // other runs.
  std::filesystem::copy_file(testing::test_program(VOSSEL_VERSION_PROBE), program);
  EXPECT_EQ(run_and_read(program, dir.path()), "0.13.1-nightly+local");

  ASSERT_TRUE(stamp_build_label(program, "nightly-7f3a").has_value());
  EXPECT_EQ(run_and_read(program, dir.path()), "0.13.1-nightly+nightly-7f3a");

  const std::string full(96, 'z');
  ASSERT_TRUE(stamp_build_label(program, full).has_value());
  EXPECT_EQ(run_and_read(program, dir.path()), "0.13.1-nightly+" + full);

  // Stamping over 96 z's with an empty label must clear the whole area; any byte left behind would
  // show up in the version.
  ASSERT_TRUE(stamp_build_label(program, "").has_value());
  EXPECT_EQ(run_and_read(program, dir.path()), "0.13.1-nightly+local");
}

TEST(VersionText, StampingRefusesWhatItCannotPlace) {
  test::TempDir dir;
  EXPECT_EQ(stamp_build_label(dir.path() / "missing", "x").error(), StampLabelError::Unreadable);
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_EQ(stamp_build_label(dir.path() / "folder", "x").error(), StampLabelError::Unreadable);
  // The label is checked before the file is opened: the same missing path gave Unreadable above,
  // but a label one byte over 96 is reported first.
  EXPECT_EQ(stamp_build_label(dir.path() / "missing", std::string(97, 'x')).error(), StampLabelError::LabelTooLong);
  EXPECT_EQ(stamp_build_label(dir.path() / "missing", "bad\xFF").error(), StampLabelError::LabelNotText);
  // The explicit length carries the zero byte into the label. Decoding stops at a zero, so such a
  // label would read back as just "a".
  EXPECT_EQ(stamp_build_label(dir.path() / "missing", std::string_view("a\0b", 3)).error(),
            StampLabelError::LabelNotText);

  const std::filesystem::path plain = dir.path() / "plain";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // stamping reads it.
  std::ofstream(plain) << "no slot in here";
  EXPECT_EQ(stamp_build_label(plain, "x").error(), StampLabelError::MarkerMissing);

  // The marker is assembled here so this test binary holds no second copy.
  const std::string marker = std::string("vossel-build-version-slot") + "/v1:8e41f";
  const std::filesystem::path twice = dir.path() / "twice";
  // Two complete slots: with no way to tell which one the program reads, stamping refuses rather
  // than picking one.
  std::ofstream(twice, std::ios::binary) << marker << std::string(96, '\0') << marker << std::string(96, '\0');
  EXPECT_EQ(stamp_build_label(twice, "x").error(), StampLabelError::MarkerAmbiguous);

  const std::filesystem::path truncated = dir.path() / "truncated";
  // Only 10 of the 96 label bytes follow the marker. A slot cut short counts as no slot, so a
  // label is never written past the end of the file.
  std::ofstream(truncated, std::ios::binary) << marker << std::string(10, '\0');
  EXPECT_EQ(stamp_build_label(truncated, "x").error(), StampLabelError::MarkerMissing);
  EXPECT_FALSE(stamp_label_error_message(StampLabelError::MarkerAmbiguous).empty());
}

}  // namespace
}  // namespace vossel::base
