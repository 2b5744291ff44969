// Verifying whole change lists against a real working folder: states in a
// real store, files on disk changed as a user would.

#include "vossel/realize/verify_changes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "change_list_fixture.hpp"
#include "vossel/content/fragment_engine.hpp"
#include "vossel/content/store_target.hpp"
#include "vossel/realize/realize_changes.hpp"

namespace vossel::realize {
namespace {

using scan::test::put;
using scan::test::Spec;
using vossel::testing::read_file;
namespace fs = std::filesystem;
namespace act = state::change_action;
namespace cf = state::change_flags;

// Runs verify_changes_with_local_file_system over hand-made change lists and compares the returned
// list, and the files on disk, with what each test expects. A test builds the working folder,
// opens `current` and then `target`, disturbs files on disk, makes its changes and passes them to
// `verify`. That order matters, because the change helpers and `verify` read the two state members
// at the moment they are called. The fixture's `probe` goes into the verification context, so a
// test can replace its comparison first. The last test feeds the verified list to the realization
// and checks that local files survive it.
class VerifyChangesTest : public test::ChangeListFixture {
 protected:
  // Changes from the current to the target state, each at one path.
  state::ChangeList changes_of(const std::vector<std::pair<std::uint16_t, std::string>>& wanted) {
    std::vector<Wanted> all;
    // An addition has no source, so its from path is empty: {Add, "n"} becomes "" -> "n", while
    // {Keep, "e"} becomes "e" -> "e".
    for (const auto& [action, path] : wanted)
      all.emplace_back(action, current, action == act::Add ? std::string() : path, target, path);
    return changes(std::move(all));
  }

  // Builds a list of one and takes its only element. The flags are overwritten, not merged, so a
  // change carries exactly what the caller passed, by default none.
  state::NodeChange change(std::uint16_t action, const std::string& path, std::uint16_t flags = 0) {
    state::NodeChange c = changes_of({{action, path}}).front();
    c.flags = flags;
    return c;
  }

  // Needs `current` to be set already, since its root mapping goes into the context. `keep`
  // decides whether a local edit drops its change from the result or fails the run; `apply_modes`
  // decides whether a change of only the executable bit is carried out on disk.
  RealizeResult<std::shared_ptr<const state::ChangeList>> verify(state::ChangeList list, bool keep,
                                                                bool apply_modes, bool without_refresh = false) {
    auto context = std::make_shared<LocalVerificationContext>();
    context->changes = std::make_shared<const state::ChangeList>(std::move(list));
    context->operation = working_copy::FilesystemOperation::native(work.string());
    context->probe = probe;
    context->current = root_mapping(current);
    auto settings = std::make_shared<LocalVerificationSettings>();
    settings->keep_local_edits = keep;
    settings->check_without_record_refresh = without_refresh;
    context->settings = settings;
    context->apply_mode_only_changes = apply_modes;
    return call.run(verify_changes_with_local_file_system(context));
  }

  // Keeps the list's order, so comparing the result with a literal vector checks the sorting as
  // well as the selection.
  static std::vector<std::string> paths(const state::ChangeList& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.emplace_back(path::path_ref_as_str(c.content_side().mapping.path));
    return out;
  }

  // Looks at the owner's bit only. A failed stat also gives false, so expecting false does not
  // prove that the file exists.
  static bool executable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
  }

  // Every test that makes changes assigns both before its first `change` or `changes_of` call.
  state::SharedState current, target;
};

// Even with nothing to verify, success carries a real list, which the test dereferences.
TEST_F(VerifyChangesTest, EmptyListComesBackEmpty) {
  build_tree({{"a", "alpha"}});
  current = target = open_base();
  auto out = verify({}, false, true);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE((*out)->empty());
}

TEST_F(VerifyChangesTest, KeepsOnlyChangesToRealizeSortedWithTheirFlags) {
  build_tree({{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}, {"e", "echo"}});
  current = open_base();
  target = open(build({{"a", "alpha, new"}, {"b", "bravo", true}, {"c", "charlie, new"}, {"e", "echo, new"},
                       {"n", "new"}},
                      work, false));
  put(work / "c", "charlie, mine");             // kept: the user's edit
  put(work / "e", "echo, new");                  // already what comes in
  put(work / "a", "alpha", true);                // executable locally
  scan::test::age(work / "a");
  scan::test::age(work / "e");
  // Out of path order on purpose, with a flag the checks leave alone.
  state::ChangeList list = {change(act::Add, "n"), change(act::Keep, "e"), change(act::Keep, "c"),
                            change(act::Keep, "b"), change(act::Keep, "a", cf::Modify)};

  auto out = verify(list, true, false);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(paths(**out), (std::vector<std::string>{"a", "n"}));
  // The incoming Modify flag survives and LocalMode joins it, because "a" is executable on disk
  // but not in the current state.
  EXPECT_EQ((**out)[0].flags, cf::Modify | cf::LocalMode);
  // "b" only needed its executable bit and was not asked to get it.
  EXPECT_FALSE(executable(work / "b"));
  EXPECT_EQ(read_file(work / "c"), "charlie, mine");

  // The same list again, now with mode changes applied. The first run left the bit of "b" unset,
  // so this run is what sets it. "b" still stays out of the result: its content needs no writing.
  auto applied = verify(list, true, true);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(paths(**applied), (std::vector<std::string>{"a", "n"}));
  EXPECT_TRUE(executable(work / "b"));
  EXPECT_FALSE(executable(work / "e"));
}

// "a" needs only its executable bit and stands before the refused "b" in the list. That its bit is
// still unset afterwards shows that no mode change is carried out ahead of a later refusal.
TEST_F(VerifyChangesTest, FirstRefusalIsTheResultAndTouchesNothing) {
  build_tree({{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}});
  current = open_base();
  target = open(build({{"a", "alpha", true}, {"b", "bravo, new"}, {"c", "charlie, new"}}, work, false));
  put(work / "b", "bravo, mine");
  auto out = verify({change(act::Keep, "a"), change(act::Keep, "b"), change(act::Keep, "c")}, false, true);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is<error_set::LocalModifications>()) << out.error().display();
  EXPECT_EQ(read_file(work / "b"), "bravo, mine");
  EXPECT_FALSE(executable(work / "a"));
}

TEST_F(VerifyChangesTest, ACheckThatEndsAbnormallyFailsTheRunWithHowItEnded) {
  build_tree({{"a", "alpha"}});
  current = open_base();
  target = open(build({{"a", "alpha, new"}}, work, false));
  put(work / "a", "alpha");  // rewritten just now: only its content can tell
  // This lambda is no coroutine, as its body has no co_ keyword, so it throws when called and not
  // when the result is awaited. The run must still end with an error value, not an escaping
  // exception.
  probe->compare = [](const state::Node&,
                      const state::PathValue&) -> asio::awaitable<state::StateResult<state_data::ContentComparison>> {
    throw std::runtime_error("disk gone");
  };
  auto out = verify({change(act::Keep, "a")}, false, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Recursion task failed: task panicked: disk gone");
  EXPECT_EQ(read_file(work / "a"), "alpha");
}

TEST_F(VerifyChangesTest, ListsLongerThanTheTaskBoundAreVerifiedWhole) {
  // Twelve files, each changed a hundred times over in the list: more checks
  // than may be unfinished at once, every one with its own result.
  std::vector<Spec> before, after;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    before.push_back({name, "old " + name});
    after.push_back({name, "new " + name});
  }
  build_tree(before);
  current = open_base();
  target = open(build(after, work, false));
  std::vector<std::pair<std::uint16_t, std::string>> wanted;
  for (const auto& s : after) wanted.emplace_back(act::Keep, s.path);
  const state::ChangeList once = changes_of(wanted);
  state::ChangeList list;
  for (int round = 0; round < 100; ++round) list.insert(list.end(), once.begin(), once.end());
  // Guards the test's purpose: if the bound grew to 1200 or more, the list would no longer exceed
  // it and this fails.
  ASSERT_GT(list.size(), kMaxPendingChecks);
  auto out = verify(std::move(list), false, false, true);
  ASSERT_TRUE(out) << out.error().display();
  // 12 files times 100 rounds: repeated changes are not merged.
  EXPECT_EQ((*out)->size(), 1200u);
  EXPECT_EQ(path::path_ref_as_str((*out)->front().to.mapping.path), "f0");
  // Paths sort as text, so f10 and f11 come between f1 and f2 and the last one is f9, although f11
  // ended the input.
  EXPECT_EQ(path::path_ref_as_str((*out)->back().to.mapping.path), "f9");
}

TEST_F(VerifyChangesTest, RealizingTheVerifiedListKeepsEveryLocalFile) {
  // Incoming contents go into the store under the addresses the target
  // state's nodes name, so the realization can write them.
  constexpr storage::Partition kPartition{0x51, 0x52};
  const std::vector<Spec> after = {{"f", "f, new"}, {"g", "g, new"}, {"d", "d is a file now"}, {"n", "new file"},
                                   {"u", "comes in"}};
  // Numbers the contents in the order of `after`, from 1 for "f" to 5 for "u"; reordering that
  // list changes the addresses computed here.
  std::uint8_t identity = 1;
  for (const Spec& spec : after) {
    const state::NodeAddress wanted = scan::test::address_of(spec.content, identity++);
    content::FragmentStoreRequest request;
    request.content = std::make_shared<const io::Bytes>(spec.content.begin(), spec.content.end());
    request.length = spec.content.size();
    request.options.target = std::make_shared<content::ImmutableStoreTarget>(store, kPartition);
    // The address is a 32-byte hash followed by the tail. The tail is handed to the store, while
    // the hash is computed there and compared below.
    std::copy(wanted.begin() + 32, wanted.end(), request.options.tail.begin());
    auto stored = call.run(content::store_fragment_tree(std::move(request)));
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(std::equal(stored->address.hash.begin(), stored->address.hash.end(), wanted.begin()));
  }
  build_tree({{"f", "f, old"}, {"g", "g, old"}, {"d/"}, {"d/x", "x"}});
  current = open_base();
  target = open(build(after, work, false));
  put(work / "g", "g, mine");          // edited
  put(work / "d/new", "untracked");   // would go with the folder
  put(work / "u", "untracked too");    // where a file comes in

  state::ChangeList list = changes_of({{act::Keep, "f"}, {act::Keep, "g"}, {act::Keep, "d"}, {act::Add, "n"},
                                       {act::Add, "u"}});
  auto verified = verify(std::move(list), true, true);
  ASSERT_TRUE(verified) << verified.error().display();
  // "g" is edited, "d" holds an untracked file and "u" is already taken by one, so with local
  // edits kept all three drop out.
  EXPECT_EQ(paths(**verified), (std::vector<std::string>{"f", "n"}));

  ChangesRealization run;
  run.operation = working_copy::FilesystemOperation::native(work.string());
  run.store.store = store;
  run.store.partition = kPartition;
  run.store.settings.use_peer = false;
  run.store.settings.report_local_failures = true;
  run.progress = std::make_shared<state::RealizeProgress>();
  // Takes the verified list, not the original one, which is what protects the local files checked
  // below.
  auto realized = call.run(realize_changes_to_disk(run, *verified));
  ASSERT_TRUE(realized) << realized.error().display();
  EXPECT_EQ(read_file(work / "f"), "f, new");
  EXPECT_EQ(read_file(work / "n"), "new file");
  EXPECT_EQ(read_file(work / "g"), "g, mine");
  EXPECT_EQ(read_file(work / "d/new"), "untracked");
  // The target has no "d/x", yet it stays, because the change that turns "d" into a file was
  // dropped as a whole.
  EXPECT_EQ(read_file(work / "d/x"), "x");
  EXPECT_EQ(read_file(work / "u"), "untracked too");
}

}  // namespace
}  // namespace vossel::realize
