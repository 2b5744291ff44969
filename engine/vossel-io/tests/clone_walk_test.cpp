/*
 * Clones whole directory trees in scratch folders and checks the result on disk, the counters and
 * the error text. Most tests fill a CloneContext through context_for, change the fields they are
 * about and call walk_clone_tree; one visits a single directory directly. The context holds
 * pointers to the counters and, where set, to a cloner, so both must outlive the walk. Substitute
 * cloners imitate volumes with other abilities, and some filters change the source tree, since
 * they run between the listing of an entry and its clone.
 */
#include "vossel/io/clone_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "walk_test_support.hpp"

namespace vossel::io::test {
namespace {

// Refuses file clones the way a file system without FICLONE does; used only
// when neither the temporary folder nor /dev/shm lacks FICLONE.
class RefusingCloner final : public EntryCloner {
 public:
  WalkResult<void> clone(CloneMethod method, EntryKind kind, const SourceLocation& source,
                         const std::string& destination) const override {
    // Files alone are refused. Links still go through clone_entry, which is what lets the tests
    // expect them as cloned while files fall back to copies.
    if (kind == EntryKind::File) return std::unexpected(cannot_clone_with(clone_method_name(method)));
    return clone_entry(method, kind, source, destination);
  }
};

// A cloner with whole-directory clones, standing in for a volume that has them.
class WholeDirectoryCloner final : public EntryCloner {
 public:
  explicit WholeDirectoryCloner(bool directories_supported) : directories_supported_(directories_supported) {}
  // Ignores the requested method: files and links are made with a plain copy, and the walk still
  // counts them as cloned because the call for its chosen method succeeded.
  WalkResult<void> clone(CloneMethod, EntryKind kind, const SourceLocation& source,
                         const std::string& destination) const override {
    if (kind != EntryKind::Directory) {
      // Held until the return, so file and link clones run one at a time and the list stays
      // consistent.
      std::lock_guard guard(lock);
      file_calls.push_back(std::string(source.name));
      return clone_entry(CloneMethod::Copy, kind, source, destination);
    }
    {
      // The inner scope releases the lock before the slow recursive copy, so directory clones may
      // overlap.
      std::lock_guard guard(lock);
      directory_calls.push_back(std::string(source.source_path));
    }
    if (!directories_supported_) {
      fs::create_directory(destination);  // a half-made attempt that must be cleaned up
      return std::unexpected(cannot_clone_with("clonefile"));
    }
    std::error_code ec;
    // copy_symlinks re-creates links as links; without it the copy would follow them.
    fs::copy(std::string(source.source_path), destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
    if (ec) return std::unexpected(WalkError::from_errno(ec.value()));
    return {};
  }
  // The lists and the lock are mutable because clone is const. Tests read the lists without the
  // lock, which is fine once the walk has returned.
  mutable std::mutex lock;  // guards the call lists
  mutable std::vector<std::string> directory_calls;
  mutable std::vector<std::string> file_calls;

 private:
  bool directories_supported_;
};

// Where the "no clone support" tests run, and with which cloner.
struct NonCloning {
  fs::path base;
  const EntryCloner* cloner;
};

NonCloning non_cloning() {
  // Static, because its address is handed out and used after this function returns.
  static const RefusingCloner refusing;
  // A real file system without FICLONE is preferred, as it exercises the platform's own refusal;
  // the substitute is the last resort.
  if (auto base = non_cloning_base()) return NonCloning{*base, &platform_entry_cloner()};
  return NonCloning{fs::temp_directory_path(), &refusing};
}

struct Expected {
  std::map<std::string, std::string> files;  // relative path -> content
  std::map<std::string, mode_t> modes;       // relative path -> permission bits (files and directories)
  std::map<std::string, std::string> links;  // relative path -> target
};

// A tree with the modes and links the clone must keep, a fifo it must leave
// out, and restrictive directories it must fill before closing them.
Expected build_source_tree(const fs::path& root) {
  Expected e;
  // Records what it creates, so the expectations cannot drift from the tree.
  auto file = [&](const std::string& rel, const std::string& content, mode_t mode) {
    write_file(root / rel, content);
    ::chmod((root / rel).c_str(), mode);
    e.files[rel] = content;
    e.modes[rel] = mode;
  };
  // Only notes the wanted mode. Applying it here would close "readonly" before an ordinary user
  // could put "inner" and "c" into it.
  auto dir = [&](const std::string& rel, mode_t mode) {
    fs::create_directory(root / rel);
    e.modes[rel] = mode;
  };
  auto link = [&](const std::string& rel, const std::string& target) {
    fs::create_symlink(target, root / rel);
    e.links[rel] = target;
  };
  dir("plain", 0755);
  dir("private", 0700);
  dir("readonly", 0555);
  dir("readonly/inner", 0500);
  dir("group", 02775);
  file("top.txt", "top", 0644);
  file("run.sh", "#!/bin/sh\n", 0755);
  file("secret", "s", 0600);
  file("plain/a", "a", 0444);
  // Large enough that its content is not a trivial few bytes, unlike the other files.
  file("private/b", std::string(70000, 'b'), 0640);
  file("readonly/c", "c", 0644);
  file("readonly/inner/d", "d", 0400);
  file("group/e", "e", 0664);
  link("to-top", "top.txt");
  link("plain/up", "../private/b");
  link("outside", "../../../../outside-the-tree");
  link("dangling", "no-such-entry");
  // Points to its own directory, so a walk that followed links would go round in circles.
  link("readonly/inner/self", ".");
  ::mkfifo((root / "plain" / "fifo").c_str(), 0600);
  // Modes last: restrictive directories are filled first.
  for (const auto& [rel, mode] : e.modes) {
    // The map is sorted, so "readonly" is closed before "readonly/inner". That works because 0555
    // still allows paths through it and chmod needs no write permission on the parent.
    if (fs::is_directory(fs::symlink_status(root / rel))) ::chmod((root / rel).c_str(), mode);
  }
  ::chmod((root / "readonly" / "inner").c_str(), 0500);
  ::chmod((root / "readonly").c_str(), 0555);
  return e;
}

void expect_reproduced(const fs::path& destination, const Expected& e) {
  for (const auto& [rel, content] : e.files) {
    EXPECT_EQ(read_file(destination / rel), content) << rel;
  }
  for (const auto& [rel, mode] : e.modes) {
    EXPECT_EQ(mode_of(destination / rel), mode) << rel;
  }
  for (const auto& [rel, target] : e.links) {
    // An ASSERT, because read_symlink in the next check throws if the entry is not a link.
    ASSERT_TRUE(fs::is_symlink(destination / rel)) << rel;
    EXPECT_EQ(fs::read_symlink(destination / rel).native(), target) << rel;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "plain" / "fifo")));
  // The "outside" link climbs out of the tree; its target must not turn up as an entry inside the
  // destination.
  EXPECT_FALSE(fs::exists(destination / "outside-the-tree"));
}

// Gives a context that accepts each entry and leaves cloner, method and copy_fallback at their
// defaults for the test to set. The address of the counters is stored, so they must live as long
// as the context is used.
CloneContext context_for(const fs::path& source, const fs::path& destination, CloneCounters& counters) {
  CloneContext context;
  context.source_root = source.native();
  context.destination_root = destination.native();
  context.filter = [](std::string_view, std::string_view, EntryKind) { return kWalkDescend; };
  context.counters = &counters;
  context.creation_mask = 022;
  return context;
}

TEST(CloneWalk, WithoutCloneSupportFilesAreCopiedKeepingLinksAndModes) {
  const NonCloning where = non_cloning();
  for (bool use_pool : {true, false}) {
    // A fresh directory per round, so the run without a pool does not find what the pooled run
    // created.
    ScratchDir dir(where.base);
    fs::create_directory(dir / "src");
    fs::create_directory(dir / "dst");
    const Expected e = build_source_tree(dir / "src");
    CloneCounters counters;
    CloneContext context = context_for(dir / "src", dir / "dst", counters);
    context.cloner = where.cloner;
    context.method = CloneMethod::Ficlone;
    context.copy_fallback = true;
    auto result = walk_clone_tree(context, WalkItem{}, use_pool ? test_pool(8) : nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    expect_reproduced(dir / "dst", e);
    // The tree has 8 files, 5 links and 5 directories: copied must be 8 and cloned 5, so
    // directories made one by one count in neither.
    EXPECT_EQ(counters.copied.load(), e.files.size());
    EXPECT_EQ(counters.cloned.load(), e.links.size());
    EXPECT_FALSE(counters.stop.load());
  }
}

TEST(CloneWalk, CopyMethodCountsEveryFileAsCopied) {
  TempDir dir;
  fs::create_directory(dir / "src");
  fs::create_directory(dir / "dst");
  const Expected e = build_source_tree(dir / "src");
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.method = CloneMethod::Copy;
  ASSERT_TRUE(walk_clone_tree(context, WalkItem{}, test_pool(8)).has_value());
  expect_reproduced(dir / "dst", e);
  EXPECT_EQ(counters.copied.load(), e.files.size());
  // Links count as cloned even when copying is the requested method.
  EXPECT_EQ(counters.cloned.load(), e.links.size());
}

TEST(CloneWalk, WithoutCloneSupportOrFallbackTheWalkFailsNamingTheMethod) {
  const NonCloning where = non_cloning();
  ScratchDir dir(where.base);
  fs::create_directory(dir / "src");
  fs::create_directory(dir / "dst");
  write_file(dir / "src" / "only", "x");
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.cloner = where.cloner;
  // copy_fallback is left unset, so the refusal ends the walk instead of turning into a copy.
  context.method = CloneMethod::Ficlone;
  auto result = walk_clone_tree(context, WalkItem{}, test_pool(8));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::Unsupported);
  // The walk puts the source path in front of the cloner's own message.
  EXPECT_EQ(result.error().display(), (dir / "src" / "only").native() + ": the filesystem cannot clone with FICLONE");
  // A failure raises the stop flag, which tells other workers to give up too.
  EXPECT_TRUE(counters.stop.load());
  EXPECT_FALSE(fs::exists(dir / "dst" / "only"));
}

TEST(CloneWalk, WholeDirectoriesAreClonedInOneCallWhereTheVolumeCan) {
  TempDir dir;
  fs::create_directories(dir / "src" / "one" / "deep");
  fs::create_directories(dir / "src" / "two");
  fs::create_directory(dir / "dst");
  write_file(dir / "src" / "one" / "deep" / "x", "x");
  write_file(dir / "src" / "two" / "y", "y");
  write_file(dir / "src" / "root-file", "r");
  WholeDirectoryCloner cloner(true);
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  // This answer and the root's try_whole_directories flag below are both set for whole-directory
  // clones to be tried.
  context.filter = [](std::string_view, std::string_view, EntryKind) { return kWalkWhole; };
  context.cloner = &cloner;
  context.method = CloneMethod::Clonefile;
  WalkItem root;
  root.try_whole_directories = true;
  ASSERT_TRUE(walk_clone_tree(context, root, test_pool(8)).has_value());
  // "deep" is absent from the calls because the clone of "one" already contained it.
  EXPECT_EQ(cloner.directory_calls.size(), 2u);  // "one" and "two", nothing below
  EXPECT_EQ(cloner.file_calls, std::vector<std::string>{"root-file"});
  // Two directories and root-file. The files inside the cloned directories are not counted
  // separately.
  EXPECT_EQ(counters.cloned.load(), 3u);
  EXPECT_EQ(read_file(dir / "dst" / "one" / "deep" / "x"), "x");
  EXPECT_EQ(read_file(dir / "dst" / "two" / "y"), "y");
}

TEST(CloneWalk, RefusedWholeDirectoryFallsBackAndIsNotTriedBelow) {
  TempDir dir;
  fs::create_directories(dir / "src" / "one" / "deep");
  fs::create_directory(dir / "dst");
  write_file(dir / "src" / "one" / "deep" / "x", "x");
  // This cloner refuses directories after creating the destination, so the walk also has to cope
  // with the half-made "one".
  WholeDirectoryCloner cloner(false);
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.filter = [](std::string_view, std::string_view, EntryKind) { return kWalkWhole; };
  context.cloner = &cloner;
  context.method = CloneMethod::Clonefile;
  WalkItem root;
  root.try_whole_directories = true;
  ASSERT_TRUE(walk_clone_tree(context, root, nullptr).has_value());
  // Once "one" is refused, "deep" is not offered as a whole. Its file is reached by ordinary
  // descent.
  EXPECT_EQ(cloner.directory_calls, std::vector<std::string>{(dir / "src" / "one").native()});
  EXPECT_EQ(read_file(dir / "dst" / "one" / "deep" / "x"), "x");
  EXPECT_EQ(counters.cloned.load(), 1u);  // the file only
}

TEST(CloneWalk, ExistingDestinationIsReusedAndWholeClonesAreTriedBelowIt) {
  TempDir dir;
  fs::create_directories(dir / "src" / "one" / "deep");
  write_file(dir / "src" / "one" / "deep" / "x", "x");
  ::chmod((dir / "src" / "one").c_str(), 0750);
  // "one" is already in the destination with another mode and a file of its own, so it has to be
  // merged into rather than cloned over.
  fs::create_directories(dir / "dst" / "one");
  ::chmod((dir / "dst" / "one").c_str(), 0700);
  write_file(dir / "dst" / "one" / "kept", "k");
  WholeDirectoryCloner cloner(true);
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.filter = [](std::string_view, std::string_view, EntryKind) { return kWalkWhole; };
  context.cloner = &cloner;
  context.method = CloneMethod::Clonefile;
  WalkItem root;
  root.try_whole_directories = true;
  ASSERT_TRUE(walk_clone_tree(context, root, nullptr).has_value());
  // "one" is not tried because its destination exists, but that is no refusal by the volume, so
  // "deep" below it still is.
  EXPECT_EQ(cloner.directory_calls, std::vector<std::string>{(dir / "src" / "one" / "deep").native()});
  // The reused directory takes the source's 0750 in place of its earlier 0700.
  EXPECT_EQ(mode_of(dir / "dst" / "one"), 0750u);
  EXPECT_EQ(read_file(dir / "dst" / "one" / "kept"), "k");
  EXPECT_EQ(read_file(dir / "dst" / "one" / "deep" / "x"), "x");
}

TEST(CloneWalk, FileReplacedByADirectoryBeforeItsCloneEndsTheWalk) {
  TempDir dir;
  fs::create_directory(dir / "src");
  fs::create_directory(dir / "dst");
  write_file(dir / "src" / "victim", "x");
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.method = CloneMethod::Copy;
  // The filter runs between listing and cloning: the moment to swap the entry.
  context.filter = [&](std::string_view source_path, std::string_view, EntryKind) {
    fs::remove(std::string(source_path));
    fs::create_directory(std::string(source_path));
    return kWalkDescend;
  };
  auto result = walk_clone_tree(context, WalkItem{}, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::IsADirectory);
  // The listing said file, so the walk reports the change of kind instead of descending into the
  // new directory.
  EXPECT_EQ(result.error().display(), (dir / "src" / "victim").native() + ": a directory now");
  EXPECT_TRUE(counters.stop.load());
}

TEST(CloneWalk, EntriesDeletedBeforeTheirCloneAreSkippedUncounted) {
  TempDir dir;
  fs::create_directory(dir / "src");
  fs::create_directory(dir / "dst");
  write_file(dir / "src" / "gone-file", "x");
  fs::create_symlink("x", dir / "src" / "gone-link");
  fs::create_directory(dir / "src" / "gone-dir");
  write_file(dir / "src" / "kept", "k");
  for (auto method : {CloneMethod::Copy, CloneMethod::Ficlone}) {
    fs::remove_all(dir / "dst");
    fs::create_directory(dir / "dst");
    // Clears what may remain of the file and directory so that both can be made afresh. The filter
    // of the previous round deleted them, and removing an absent path is no error.
    for (const char* name : {"gone-file", "gone-dir"}) fs::remove_all(dir / "src" / name);
    write_file(dir / "src" / "gone-file", "x");
    fs::create_directory(dir / "src" / "gone-dir");
    // create_symlink throws if the name is taken, so in the first round the link made above is
    // kept.
    if (!fs::is_symlink(dir / "src" / "gone-link")) fs::create_symlink("x", dir / "src" / "gone-link");
    CloneCounters counters;
    CloneContext context = context_for(dir / "src", dir / "dst", counters);
    context.method = method;
    context.copy_fallback = true;
    context.filter = [](std::string_view source_path, std::string_view rel, EntryKind) {
      // The removal happens after the listing and before the clone. fs::remove also deletes
      // "gone-dir", since it is empty.
      if (rel.starts_with("gone")) fs::remove(std::string(source_path));
      return kWalkDescend;
    };
    auto result = walk_clone_tree(context, WalkItem{}, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Just "kept" is counted. The sum is checked because, with Ficlone, the file system decides
    // whether it was cloned or copied.
    EXPECT_EQ(counters.copied.load() + counters.cloned.load(), 1u);
    EXPECT_EQ(read_file(dir / "dst" / "kept"), "k");
    for (const char* name : {"gone-file", "gone-link", "gone-dir"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst" / name))) << name;
    }
  }
}

TEST(CloneWalk, VanishedDirectoryLosesOnlyTheDestinationTheWalkCreated) {
  TempDir dir;
  fs::create_directories(dir / "src");
  for (bool created : {true, false}) {
    // Restores "sub" for each round, as the first round is expected to remove it.
    fs::create_directories(dir / "dst" / "sub");
    CloneCounters counters;
    CloneContext context = context_for(dir / "src", dir / "dst", counters);
    // The last field says whether the walk itself created the destination directory; it is the one
    // value that differs between the rounds.
    WalkItem item{DirectoryIdentity{1, 1}, "sub", false, created};  // the source "sub" does not exist
    std::vector<WalkItem> batch;
    ASSERT_TRUE(visit_clone_directory(context, item, batch).has_value());
    // A directory that vanished is a success, but its destination is removed only when the walk
    // had created it. One that was there before stays.
    EXPECT_EQ(fs::exists(dir / "dst" / "sub"), !created);
    EXPECT_TRUE(batch.empty());
  }
}

TEST(CloneWalk, StopFlagRefusesEveryEntry) {
  TempDir dir;
  fs::create_directory(dir / "src");
  fs::create_directory(dir / "dst");
  write_file(dir / "src" / "f", "x");
  CloneCounters counters;
  // Raised before the walk begins, so not even the first entry may be cloned.
  counters.stop.store(true);
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.method = CloneMethod::Copy;
  auto result = walk_clone_tree(context, WalkItem{}, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WalkErrorKind::Interrupted);
  EXPECT_EQ(result.error().display(), "the walk was stopped");
  EXPECT_FALSE(fs::exists(dir / "dst" / "f"));
}

TEST(CloneWalk, NulInTheDestinationFailsNamingTheEntry) {
  TempDir dir;
  fs::create_directories(dir / "src" / "d");
  write_file(dir / "src" / "f", "x");
  // The length of 2 keeps the NUL and the "x" in the string.
  const std::string bad_root = (dir / "dst").native() + std::string("\0x", 2);
  struct Case {
    std::string entry;
    std::string prefix;  // files name their source, directories their destination
  } cases[] = {
      {"f", (dir / "src" / "f").native()},
      {"d", bad_root + "/d"},
  };
  for (const auto& c : cases) {
    CloneCounters counters;
    CloneContext context = context_for(dir / "src", dir / "dst", counters);
    context.destination_root = bad_root;
    context.method = CloneMethod::Copy;
    // Lets one entry through per case, so the error can come from that entry alone.
    context.filter = [&](std::string_view, std::string_view rel, EntryKind) {
      return rel == c.entry ? kWalkDescend : kWalkSkip;
    };
    auto result = walk_clone_tree(context, WalkItem{}, nullptr);
    ASSERT_FALSE(result.has_value()) << c.entry;
    EXPECT_EQ(result.error().kind, WalkErrorKind::InvalidInput);
    EXPECT_EQ(result.error().display(), c.prefix + ": file name contained an unexpected NUL byte");
  }
  // Cut off at the NUL, the bad root would read as this very path, so its absence shows that no
  // call used the shortened form.
  EXPECT_FALSE(fs::exists(dir / "dst"));
}

TEST(CloneWalk, FilterDecidesWhatIsReproduced) {
  TempDir dir;
  fs::create_directories(dir / "src" / "keep");
  fs::create_directories(dir / "src" / "skip");
  write_file(dir / "src" / "keep" / "a", "a");
  write_file(dir / "src" / "skip" / "b", "b");
  write_file(dir / "src" / "skip.tmp", "t");
  fs::create_directory(dir / "dst");
  CloneCounters counters;
  CloneContext context = context_for(dir / "src", dir / "dst", counters);
  context.method = CloneMethod::Copy;
  context.filter = [](std::string_view, std::string_view rel, EntryKind) {
    // The prefix matches both the directory "skip" and the file "skip.tmp". "skip/b" is left out
    // along with its directory.
    return rel.starts_with("skip") ? kWalkSkip : kWalkDescend;
  };
  ASSERT_TRUE(walk_clone_tree(context, WalkItem{}, test_pool(8)).has_value());
  EXPECT_TRUE(fs::exists(dir / "dst" / "keep" / "a"));
  EXPECT_FALSE(fs::exists(dir / "dst" / "skip"));
  EXPECT_FALSE(fs::exists(dir / "dst" / "skip.tmp"));
  // The one file copied is "keep/a".
  EXPECT_EQ(counters.copied.load(), 1u);
}

}  // namespace
}  // namespace vossel::io::test
