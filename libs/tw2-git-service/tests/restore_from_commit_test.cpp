#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "service_fixture.hpp"
#include "tw2/git_service/actions/restore_from_commit.hpp"
#include "tw2/git_service/state_refresh.hpp"
#include "tw2/vcs/folder_kind.hpp"

namespace tw2::git_service::test {
namespace {

class RestoreFromCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = make_repo(tmp_.path() / "repo");
    write_file(repo_ / "Assets/hero.png", "v1");
    write_file(repo_ / "Assets/gone.txt", "g");
    first_ = commit_all(repo_, "first");
    write_file(repo_ / "Assets/hero.png", "v2");
    fs::remove(repo_ / "Assets/gone.txt");
    commit_all(repo_, "second");
    service_ = make_service(repo_);
  }
  TempDir tmp_;
  fs::path repo_;
  std::string first_;
  std::unique_ptr<GitRepoService> service_;
};

TEST_F(RestoreFromCommit, OverwriteAndKeepOriginal) {
  EXPECT_EQ(list_commit_file_paths(*service_, first_), (std::vector<std::string>{"Assets/gone.txt", "Assets/hero.png"}));
  auto kept = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/hero.png", "Assets/gone.txt"}, true);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, (RestoreCounts{2, 0}));
  EXPECT_EQ(read_file(repo_ / "Assets/hero.png"), "v2");
  EXPECT_EQ(read_file(repo_ / "Assets/hero_restored.png"), "v1");
  EXPECT_EQ(read_file(repo_ / "Assets/gone.txt"), "g");  // no longer there: written at its own path

  auto over = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/hero.png", "README.md"}, false);
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, (RestoreCounts{1, 1}));
  EXPECT_EQ(read_file(repo_ / "Assets/hero.png"), "v1");
  // Equal to the commit already: skipped, nothing written.
  EXPECT_EQ(*restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/hero.png"}, false),
            (RestoreCounts{0, 1}));
}

// More files than fit on the command line leave the commit alone before
// "--"; a file named like the commit must not make it ambiguous.
TEST_F(RestoreFromCommit, ManyFilesBesideAFileNamedLikeTheCommit) {
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) {
    paths.push_back("many/f" + std::to_string(i) + ".txt");
    write_file(repo_ / paths.back(), "v1");
  }
  const std::string old = commit_all(repo_, "many");
  for (const std::string& p : paths) write_file(repo_ / p, "v2");
  write_file(repo_ / old, "named like the commit");
  commit_all(repo_, "changed");
  auto restored = restore_files_from_commit(*service_, ActionContext{}, old, paths, false);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(*restored, (RestoreCounts{25, 0}));
  for (const std::string& p : paths) EXPECT_EQ(read_file(repo_ / p), "v1") << p;
}

// A name that is not UTF-8, selected or only changed beside a long
// selection, is read as its bytes and restored under them.
TEST_F(RestoreFromCommit, FilesNamedOutsideUtf8) {
  const std::string latin = "caf\xe9.txt";
  std::vector<std::string> many;
  for (int i = 0; i < 25; ++i) many.push_back("many/f" + std::to_string(i) + ".txt");
  write_file(repo_ / latin, "v1");
  for (const std::string& p : many) write_file(repo_ / p, "v1");
  const std::string old = commit_all(repo_, "latin-1 name");
  write_file(repo_ / latin, "v2");
  for (const std::string& p : many) write_file(repo_ / p, "v2");
  commit_all(repo_, "changed");
  const struct {
    std::vector<std::string> paths;
    bool keep_original;
    std::string written;
    std::uint64_t restored;
  } cases[] = {{many, false, many[0], 25}, {{latin}, true, "caf\xe9_restored.txt", 1}, {{latin}, false, latin, 1}};
  for (const auto& c : cases) {
    auto restored = restore_files_from_commit(*service_, ActionContext{}, old, c.paths, c.keep_original);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(restored->restored, c.restored) << c.written;
    EXPECT_EQ(read_file(repo_ / c.written), "v1") << c.written;
  }
}

// A file whose long name the file system accepts gets a kept copy it accepts
// too, its stem cut to fit, and a second restore finds the next free copy.
TEST_F(RestoreFromCommit, KeptCopiesOfLongNamesFitTheNameLimit) {
  const std::vector<std::string> names = {std::string(246, 'a') + ".png", std::string(251, 'b') + ".png"};
  for (const std::string& name : names) write_file(repo_ / "Long" / name, "v1");
  const std::string old = commit_all(repo_, "long names");
  for (const std::string& name : names) write_file(repo_ / "Long" / name, "v2");
  commit_all(repo_, "changed");
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string stem = name.substr(0, name.size() - 4);
    const std::string copies[] = {stem.substr(0, 242) + "_restored.png", stem.substr(0, 240) + "_restored-2.png"};
    for (const std::string& copy : copies) {
      auto restored = restore_files_from_commit(*service_, ActionContext{}, old, {"Long/" + name}, true);
      ASSERT_TRUE(restored) << restored.error().display();
      EXPECT_EQ(restored->restored, 1u);
      EXPECT_EQ(read_file(repo_ / "Long" / copy), "v1");
    }
    EXPECT_EQ(read_file(repo_ / "Long" / name), "v2");
  }
}

TEST_F(RestoreFromCommit, AKeptCopyNeverLeavesTheProject) {
  // Assets is replaced by a link to a folder outside the project.
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::remove_all(repo_ / "Assets");
  fs::create_directory_symlink(outside, repo_ / "Assets");
  auto refused = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/hero.png"}, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("is outside the project"), std::string::npos) << refused.error().display();
  EXPECT_TRUE(fs::is_empty(outside));
}

// A link at the file's own path, also one that points nowhere, is the
// user's file: it stays, and the copy goes beside it rather than through it
// to wherever it points; a link where the copy would go is a taken name like
// any other and is passed over.
TEST_F(RestoreFromCommit, AKeptCopyIsNotWrittenThroughALink) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside / "copy.png", repo_ / "Assets/hero_restored.png");
  fs::create_symlink(outside / "gone.txt", repo_ / "Assets/gone.txt");
  auto dangling = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/gone.txt"}, true);
  ASSERT_TRUE(dangling) << dangling.error().display();
  EXPECT_EQ(*dangling, (RestoreCounts{1, 0}));
  EXPECT_EQ(fs::read_symlink(repo_ / "Assets/gone.txt"), outside / "gone.txt");
  EXPECT_EQ(read_file(repo_ / "Assets/gone_restored.txt"), "g");
  auto beside = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/hero.png"}, true);
  ASSERT_TRUE(beside) << beside.error().display();
  EXPECT_EQ(read_file(repo_ / "Assets/hero_restored-2.png"), "v1");
  EXPECT_TRUE(fs::is_empty(outside));
}

// Kept beside another file, a version leaves a link at that name in place,
// also one that points nowhere.
TEST_F(RestoreFromCommit, AVersionKeptBesideALinkLeavesTheLink) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(repo_ / "Old");
  fs::create_symlink(outside / "missing.png", repo_ / "Old/hero.png");
  auto kept = restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", "Old/hero.png",
                                          RestoreMode::KeepOriginal);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_TRUE(fs::is_symlink(repo_ / "Old/hero.png"));
  EXPECT_EQ(fs::read_symlink(repo_ / "Old/hero.png"), outside / "missing.png");
  EXPECT_EQ(read_file(repo_ / "Old/hero_restored.png"), "v1");
  EXPECT_TRUE(fs::is_empty(outside));
}

// Whatever already has the copy's name (an earlier copy, a file of the
// user's) keeps its content: each kept restore takes the next free name.
TEST_F(RestoreFromCommit, AKeptCopyNeverOverwritesATakenName) {
  write_file(repo_ / "Assets/hero_restored.png", "mine");
  for (const char* copy : {"Assets/hero_restored-2.png", "Assets/hero_restored-3.png"}) {
    auto kept = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/hero.png"}, true);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, (RestoreCounts{1, 0}));
    EXPECT_EQ(read_file(repo_ / copy), "v1") << copy;
  }
  EXPECT_EQ(read_file(repo_ / "Assets/hero_restored.png"), "mine");
  EXPECT_EQ(read_file(repo_ / "Assets/hero.png"), "v2");

  // The same for a version kept beside another file.
  write_file(repo_ / "Old/hero.png", "other");
  write_file(repo_ / "Old/hero_restored.png", "earlier");
  ASSERT_TRUE(restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", "Old/hero.png",
                                          RestoreMode::KeepOriginal));
  EXPECT_EQ(read_file(repo_ / "Old/hero_restored.png"), "earlier");
  EXPECT_EQ(read_file(repo_ / "Old/hero_restored-2.png"), "v1");
  EXPECT_EQ(read_file(repo_ / "Old/hero.png"), "other");
}

// In place a version has the counts of the commit's restore; to another path
// it is always written.
TEST_F(RestoreFromCommit, AVersionInPlaceReportsWhatItRestored) {
  auto in_place = [&] {
    return restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", "Assets/hero.png",
                                       RestoreMode::Overwrite);
  };
  EXPECT_EQ(in_place(), (RestoreCounts{1, 0}));
  EXPECT_EQ(read_file(repo_ / "Assets/hero.png"), "v1");
  EXPECT_EQ(in_place(), (RestoreCounts{0, 1})) << "already the commit's content";
  EXPECT_EQ(restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", "Old/hero.png",
                                        RestoreMode::Overwrite),
            (RestoreCounts{1, 0}));
}

// A source spelt with '\' is not the target's own path: its version is
// written, not looked up among the commit's '/' paths and silently skipped.
TEST_F(RestoreFromCommit, AVersionFromABackslashSpeltSourceIsWritten) {
  auto restored = restore_file_version_action(*service_, ActionContext{}, first_, "Assets\\hero.png", "Assets/hero.png",
                                              RestoreMode::Overwrite);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(*restored, (RestoreCounts{1, 0}));
  EXPECT_EQ(read_file(repo_ / "Assets/hero.png"), "v1");
}

TEST_F(RestoreFromCommit, AVersionToAnotherTarget) {
  ASSERT_TRUE(restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", "Old\\hero_v1.png",
                                          RestoreMode::Overwrite));
  EXPECT_EQ(read_file(repo_ / "Old/hero_v1.png"), "v1");
  ASSERT_TRUE(restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", "Old/hero_v1.png",
                                          RestoreMode::KeepOriginal));
  EXPECT_EQ(read_file(repo_ / "Old/hero_v1_restored.png"), "v1");
  for (const char* target : {".GIT/config", "../notes.txt"}) {
    auto refused =
        restore_file_version_action(*service_, ActionContext{}, first_, "Assets/hero.png", target, RestoreMode::Overwrite);
    ASSERT_FALSE(refused) << target;
    EXPECT_NE(refused.error().display().find(target), std::string::npos) << refused.error().display();
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "notes.txt"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(repo_ / "Old"))
    EXPECT_FALSE(e.path().filename().native().starts_with(".tw2-restore-"));
  EXPECT_EQ(parse_restore_mode("keepOriginal"), RestoreMode::KeepOriginal);
  EXPECT_EQ(parse_restore_mode("Overwrite"), std::nullopt);
}

TEST_F(RestoreFromCommit, AKeptCopyThatCannotBeWrittenNamesTheSystemsReason) {
  // The file's path fits, its copy's is longer than a path may be.
  const std::size_t path_max = 4095, base = repo_.string().size() + 1;
  std::string folders = "Assets";
  while (base + folders.size() + 1 + 250 < path_max - 5) folders += "/" + std::string(200, 'd');
  const std::string name = folders + "/" + std::string(path_max - 5 - base - folders.size() - 1 - 4, 'x') + ".png";
  ASSERT_LT(base + name.size(), path_max);
  ASSERT_GT(base + vcs::restored_file_name(name).string().size(), path_max);
  write_file(repo_ / name, "old");
  const std::string commit = commit_all(repo_, "long name");
  write_file(repo_ / name, "new");
  auto failed = restore_files_from_commit(*service_, ActionContext{}, commit, {name}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().user_message(),
            "restore: write " + (repo_ / vcs::restored_file_name(name)).string() + ": " +
                std::error_code(ENAMETOOLONG, std::generic_category()).message());
  EXPECT_EQ(read_file(repo_ / name), "new") << "the original stays";
}

// A copy that stops part way (the disk fills up) is removed: a short file
// under the "_restored" name would pass for the restored version. The file
// size limit stands in for the full disk.
TEST_F(RestoreFromCommit, AKeptCopyCutShortLeavesNoPartialFile) {
  write_file(repo_ / "Assets/big.bin", std::string(64 * 1024, 'b'));
  const std::string commit = commit_all(repo_, "big");
  write_file(repo_ / "Assets/big.bin", "edited");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 4096;
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = restore_files_from_commit(*service_, ActionContext{}, commit, {"Assets/big.bin"}, true);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().user_message(), "restore: write " + (repo_ / "Assets/big_restored.bin").string() + ": " +
                                               std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo_ / "Assets/big_restored.bin")));
  EXPECT_EQ(read_file(repo_ / "Assets/big.bin"), "edited") << "the original stays";
}

// A file since replaced by a folder of staged files: git's listing of the
// folder's files is no part of the selection and none of them is in the commit.
TEST_F(RestoreFromCommit, AFileNowAFolderRestoresOnlyTheSelectedPath) {
  fs::remove(repo_ / "Assets/gone.txt");
  write_file(repo_ / "Assets/gone.txt/inner.txt", "kept");
  git_line(repo_, {"add", "Assets/gone.txt/inner.txt"});
  auto kept = restore_files_from_commit(*service_, ActionContext{}, first_, {"Assets/gone.txt"}, true);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, (RestoreCounts{1, 0}));
  EXPECT_EQ(read_file(repo_ / "Assets/gone_restored.txt"), "g");
  EXPECT_EQ(read_file(repo_ / "Assets/gone.txt/inner.txt"), "kept");
}

std::vector<std::string> restore_progress_texts(git::ProgressChannel& channel) {
  std::vector<std::string> texts;
  for (const auto& update : channel.drain()) texts.push_back(update.text);
  return texts;
}

TEST_F(RestoreFromCommit, ProgressTextsAndSelectionsThatRestoreNothing) {
  auto events = std::make_shared<PublishedEvents>();
  service_ = make_service(repo_, events);
  const std::string second = git_line(repo_, {"rev-parse", "HEAD"});
  auto channel = std::make_shared<git::ProgressChannel>();
  ActionContext context;
  context.progress = channel;
  struct Case {
    const char* name;
    std::string commit;
    std::vector<std::string> paths;
    bool keep_original;
    RestoreCounts counts;
    std::vector<std::string> progress;
    bool reloads;
  };
  const Case cases[] = {
      {"only a path the commit deletes", second, {"Assets/gone.txt"}, false, {0, 1}, {"Classifying files..."}, false},
      {"a path the commit did not change", first_, {"README.md", "nowhere.txt"}, false, {0, 2},
       {"Classifying files..."}, false},
      {"overwrite", first_, {"Assets/hero.png"}, false, {1, 0},
       {"Classifying files...", "Checking file locks...", "Restoring files..."}, true},
      {"equal to the commit already", first_, {"Assets/hero.png"}, false, {0, 1}, {"Classifying files..."}, false},
      {"keep the original: no lock check", second, {"Assets/hero.png"}, true, {1, 0},
       {"Classifying files...", "Restoring files..."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = restore_files_from_commit(*service_, context, c.commit, c.paths, c.keep_original);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, c.counts);
    EXPECT_EQ(restore_progress_texts(*channel), c.progress);
    const auto published = events->take();
    EXPECT_EQ(!published.empty(), c.reloads);
    if (c.reloads) {
      EXPECT_NE(std::find(published.begin(), published.end(), "vcs://state/changes"), published.end());
    }
  }
  EXPECT_EQ(read_file(repo_ / "Assets/hero.png"), "v1");
  EXPECT_EQ(read_file(repo_ / "Assets/hero_restored.png"), "v2");
}

TEST(RestoreManyFiles, TwentyCandidatesAreNamedAndMoreAreFilteredFromTheWholeDiff) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  std::vector<std::string> all;
  for (int i = 0; i < 21; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".txt";
    all.push_back(name);
    write_file(repo / name, "committed");
  }
  const std::string many = commit_all(repo, "many");
  for (const char* edited : {"f100.txt", "f101.txt", "f120.txt"}) write_file(repo / edited, "edited");
  write_file(repo / "README.md", "edited too, not selected\n");
  auto service = make_service(repo);
  const std::vector<std::string> twenty(all.begin(), all.begin() + 20);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    RestoreCounts counts;
  };
  const Case cases[] = {{"20 named after --", twenty, {2, 18}}, {"21 filtered", all, {1, 20}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = restore_files_from_commit(*service, ActionContext{}, many, c.paths, false);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, c.counts);
  }
  for (const std::string& name : all) EXPECT_EQ(read_file(repo / name), "committed") << name;
  EXPECT_EQ(read_file(repo / "README.md"), "edited too, not selected\n") << "outside the selection";
}

// A version written as a new file (a kept copy, or under another name) has
// the mode it was committed with: a script comes back runnable.
TEST(RestoreModes, ANewFileTakesTheCommittedExecutableBit) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  auto write_all = [&](const std::string& text) {
    write_file(repo / "run.sh", text);
    fs::permissions(repo / "run.sh", fs::perms(0755));
    write_file(repo / "notes.txt", text);
    fs::permissions(repo / "notes.txt", fs::perms(0644));
  };
  write_all("v1");
  const std::string first = commit_all(repo, "first");
  write_all("v2");
  commit_all(repo, "second");
  auto service = make_service(repo);
  struct Case {
    const char* source;
    const char* target;  // none: a kept copy beside the file
    const char* written;
    bool executable;
  };
  const Case cases[] = {{"run.sh", nullptr, "run_restored.sh", true},
                        {"notes.txt", nullptr, "notes_restored.txt", false},
                        {"run.sh", "old/run.sh", "old/run.sh", true},
                        {"notes.txt", "old/notes.txt", "old/notes.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    if (c.target) {
      auto counts =
          restore_file_version_action(*service, ActionContext{}, first, c.source, c.target, RestoreMode::Overwrite);
      ASSERT_TRUE(counts) << counts.error().display();
    } else {
      auto counts = restore_files_from_commit(*service, ActionContext{}, first, {c.source}, true);
      ASSERT_TRUE(counts) << counts.error().display();
    }
    EXPECT_EQ(read_file(repo / c.written), "v1");
    EXPECT_EQ(fs::status(repo / c.written).permissions() & fs::perms::owner_exec,
              c.executable ? fs::perms::owner_exec : fs::perms::none);
  }
}

// Names that git prints quoted, or with spaces at an end, are restored under
// their own names in both modes.
TEST(RestoreOddNames, NamesGitWouldQuoteOrTrimAreRestored) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  const std::vector<std::string> names{"quote\"d.txt", "tab\there.txt", " lead.txt", "trail.txt "};
  for (const std::string& name : names) write_file(repo / name, "committed");
  const std::string commit = commit_all(repo, "odd names");
  auto service = make_service(repo);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep the original" : "overwrite");
    for (const std::string& name : names) write_file(repo / name, "edited");
    auto counts = restore_files_from_commit(*service, ActionContext{}, commit, names, keep);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(*counts, (RestoreCounts{4, 0}));
    for (const std::string& name : names)
      EXPECT_EQ(read_file(repo / (keep ? vcs::restored_file_name(name) : fs::path(name))), "committed") << name;
  }
}

// "a\\b" is a name of its own beside the folder "a": its kept copy holds its
// own version and lands beside it, and "a/b" is neither read nor copied.
TEST(RestoreOddNames, AKeptCopyOfABackslashNameIsNotTheSlashOne) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "a\\b", "back");
  write_file(repo / "a" / "b", "slash");
  const std::string commit = commit_all(repo, "both");
  write_file(repo / "a\\b", "edited");
  auto service = make_service(repo);
  auto counts = restore_files_from_commit(*service, ActionContext{}, commit, {"a\\b"}, true);
  ASSERT_TRUE(counts) << counts.error().display();
  EXPECT_EQ(*counts, (RestoreCounts{1, 0}));
  EXPECT_EQ(read_file(repo / vcs::restored_file_name("a\\b")), "back");
  EXPECT_EQ(read_file(repo / "a\\b"), "edited");
  EXPECT_FALSE(fs::exists(repo / "a" / vcs::restored_file_name("b")));
}

// A version restored onto another path reads and writes the names as git and
// the disk spell them: "a\b" is not "a/b" while the commit, the disk or the
// index holds it.
TEST(RestoreOddNames, AVersionBetweenABackslashNameAndAnotherPathKeepsBothNames) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp.path() / "repo");
  write_file(repo / "a\\b", "back");
  write_file(repo / "a" / "b", "slash");
  write_file(repo / "c.txt", "c");
  const std::string commit = commit_all(repo, "three");
  auto service = make_service(repo);
  struct Case {
    const char* source;
    const char* target;
    const char* written;
    const char* content;
    bool target_deleted;
  };
  for (const Case& c : {Case{"a\\b", "c.txt", "c.txt", "back", false}, Case{"c.txt", "a\\b", "a\\b", "c", false},
                        Case{"c.txt", "a\\b", "a\\b", "c", true}}) {
    SCOPED_TRACE(std::string(c.source) + " onto " + c.target + (c.target_deleted ? ", deleted" : ""));
    for (const char* name : {"a\\b", "a/b", "c.txt"}) write_file(repo / name, "edited");
    if (c.target_deleted) fs::remove(repo / c.target);
    auto counts = restore_file_version_action(*service, ActionContext{}, commit, c.source, c.target, RestoreMode::Overwrite);
    ASSERT_TRUE(counts) << counts.error().display();
    EXPECT_EQ(read_file(repo / c.written), c.content);
    for (const char* name : {"a\\b", "a/b", "c.txt"}) {
      if (std::string_view(name) == c.written) continue;
      EXPECT_EQ(read_file(repo / name), "edited") << name;
    }
  }
}

}  // namespace
}  // namespace tw2::git_service::test
