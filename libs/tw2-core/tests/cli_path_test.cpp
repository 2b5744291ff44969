// The command line's PATH block in real profile files of a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vossel/testing/test_support.hpp>

#include "tw2/core/cli_path.hpp"

namespace tw2::core {
namespace {

namespace fs = std::filesystem;

// A missing file gives nullopt and an empty one "", so comparisons with "" also prove that the
// file exists.
std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content and creates missing parent folders, so tests can put down a tool or
// marker in one call.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own home, marker path and two tool folders, one outside the home and one
// inside. Both hold a file "tw", so both tools count as present until a test deletes it. The
// marker's folder is not created, which leaves that to the code under test.
class CliPath : public ::testing::Test {
 protected:
  CliPath() {
    fs::create_directories(home_);
    for (const auto& tool : {tool_a_, tool_b_}) write(tool / "tw", "#!/bin/sh\n");
  }
  std::expected<void, std::string> run(const fs::path& tool, bool install = true) {
    return update_cli_path_block(home_, tool, marker_, install);
  }
  // The paths below are built from dir_, and tool_b_ from home_, in declaration order; dir_ must
  // stay first.
  vossel::testing::TempDir dir_;
  const fs::path home_ = dir_.path() / "home";
  const fs::path marker_ = dir_.path() / "data" / "shell-path";
  const fs::path tool_a_ = dir_.path() / "opt" / "tarnwick";
  const fs::path tool_b_ = home_ / "Applications" / "tarnwick";
};

TEST(CliPathText, BlockSafeFoldersAndParsing) {
  const std::string block = cli_path_block("/opt/tarnwick");
  // Spelled out rather than built from the constants, so a change to the block's text, which
  // profiles already contain, fails here.
  EXPECT_EQ(block,
            "# >>> Tarnwick: the tw command line >>>\n"
            "case \":${PATH}:\" in *\":/opt/tarnwick:\"*) ;; *) export PATH=\"${PATH:+$PATH:}/opt/tarnwick\" ;; esac\n"
            "# <<< Tarnwick: the tw command line <<<\n");
  // The two spaces indent the begin marker. The span has to start at them, not at the marker's
  // first character, and end after the last line feed.
  const std::string text = "export A=1\n  " + block + "tail\n";
  auto span = find_marker_block(text);
  ASSERT_TRUE(span);
  EXPECT_EQ(text.substr(span->begin, span->end - span->begin), "  " + block);
  EXPECT_EQ(parse_block_folder(text, *span), "/opt/tarnwick");
  // With the markers on neighbouring lines there is no room for the command line between them, so
  // this is no block.
  EXPECT_FALSE(find_marker_block(std::string(kCliBlockBegin) + "\n" + std::string(kCliBlockEnd) + "\n"));
  std::string edited = block;
  // The markers are intact, so the block is still found, but the command no longer starts as
  // generated and yields no folder.
  edited.replace(edited.find("case"), 4, "esac");
  EXPECT_EQ(parse_block_folder(edited, *find_marker_block(edited)), std::nullopt);

  const std::pair<const char*, bool> folders[] = {
      {"/opt/tarnwick", true},      {"/home/ana/My Apps", true}, {"", false},          {"opt/tarnwick", false},
      {"/opt/tarn:wick", false},    {"/opt/$HOME", false},       {"/opt/\"q\"", false}, {"/opt/a\\b", false},
      {"/opt/`id`", false},         {"/opt/a\nb", false},        {"/opt/\x7f", false},  {"/opt/\xc2\x85", false},
      {"/opt/caf\xc3\xa9", true},
  };
  // The two non-ASCII cases differ in kind: C2 85 is the control character U+0085 and is refused,
  // while C3 A9 is a letter and passes.
  for (const auto& [folder, safe] : folders) EXPECT_EQ(is_shell_safe_folder(folder), safe) << folder;
}

TEST_F(CliPath, FirstInstallationCreatesZshenvOnlyAndRecordsTheFolder) {
  ASSERT_TRUE(run(tool_a_));
  EXPECT_EQ(read(home_ / ".zshenv"), cli_path_block(tool_a_.string()));
  EXPECT_FALSE(fs::exists(home_ / ".bash_profile"));
  EXPECT_EQ(read(marker_), tool_a_.string());

  // The same folder again changes nothing.
  const auto before = fs::last_write_time(home_ / ".zshenv");
  ASSERT_TRUE(run(tool_a_));
  // Even identical text would arrive as a new file with a write time of its own, so an equal time
  // shows that the write was skipped.
  EXPECT_EQ(fs::last_write_time(home_ / ".zshenv"), before);
  EXPECT_EQ(read(marker_), tool_a_.string());
}

TEST_F(CliPath, OnlyBlankRecordsCountAsTheFirstInstallation) {
  // Spaces, tabs, line feeds, carriage returns and form feeds are blank; a
  // vertical tab is not.
  const std::pair<const char*, bool> records[] = {{" \t\n\r\f", true}, {"\v", false}, {"/old", false}};
  for (const auto& [record, first] : records) {
    // A block left by the round before would count as an installed one and hide the difference
    // between the records.
    fs::remove(home_ / ".zshenv");
    write(marker_, record);
    ASSERT_TRUE(run(tool_a_));
    EXPECT_EQ(fs::exists(home_ / ".zshenv"), first) << record;
    // A filled record without any block reads as "the user removed the blocks", so the run
    // succeeds and leaves the record alone.
    EXPECT_EQ(read(marker_), first ? tool_a_.string() : record);
  }
}

TEST_F(CliPath, AppendingKeepsTheTextAndAMovedProgramReplacesInPlace) {
  write(home_ / ".bash_profile", "export EDITOR=vi");  // no final line feed
  write(home_ / ".zshenv", "# mine\n");
  ASSERT_TRUE(run(tool_a_));
  // The line feed after "vi" is added by the run; the block would otherwise continue the user's
  // last line.
  EXPECT_EQ(read(home_ / ".bash_profile"), "export EDITOR=vi\n" + cli_path_block(tool_a_.string()));
  EXPECT_EQ(read(home_ / ".zshenv"), "# mine\n" + cli_path_block(tool_a_.string()));

  // Text after the block stays where it is.
  write(home_ / ".zshenv", *read(home_ / ".zshenv") + "after\n");
  // The marker now names tool_a_, so nothing may be appended any more; both blocks are replaced
  // where they stand.
  ASSERT_TRUE(run(tool_b_));
  EXPECT_EQ(read(home_ / ".bash_profile"), "export EDITOR=vi\n" + cli_path_block(tool_b_.string()));
  EXPECT_EQ(read(home_ / ".zshenv"), "# mine\n" + cli_path_block(tool_b_.string()) + "after\n");
  EXPECT_EQ(read(marker_), tool_b_.string());
}

TEST_F(CliPath, BlocksTheUserRemovedOrEditedStayAsTheyAre) {
  ASSERT_TRUE(run(tool_a_));
  // The marker still names tool_a_ while no profile has a block, which is how a removal by the
  // user is recognised.
  write(home_ / ".zshenv", "# cleaned up\n");
  ASSERT_TRUE(run(tool_b_));
  EXPECT_EQ(read(home_ / ".zshenv"), "# cleaned up\n") << "not put back after the first installation";

  std::string edited = cli_path_block(tool_a_.string());
  // Commenting out the command keeps both markers but makes the folder unreadable, so the plan is
  // to leave the block although another folder is being installed.
  edited.replace(edited.find("case"), 4, "# case");
  write(home_ / ".zshenv", edited);
  ASSERT_TRUE(run(tool_b_));
  EXPECT_EQ(read(home_ / ".zshenv"), edited);
}

TEST_F(CliPath, ALinkedProfileIsWrittenOnceThroughTheLink) {
  write(home_ / ".bash_profile", "export A=1\n");
  // Both names resolve to .bash_profile. Exactly one block in the result shows that it was not
  // appended twice, and the surviving link that the rename hit the target.
  fs::create_symlink(home_ / ".bash_profile", home_ / ".zshenv");
  ASSERT_TRUE(run(tool_a_));
  EXPECT_TRUE(fs::is_symlink(home_ / ".zshenv"));
  EXPECT_EQ(read(home_ / ".bash_profile"), "export A=1\n" + cli_path_block(tool_a_.string()));
}

TEST_F(CliPath, AProfileWithoutWriteBitsIsNotTouched) {
  write(home_ / ".bash_profile", "export A=1\n");
  // The missing write bits alone rule the file out, so the test also holds for root, who could
  // open it for writing.
  fs::permissions(home_ / ".bash_profile", fs::perms::owner_read | fs::perms::group_read);
  ASSERT_TRUE(run(tool_a_));
  EXPECT_EQ(read(home_ / ".bash_profile"), "export A=1\n");
  EXPECT_EQ(read(home_ / ".zshenv"), cli_path_block(tool_a_.string()));
  EXPECT_FALSE(fs::exists(home_ / ".bash_profile.tarnwick-tmp"));
}

TEST_F(CliPath, AnUnreadableProfileIsLeftOutNotFatal) {
  // A folder in the profile's place resolves without error but is no regular file, so it comes
  // back as unusable instead of failing the run.
  fs::create_directories(home_ / ".zshenv");
  write(home_ / ".bash_profile", "export A=1\n");
  auto target = resolve_profile_target(home_ / ".zshenv", true);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->unusable);
  ASSERT_TRUE(run(tool_a_));
  EXPECT_EQ(read(home_ / ".bash_profile"), "export A=1\n" + cli_path_block(tool_a_.string()));
  EXPECT_EQ(read(marker_), tool_a_.string());
  // Removal acts only when the tool is gone, so the file has to be deleted before the call.
  fs::remove(tool_a_ / "tw");
  ASSERT_TRUE(run(tool_a_, false));
  // The block was appended after a complete line, so cutting its span restores the original text
  // exactly.
  EXPECT_EQ(read(home_ / ".bash_profile"), "export A=1\n");
}

TEST_F(CliPath, ProfilesThatAreNoRegularFilesAreLeftOut) {
  // A named pipe with no writer would block the read for good; a device is
  // nothing to rename a file over.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", home_ / "null-link");
  fs::create_symlink(dir_.path() / "pipe", home_ / "pipe-link");
  for (const fs::path& profile : {dir_.path() / "pipe", home_ / "pipe-link", home_ / "null-link"}) {
    auto target = resolve_profile_target(profile, true);
    ASSERT_TRUE(target) << profile;
    EXPECT_TRUE(target->unusable) << profile;
    EXPECT_FALSE(target->content) << profile;
  }
  // Puts the pipe where a run looks for a profile. If the run opened it in blocking mode, this
  // test would hang rather than fail.
  fs::rename(home_ / "pipe-link", home_ / ".bash_profile");
  ASSERT_TRUE(run(tool_a_));
  EXPECT_EQ(fs::symlink_status(dir_.path() / "pipe").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(home_ / ".bash_profile"));
  EXPECT_EQ(read(home_ / ".zshenv"), cli_path_block(tool_a_.string()));
  EXPECT_EQ(read(marker_), tool_a_.string());
}

TEST_F(CliPath, UnsafeFoldersAndRelativeHomesFail) {
  for (const char* name : {"tarn:wick", "tarn$wick"}) {
    const fs::path tool = dir_.path() / name;
    write(tool / "tw", "");
    EXPECT_EQ(run(tool), std::unexpected(tool.string() + " cannot go on PATH through a shell startup file"));
  }
  // Not UTF-8: overlong forms, surrogates, code points past U+10FFFF, stray bytes.
  for (const char* name : {"tarn\xc0\xafwick", "tarn\xe0\x80\xafwick", "tarn\xed\xa0\x80wick",
                           "tarn\xf4\x90\x80\x80wick", "tarn\xf5\x80\x80\x80wick", "tarn\xffwick"}) {
    // The names hold, in order, two overlong spellings of "/", the surrogate U+D800, U+110000, and
    // the bytes F5 and FF, which UTF-8 never uses.
    const fs::path tool = dir_.path() / name;
    write(tool / "tw", "");
    EXPECT_EQ(run(tool), std::unexpected(tool.string() + " cannot go on PATH through a shell startup file"));
  }
  // All refusals so far came before locking, which would have created the marker.
  EXPECT_FALSE(fs::exists(marker_));
  // F0 9F 90 A6 is a well-formed four-byte character, so the checks above must not reject every
  // long sequence.
  const fs::path wide = dir_.path() / "tarn\xf0\x9f\x90\xa6wick";
  write(wide / "tw", "");
  EXPECT_TRUE(run(wide));
  EXPECT_EQ(read(marker_), wide.string());
  // Cleared so that the last check of this test can show that a bad home is refused before the
  // marker is created.
  fs::remove(marker_);
  EXPECT_EQ(update_cli_path_block("home", tool_a_, marker_, true),
            std::unexpected(std::string("the home folder home is not absolute")));
  // No home folder at all: a present tool needs none, a removal says so.
  EXPECT_TRUE(update_cli_path_block("", tool_a_, marker_, false));
  const fs::path gone = dir_.path() / "gone";
  // The two spaces in the message surround the empty home path.
  EXPECT_EQ(update_cli_path_block("", gone, marker_, false),
            std::unexpected(std::string("the home folder  is not absolute")));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(CliPath, AtStartOnlyAGoneToolsBlocksAreRemoved) {
  // The tool is present: nothing is read or written, no record is made.
  ASSERT_TRUE(run(tool_a_, false));
  EXPECT_FALSE(fs::exists(marker_));

  ASSERT_TRUE(run(tool_a_));
  // The second profile names tool_b_, so removing tool_a_ must pick blocks by folder and not by
  // marker lines alone.
  write(home_ / ".bash_profile", "x\n" + cli_path_block(tool_b_.string()));
  fs::remove(tool_a_ / "tw");
  ASSERT_TRUE(run(tool_a_, false));
  // The file held nothing but the block; it is emptied, not deleted.
  EXPECT_EQ(read(home_ / ".zshenv"), "");
  EXPECT_EQ(read(home_ / ".bash_profile"), "x\n" + cli_path_block(tool_b_.string())) << "another folder's block stays";
  // The emptied record lets a later installation append its block again.
  EXPECT_EQ(read(marker_), "");
}

}  // namespace
}  // namespace tw2::core
