/*
 * Pins down the texts and tags that a LockedWorkingFile record gives about a file that could not
 * be written, deleted or read. The tests fill in a record's fields and compare its user message,
 * details and debug text exactly, then attach one to a VcsError to see which answers come from the
 * record. A separate test covers the permission check, which works on mode bits alone and needs no
 * file.
 */
#include <gtest/gtest.h>

#include "tw2/vcs/locked_working_file.hpp"

namespace tw2::vcs {
namespace {

TEST(LockedWorkingFile, TextsPerKind) {
  struct Case {
    LockedFileKind kind;
    const char* verb;
    const char* tag;
  };
  for (const Case c : {Case{LockedFileKind::Unwritable, "write", "unwritable"},
                       Case{LockedFileKind::Undeletable, "delete", "undeletable"},
                       Case{LockedFileKind::Unreadable, "read", "unreadable"}}) {
    LockedWorkingFile record;
    record.kind = c.kind;
    // No path is set yet, so the message falls back to "a file"; once the path is assigned below,
    // it takes that place.
    EXPECT_EQ(record.user_message(),
              std::string("Could not ") + c.verb + " a file - it is open in another program or write-protected.");
    record.path = "Assets/a.png";
    EXPECT_EQ(record.user_message(), std::string("Could not ") + c.verb +
                                         " Assets/a.png - it is open in another program or write-protected.");
    EXPECT_EQ(record.display_text(), record.user_message());
    EXPECT_EQ(record.details().at("kind"), c.tag);
  }
}

TEST(LockedWorkingFile, InterfaceAnswersAndTags) {
  LockedWorkingFile record;
  record.code = -1;
  record.path = "a \"q\".txt";
  record.absolute = "/p/a \"q\".txt";
  record.kind = LockedFileKind::Undeletable;
  // The quotes in the path and in a holder's name check escaping: the holders detail must stay
  // valid JSON, and the debug text must escape them as well.
  record.holders = {{"vim", 12}, {"na\"me", 13}};
  record.read_only = true;
  EXPECT_EQ(record.category(), "file_locked");
  EXPECT_FALSE(record.is_retryable());
  // Details hold text only, so the flag and the code appear as strings and the holder list as one
  // string of JSON.
  EXPECT_EQ(record.details(), (ErrorDetails{{"kind", "undeletable"},
                                            {"read_only", "true"},
                                            {"vossel_code", "-1"},
                                            {"holders", R"([{"name":"vim","pid":12},{"name":"na\"me","pid":13}])"}}));
  EXPECT_EQ(record.debug_text(),
            "LockedWorkingFile { code: -1, path: Some(\"a \\\"q\\\".txt\"), absolute: Some(\"/p/a \\\"q\\\".txt\"), "
            "kind: Undeletable, holders: [FileHolder { name: \"vim\", pid: 12 }, FileHolder { name: \"na\\\"me\", "
            "pid: 13 }], read_only: true }");
  // A default record counts as Unwritable, and its holders detail is an empty JSON array instead
  // of a missing key.
  LockedWorkingFile empty;
  EXPECT_EQ(empty.details().at("holders"), "[]");
  EXPECT_EQ(empty.details().at("read_only"), "false");
  EXPECT_EQ(empty.debug_text(),
            "LockedWorkingFile { code: 0, path: None, absolute: None, kind: Unwritable, holders: [], read_only: false }");
}

TEST(LockedWorkingFile, AsTheSourceOfACommandFailure) {
  auto record = std::make_shared<LockedWorkingFile>();
  record->path = "x.bin";
  // With the record as its source, the failure takes its code and user message from the record,
  // while the display text keeps the command's own output.
  const VcsError error = vcs_errors::CommandFailed{70, "engine text", record};
  EXPECT_EQ(error.code(), "file_locked");
  EXPECT_EQ(error.error_class(), std::optional<std::string_view>("other"));
  EXPECT_EQ(error.user_message(), "Could not write x.bin - it is open in another program or write-protected.");
  EXPECT_NE(error.display().find("engine text"), std::string::npos);
}

TEST(LockedWorkingFile, WritePermissionBits) {
  using std::filesystem::perms;
  // True only when owner, group and others all lack the write bit; each of the three alone is
  // enough to make it false.
  EXPECT_TRUE(has_no_write_permission(perms::owner_read | perms::group_read | perms::others_exec));
  EXPECT_FALSE(has_no_write_permission(perms::owner_write));
  EXPECT_FALSE(has_no_write_permission(perms::group_write));
  EXPECT_FALSE(has_no_write_permission(perms::others_write));
}

}  // namespace
}  // namespace tw2::vcs
