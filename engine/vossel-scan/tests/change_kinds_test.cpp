/*
 * Runs each kind of change to a working tree through three scan modes and checks what is reported
 * and marked. A table row pairs one edit on disk with its expected report; the test builds the
 * same tree, applies the edit, scans and compares. Where a row names a marked path, that node's
 * flags are read back from the scanned state, and in the writing modes those of its top folder
 * too. DiffOnly must set no marks, MarkDirty only dirty ones, and Stage both.
 */
#include <gtest/gtest.h>

#include "scan_fixture.hpp"

namespace vossel::scan::test {
namespace {

namespace nf = state::node_flags;

using Report = std::vector<std::string>;

struct Case {
  const char* name;
  std::function<void(const fs::path& work)> change;
  // Compared element by element, so the lines must stand in the order the report gives them. A
  // rename is one line, as in "R Docs>docs", with nothing listed for the files below the folder.
  Report diff_only{};
  std::optional<Report> mark_dirty{};// none: as diff_only
  std::optional<Report> stage{};     // none: as mark_dirty
  const char* marked = nullptr;      // a path whose node the writing modes mark
  std::uint16_t dirty = 0;           // its dirty bits after MarkDirty and Stage
  std::uint16_t staged = 0;          // its staged bits after Stage
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure, not
// the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Parents stand before their children, and a third field of true makes the file executable. Each
// row starts from this tree, so a changed entry here can alter the expected reports of several
// rows.
const std::vector<Spec> kTree = {
    {"readme.txt", "hello world"},
    {"Art/"},
    {"Art/hero.png", "PNGDATA-1"},
    {"Art/tools/"},
    {"Art/tools/build.sh", "echo build", true},
    {"Art/old/"},
    {"Art/old/a.txt", "aaa"},
    {"Art/old/deep/"},
    {"Art/old/deep/b.txt", "bbb"},
    {"Docs/"},
    {"Docs/Guide.md", "guide"},
    {"Docs/empty/"},
    {"swap"},
    {"swapdir/"},
    {"swapdir/inner.txt", "inner"},
};

const Case kCases[] = {
    {"nothing changed", [](const fs::path&) {}, {}},
    {"content with another size",
     [](const fs::path& w) { put(w / "Art/hero.png", "PNGDATA-22"); },
     {"M Art/hero.png"}, std::nullopt, std::nullopt, "Art/hero.png", nf::DirtyModify, nf::StagedModify},
    {"same size, other bytes",
     [](const fs::path& w) { put(w / "Art/hero.png", "PNGDATA-2"); },
     {"M Art/hero.png"}, std::nullopt, std::nullopt, "Art/hero.png", nf::DirtyModify, nf::StagedModify},
    {"executable bit alone",
     [](const fs::path& w) { put(w / "readme.txt", "hello world", true); },
     {"M readme.txt"}, std::nullopt, std::nullopt, "readme.txt", nf::DirtyModify, nf::StagedModify},
    {"executable bit taken away",
     [](const fs::path& w) { put(w / "Art/tools/build.sh", "echo build", false); },
     {"M Art/tools/build.sh"}, std::nullopt, std::nullopt, "Art/tools/build.sh", nf::DirtyModify, nf::StagedModify},
    {"new file",
     [](const fs::path& w) { put(w / "Docs/new.md", "new"); },
     {"A Docs/new.md"}, std::nullopt, std::nullopt, "Docs/new.md", nf::DirtyAdd, nf::StagedAdd},
    {"new folders with missing parents",
     [](const fs::path& w) { put(w / "Fresh/sub/deeper/f.txt", "f"); },
     {"A Fresh", "A Fresh/sub", "A Fresh/sub/deeper", "A Fresh/sub/deeper/f.txt"}, std::nullopt, std::nullopt,
     "Fresh/sub/deeper/f.txt", nf::DirtyAdd, nf::StagedAdd},
    {"removed file",
     [](const fs::path& w) { fs::remove(w / "Docs/Guide.md"); },
     {"D Docs/Guide.md"}, std::nullopt, std::nullopt, "Docs/Guide.md", nf::DirtyDelete, nf::StagedDelete},
    {"removed folder with content",
     [](const fs::path& w) { fs::remove_all(w / "Art/old"); },
     {"D Art/old", "D Art/old/a.txt", "D Art/old/deep", "D Art/old/deep/b.txt"}, std::nullopt, std::nullopt,
     "Art/old/deep/b.txt", nf::DirtyDelete, nf::StagedDelete},
    {"removed empty folder",
     [](const fs::path& w) { fs::remove_all(w / "Docs/empty"); },
     {"D Docs/empty"}, std::nullopt, std::nullopt, "Docs/empty", nf::DirtyDelete, nf::StagedDelete},
    {"file replaced by a folder",
     [](const fs::path& w) {
       // The file has to go first, as no folder can be made at a path a file still holds. Only the
       // MarkDirty report leaves out swap/x.txt.
       fs::remove(w / "swap");
       put(w / "swap/x.txt", "x");
     },
     {"A swap", "A swap/x.txt", "D swap"}, Report{"A swap", "D swap"}, Report{"A swap", "A swap/x.txt", "D swap"}},
    {"folder replaced by a file",
     [](const fs::path& w) {
       // The folder still holds inner.txt, so a plain remove would fail; the lost file gets a
       // report line of its own.
       fs::remove_all(w / "swapdir");
       put(w / "swapdir", "now a file");
     },
     {"A swapdir", "D swapdir", "D swapdir/inner.txt"}},
    {"letter-case rename of a file",
     [](const fs::path& w) { fs::rename(w / "Docs/Guide.md", w / "Docs/GUIDE.md"); },
     {"R Docs/Guide.md>Docs/GUIDE.md"}},
    {"letter-case rename of a folder",
     [](const fs::path& w) { fs::rename(w / "Docs", w / "docs"); },
     {"R Docs>docs"}},
    {"engine folder names and conflict side files",
     [](const fs::path& w) {
       // These three names yield no report line in any mode.
       put(w / ".VOSSEL/x", "x");
       put(w / ".vossel. ./x", "x");
       put(w / "vossel~1", "x");
       // DiffOnly and MarkDirty report both side files as added, Stage only the one ending in
       // ~mine.
       put(w / "Docs/Guide.md~theirs", "x");
       put(w / "Docs/Guide.md~mine", "x");
     },
     {"A Docs/Guide.md~mine", "A Docs/Guide.md~theirs"}, std::nullopt, Report{"A Docs/Guide.md~mine"}},
    {"a new folder that holds a repository",
     [](const fs::path& w) { put(w / "Other/.vossel/config.toml", "x"); },
     {}},
};

class ChangeKinds : public ScanFixture, public ::testing::WithParamInterface<std::tuple<Case, ScanMode>> {};

TEST_P(ChangeKinds, AreFoundInEveryMode) {
  const auto& [c, mode] = GetParam();
  build_tree(kTree);
  c.change(work);
  auto working = open_base();
  auto scanned = scan(mode, working);
  // An unset report falls back to the mode before it: the side-file row sets none for MarkDirty,
  // which then expects the DiffOnly lines, while a row with neither set expects the same lines in
  // all three modes.
  const Report& expected = mode == ScanMode::DiffOnly  ? c.diff_only
                           : mode == ScanMode::MarkDirty ? c.mark_dirty.value_or(c.diff_only)
                                                         : c.stage.value_or(c.mark_dirty.value_or(c.diff_only));
  EXPECT_EQ(scanned.report, expected);
  if (!c.marked) return;
  const auto flags = flags_at(working, c.marked);
  if (mode == ScanMode::DiffOnly && !flags) return;  // a new entry gets no node
  ASSERT_TRUE(flags) << c.marked;
  if (mode == ScanMode::DiffOnly) {
    EXPECT_EQ(*flags & (nf::Dirty | nf::Staged), 0) << state::node_flags_debug(*flags);
    return;
  }
  // Masked with the expected bits, so further flags on the node do not fail the check.
  EXPECT_EQ(*flags & c.dirty, c.dirty) << state::node_flags_debug(*flags);
  if (mode == ScanMode::Stage)
    EXPECT_EQ(*flags & c.staged, c.staged) << state::node_flags_debug(*flags);
  else
    EXPECT_EQ(*flags & nf::Staged, 0) << state::node_flags_debug(*flags);
  // The trace reaches the top folder of the path.
  const std::string top = std::string(c.marked).substr(0, std::string(c.marked).find('/'));
  // A path without a slash is its own top, since find gives npos and substr then keeps all of it:
  // readme.txt skips this block, Art/hero.png checks Art.
  if (top != c.marked) {
    const auto top_flags = flags_at(working, top);
    ASSERT_TRUE(top_flags);
    EXPECT_NE(*top_flags & nf::Dirty, 0);
    EXPECT_EQ((*top_flags & nf::Staged) != 0, mode == ScanMode::Stage);
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, ScanMode>>& info) {
  std::string name = std::get<0>(info.param).name;
  // GoogleTest needs unique names without spaces or punctuation: "same size, other bytes" becomes
  // same_size__other_bytes, then the mode is added. The cast matters because isalnum is undefined
  // for negative char values.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  const ScanMode mode = std::get<1>(info.param);
  return name + (mode == ScanMode::DiffOnly ? "_DiffOnly" : mode == ScanMode::MarkDirty ? "_MarkDirty" : "_Stage");
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeKinds,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(ScanMode::DiffOnly, ScanMode::MarkDirty,
                                                              ScanMode::Stage)),
                         case_name);

}  // namespace
}  // namespace vossel::scan::test
