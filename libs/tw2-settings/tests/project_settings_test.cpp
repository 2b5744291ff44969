/*
 * Covers the typed layer over the ini files: loading turns text into a ProjectSettings record
 * whose fields may be absent, and saving writes the record back into the existing file without
 * disturbing lines it does not own. update_project_settings joins the two around a callback.
 * Refused saves must leave the file byte for byte as it was. The keep_locks setting can come from
 * two files, a per-clone one and a shared one, and their order of precedence is tested near the
 * end.
 */
#include "tw2/settings/project_settings.hpp"

#include <gtest/gtest.h>

#include "temp_folder.hpp"

namespace tw2::settings {
namespace {

using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

TEST(ProjectSettingsPaths, JoinTheFixedNames) {
  EXPECT_EQ(project_ini_path("/r/.git"), std::filesystem::path("/r/.git/tarnwick/project.ini"));
  EXPECT_EQ(shared_project_ini_path("/work/game"), std::filesystem::path("/work/game/.tw/project.ini"));
  EXPECT_EQ(kUserIniName, "user.ini");
}

TEST(LoadProjectSettings, MissingOrDamagedFileGivesEveryFieldAbsent) {
  TempFolder dir;
  EXPECT_EQ(load_project_settings(dir / "none.ini"), ProjectSettings{});
  // The keep_locks line is valid by itself, but the stray byte after it makes the whole file count
  // as unreadable, so that field is absent too.
  write_file(dir / "bad.ini", "[locks]\nkeep_locks = true\n\xC3\n");
  EXPECT_EQ(load_project_settings(dir / "bad.ini"), ProjectSettings{});
}

// A project file saved by an editor that writes a UTF-8 byte-order mark
// keeps its first section: it loads, and a save edits that section in place
// instead of adding a second one below it, the mark left as it was.
TEST(LoadProjectSettings, FirstSectionAfterAByteOrderMarkCounts) {
  TempFolder dir;
  const std::string mark = "\xEF\xBB\xBF";
  const char* endings[] = {"\n", "\r\n"};
  for (const std::string nl : endings) {
    SCOPED_TRACE(::testing::PrintToString(nl));
    const std::filesystem::path file = dir / "project.ini";
    write_file(file, mark + "[locks]" + nl + "keep_locks = false" + nl);
    EXPECT_EQ(load_project_settings(file).keep_locks, false);
    // The callback gets the record loaded from the file and changes one field; the save follows
    // when it returns.
    auto saved = update_project_settings(file, [](ProjectSettings& s) { s.keep_locks = true; });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(read_file(file), mark + "[locks]" + nl + "keep_locks = true" + nl);
    EXPECT_EQ(load_project_settings(file).keep_locks, true);
  }
}

TEST(LoadProjectSettings, ConvertsEachField) {
  TempFolder dir;
  struct Case {
    const char* text;
    ProjectSettings expected;
  };
  // Sets one field, named by a pointer to member, in an otherwise empty record. As whole records
  // are compared, a case also fails when loading fills a field it should not.
  auto with = [](auto member, auto value) {
    ProjectSettings s;
    s.*member = value;
    return s;
  };
  using Ids = std::vector<std::string>;
  // Lists are split at commas, items are trimmed and blank ones dropped, but duplicates stay: "a,a
  // , b" gives a, a, b. A key with nothing after "=" is a present, empty list, whereas a blank
  // default_branch is absent. Words match in either case, and what is not recognised, such as
  // "squash" or "1", leaves the field absent instead of failing.
  const Case cases[] = {
      {"[ignore]\ndeclined = unity-library, ,os-dsstore,\n",
       with(&ProjectSettings::declined_ignore_rules, Ids{"unity-library", "os-dsstore"})},
      {"[ignore]\ndeclined = a,a , b\n", with(&ProjectSettings::declined_ignore_rules, Ids{"a", "a", "b"})},
      {"[ignore]\ndeclined =\n", with(&ProjectSettings::declined_ignore_rules, Ids{})},
      {"[ignore]\ndeclined = , ,\n", with(&ProjectSettings::declined_ignore_rules, Ids{})},
      {"[git]\npull_merge_operation = Rebase_If_Possible\n",
       with(&ProjectSettings::pull_merge_operation, PullMergeOperation::rebase_if_possible)},
      {"[git]\npull_merge_operation = squash\n", {}},
      {"[git]\nfsmonitor = TRUE\n", with(&ProjectSettings::fsmonitor, true)},
      {"[git]\nfsmonitor = 1\n", {}},
      {"[git]\ndefault_branch =    \n", {}},
      {"[locks]\nkeep_locks = False\n", with(&ProjectSettings::keep_locks, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    write_file(dir / "project.ini", c.text);
    EXPECT_EQ(load_project_settings(dir / "project.ini"), c.expected);
  }
  // The same key name in two sections feeds two separate fields, so neither may overwrite the
  // other.
  write_file(dir / "project.ini", "[git]\ndefault_branch = main\n[vossel]\ndefault_branch = trunk\n");
  const ProjectSettings s = load_project_settings(dir / "project.ini");
  EXPECT_EQ(s.default_branch, "main");
  EXPECT_EQ(s.vossel_default_branch, "trunk");
}

TEST(SaveProjectSettings, WritesFieldsAndKeepsTheRest) {
  TempFolder dir;
  const auto path = shared_project_ini_path(dir.path());
  const std::string before =
      "# project settings\r\n"
      "[git]\r\n"
      "default_branch =    \r\n"
      "hooks = on\r\n"
      "\r\n"
      "[ignore]\r\n"
      "declined = unity-library, ,os-dsstore,\r\n"
      "[team]\r\n"
      "lead = Ann\r\n";
  write_file(path, before);
  ProjectSettings s = load_project_settings(path);
  // A blank branch loads as absent, and saving an absent field removes its key. That is why the
  // default_branch line is gone from the expected text.
  EXPECT_FALSE(s.default_branch.has_value());
  s.pull_merge_operation = PullMergeOperation::rebase;
  s.keep_locks = true;
  ASSERT_TRUE(save_project_settings(s, path).has_value());
  // The hooks line and the [team] section belong to no field and stay as they were. The declined
  // list comes back without its blanks and spaces, because it is written from the parsed items.
  // The new key joins the existing [git] block above its blank line, while [locks] did not exist
  // and goes to the end.
  EXPECT_EQ(read_file(path),
            "# project settings\r\n"
            "[git]\r\n"
            "hooks = on\r\n"
            "pull_merge_operation = rebase\r\n"
            "\r\n"
            "[ignore]\r\n"
            "declined = unity-library,os-dsstore\r\n"
            "[team]\r\n"
            "lead = Ann\r\n"
            "\r\n"
            "[locks]\r\n"
            "keep_locks = true\r\n");
}

TEST(SaveProjectSettings, UnchangedRecordRoundTripsByteForByte) {
  TempFolder dir;
  const auto path = dir / "project.ini";
  // Known keys are already spelled the way a save writes them, as "key = value" and with bare
  // commas in the list. The inline comment and the single "\n" ending among "\r\n" lines must also
  // survive.
  const std::string text =
      "; shared with the team\r\n"
      "[git]\r\n"
      "pull_merge_operation = merge   # agreed 2024\r\n"
      "fsmonitor = false\r\n"
      "default_branch = main\r\n"
      "sparse = yes\n"
      "\r\n"
      "[vossel]\r\n"
      "default_branch = trunk\r\n"
      "[ignore]\r\n"
      "declined = unity-library,os-dsstore\r\n"
      "[plugins]\r\n"
      "blender = 4.1\r\n"
      "[locks]\r\n"
      "keep_locks = true\r\n";
  write_file(path, text);
  ASSERT_TRUE(save_project_settings(load_project_settings(path), path).has_value());
  EXPECT_EQ(read_file(path), text);
}

TEST(SaveProjectSettings, EmptyDeclinedListRemovesTheKey) {
  TempFolder dir;
  const auto path = dir / "project.ini";
  write_file(path, "[ignore]\ndeclined =\n");
  // The empty list is present after loading but has no form of its own on disk: the save removes
  // the key, so the next load gives an absent field.
  const ProjectSettings s = load_project_settings(path);
  ASSERT_TRUE(s.declined_ignore_rules.has_value());
  EXPECT_TRUE(s.declined_ignore_rules->empty());
  ASSERT_TRUE(save_project_settings(s, path).has_value());
  EXPECT_EQ(read_file(path), "[ignore]\n");
}

TEST(SaveProjectSettings, CreatesTheFolderOfANewFile) {
  TempFolder dir;
  ProjectSettings s;
  s.keep_locks = true;
  // Neither ".git" nor the folder below it exists yet, so the save has to create both levels.
  const auto path = project_ini_path(dir / ".git");
  ASSERT_TRUE(save_project_settings(s, path).has_value());
  EXPECT_EQ(read_file(path), "[locks]\nkeep_locks = true\n");
}

TEST(SaveProjectSettings, RefusesABranchThatWouldReadBackCutAtAComment) {
  TempFolder dir;
  const auto path = dir / "project.ini";
  const std::string before = "[git]\ndefault_branch = main\n";
  write_file(path, before);
  ProjectSettings s;
  // Written as given, this would read back as "release". IniDocument::set accepts such a value, so
  // the refusal has to come from saving the record.
  s.vossel_default_branch = "release ;2";
  const auto r = save_project_settings(s, path);
  ASSERT_FALSE(r.has_value()) << "reads back as " << load_project_settings(path).vossel_default_branch.value_or("");
  EXPECT_EQ(r.error().kind, SettingsError::Kind::CutByComment);
  EXPECT_EQ(r.error().detail, "vossel.default_branch");
  // The record has no default_branch, so a save that stopped halfway could already have removed
  // that line. Finding it intact shows that nothing was written.
  EXPECT_EQ(read_file(path), before);
}

TEST(SaveProjectSettings, RefusesLineBreaksAndUnreadableFiles) {
  TempFolder dir;
  const auto path = dir / "project.ini";
  const std::string before = "[git]\ndefault_branch = main\n";
  write_file(path, before);
  ProjectSettings branch;
  // Written verbatim, this branch name would add a [locks] section and switch keep_locks on.
  branch.default_branch = "dev\n[locks]\nkeep_locks = true";
  ProjectSettings declined;
  // One bad item is enough to refuse the whole list, even though the item before it is fine.
  declined.declined_ignore_rules = std::vector<std::string>{"ok", "bad\rid"};
  for (const ProjectSettings& s : {branch, declined}) {
    const auto r = save_project_settings(s, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SettingsError::Kind::InvalidValue);
    EXPECT_NE(r.error().message().find("line break"), std::string::npos);
    EXPECT_EQ(read_file(path), before);
  }
  const std::string damaged = "[git]\ndefault_branch = \xFE\n";
  write_file(path, damaged);
  // Saving starts from the existing file, so an unreadable one stops even an empty record. Going
  // on would replace content that could not be read.
  ASSERT_FALSE(save_project_settings(ProjectSettings{}, path).has_value());
  EXPECT_EQ(read_file(path), damaged);
}

TEST(ReadEffectiveKeepLocks, PerCloneFileWinsThenSharedThenFalse) {
  TempFolder dir;
  const auto project = dir / "game";
  const auto git_dir = project / ".git";
  std::filesystem::create_directories(git_dir);
  // With neither file present the answer is false; nullopt as git folder means there is no
  // per-clone file to ask.
  EXPECT_FALSE(read_effective_keep_locks(project, git_dir));
  EXPECT_FALSE(read_effective_keep_locks(project, std::nullopt));

  write_file(shared_project_ini_path(project), "[locks]\nkeep_locks = true\n");
  EXPECT_TRUE(read_effective_keep_locks(project, git_dir));
  EXPECT_TRUE(read_effective_keep_locks(project, std::nullopt));

  // From here on the two files contradict each other, so the answer shows which one decided.
  // Without a git folder the shared false counts.
  write_file(shared_project_ini_path(project), "[locks]\nkeep_locks = false\n");
  write_file(project_ini_path(git_dir), "[locks]\nkeep_locks = true\n");
  EXPECT_TRUE(read_effective_keep_locks(project, git_dir));
  EXPECT_FALSE(read_effective_keep_locks(project, std::nullopt));

  // The reverse pair: a false that is present in the per-clone file must win, and not be taken for
  // a missing value that falls through to the shared true.
  write_file(shared_project_ini_path(project), "[locks]\nkeep_locks = true\n");
  write_file(project_ini_path(git_dir), "[locks]\nkeep_locks = false\n");
  EXPECT_FALSE(read_effective_keep_locks(project, git_dir));

  // A per-clone file without the key defers to the shared file.
  write_file(project_ini_path(git_dir), "[git]\nfsmonitor = true\n");
  EXPECT_TRUE(read_effective_keep_locks(project, git_dir));
}

TEST(UpdateProjectSettings, SetsKeepLocksInThePerCloneFileOnly) {
  TempFolder dir;
  const auto per_clone = project_ini_path(dir / "repo.git");
  write_file(per_clone, "[git]\nfsmonitor = true\n# mine\n");
  // The returned record holds the change together with what the file already had, here fsmonitor,
  // so a caller need not load it again. The comment line "# mine" stays, and the new section
  // follows after a blank line.
  const auto r = update_project_settings(per_clone, [](ProjectSettings& s) { s.keep_locks = true; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fsmonitor, true);
  EXPECT_EQ(read_file(per_clone), "[git]\nfsmonitor = true\n# mine\n\n[locks]\nkeep_locks = true\n");
}

}  // namespace
}  // namespace tw2::settings
