/*
 * Checks how a project's repository rows get their change information and how rows and submodule
 * cards are written as JSON. For each row the repository holding its path is looked up, and a
 * nested repository's changes are loaded only when its own row shows changes. A nested row's
 * relation, version counts and section therefore depend on the level above it. The JSON tests need
 * no repository: they fill rows and cards by hand and compare the dumped text, which fixes key
 * order, explicit nulls and the replacement of invalid bytes.
 */
#include <gtest/gtest.h>

#include "nested_fixture.hpp"
#include "service_fixture.hpp"
#include "tw2/git_service/repo_rows.hpp"
#include "tw2/git_service/submodule_json.hpp"

namespace tw2::git_service::test {
namespace {

TEST(ProjectRepoRows, HoldingRepositoryIsTheDeepestComponentPrefix) {
  ProjectRepositories project;
  // The services are null because the lookup goes by the ids alone.
  for (const char* id : {"", "libs/mid", "libs/mid/deps/leaf", "libs/m"}) project.registry.emplace_back(id, nullptr);
  // The rest is the path relative to the repository found. "libs/middle" falls back to the root id
  // "", although "libs/mid" and "libs/m" are prefixes of its text. A repository's own path goes to
  // the one above it, so "libs/mid" gives the key "" and keeps its whole path. Doubled and
  // trailing slashes are dropped: "libs//mid/a/" leaves "a".
  const struct {
    const char* path;
    const char* key;
    const char* rest;
  } cases[] = {{"libs/mid/deps/leaf/x", "libs/mid/deps/leaf", "x"},
               {"libs/mid/deps", "libs/mid", "deps"},
               {"libs/middle", "", "libs/middle"},
               {"libs//mid/a/", "libs/mid", "a"},
               {"libs/mid", "", "libs/mid"}};
  for (const auto& c : cases)
    EXPECT_EQ(repo_holding_path(project, c.path), (std::pair<std::string, std::string>{c.key, c.rest})) << c.path;
}

TEST(ProjectRepoRows, ChangeInformationComesFromTheHoldingRepository) {
  const auto& shared = shared_nested();
  const fs::path work = clone_nested(shared.project, "service-repo-rows");
  const fs::path mid = work / "libs" / "mid";
  auto own = std::shared_ptr<GitRepoService>(make_service(work));
  auto mid_service = std::shared_ptr<GitRepoService>(make_service(mid));
  // Only the root and libs/mid have a service. The leaf still gets a row, since its information
  // comes from mid, which holds it.
  ProjectRepositories project{work, new_handles(), {{"", own}, {"libs/mid", mid_service}},
                              [](std::string_view path) -> std::optional<std::string> {
                                // The callback is asked by row path; its text ends up in
                                // fetch_paused, and no value means the row is not paused.
                                if (path == "libs/mid") return "paused by the user";
                                return std::nullopt;
                              }};

  // mid shows no changes of its own: its changes are not loaded for the leaf.
  auto rows = load_repo_rows(project);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].fetch_paused, "paused by the user");
  EXPECT_EQ((*rows)[1].fetch_paused, std::nullopt);
  // Building the rows loads the root's changes as a side effect, because the root holds mid.
  EXPECT_TRUE(own->state().changes.is_loaded());
  EXPECT_FALSE(mid_service->state().changes.is_loaded());
  // The leaf is reported as Same even though mid's changes stayed unloaded: a clean row for mid is
  // enough to know it.
  EXPECT_EQ((*rows)[1].relation, git::SubmoduleRelation::Same);
  EXPECT_FALSE((*rows)[1].section);

  // The leaf checked out one commit past what mid records: mid's row shows
  // changes, so mid's changes load and tell that the leaf is ahead.
  git_ok(mid / "deps" / "leaf", {"checkout", "-q", shared.moves.l2});
  // The root's changes are still loaded from before the checkout. Clearing them makes the next
  // call read them again; otherwise mid would go on looking clean and the leaf's move would stay
  // hidden.
  own->state().changes.clear();
  rows = load_repo_rows(project);
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_TRUE((*rows)[0].has_changes);
  EXPECT_TRUE((*rows)[0].section);
  EXPECT_TRUE(mid_service->state().changes.is_loaded());
  const git::RepoRow& leaf = (*rows)[1];
  // l2 is one commit past l1. The recorded id stays l1 because only the leaf's checkout moved and
  // mid has not committed it.
  EXPECT_EQ(leaf.relation, git::SubmoduleRelation::Ahead);
  EXPECT_EQ(leaf.version_ahead, 1u);
  EXPECT_EQ(leaf.recorded, shared.moves.l1);
  EXPECT_TRUE(leaf.section);
}

}  // namespace
}  // namespace tw2::git_service::test

namespace tw2::git_service::test {
namespace {

TEST(SubmoduleJson, RowAndCardFieldsInOrderWithNulls) {
  git::RepoRow row;
  row.path = "libs/mid";
  row.name = "mid";
  row.depth = 1;
  row.state = git::SubmoduleRowState::Sparse;
  row.branch = "main";
  row.commits_to_pull = 2;
  row.relation = git::SubmoduleRelation::Ahead;
  row.version_ahead = 3;
  row.has_remote = true;
  // The whole text is compared, so the order of the keys counts, and a field without a value must
  // appear as null instead of being left out.
  EXPECT_EQ(repo_row_json(row).dump(),
            R"({"path":"libs/mid","name":"mid","depth":1,"state":"sparse","branch":"main","detached":false,)"
            R"("head":null,"commitsToPull":2,"commitsToPush":0,"hasChanges":false,"relation":"ahead",)"
            R"("recorded":null,"versionAhead":3,"versionBehind":0,"merging":false,"fetchPaused":null,)"
            R"("hasRemote":true,"section":false})");

  git::SubmoduleCard card;
  card.name = "leaf";
  card.path = "libs/mid/deps/leaf";
  card.url = "https://example.com/leaf.git";
  card.active = true;
  card.from = "a";
  card.to = "b";
  // The list holds, in order, whether the commits are present, the added ones, the removed ones
  // and whether the list was cut short.
  card.commits = git::SubmoduleCommitList{true, {{"b", "second", "Ann", 1700000000}}, {}, false};
  card.conflict = git::SubmoduleConflictSides{"a", std::nullopt};
  EXPECT_EQ(submodule_card_json(card).dump(),
            R"({"name":"leaf","path":"libs/mid/deps/leaf","url":"https://example.com/leaf.git","webUrl":null,)"
            R"("configuredBranch":null,"info":null,"active":true,"from":"a","to":"b",)"
            R"("commits":{"present":true,"added":[{"id":"b","subject":"second","author":"Ann",)"
            R"("timestamp":1700000000}],"removed":[],"truncated":false},"conflict":{"ours":"a","theirs":null}})");
  // An info that is set but still has its defaults is written as an object whose relation is
  // "unknown", unlike an unset one, which is null. A conflict that was reset goes back to null.
  card.info = git::SubmoduleInfo{};
  card.conflict.reset();
  const auto with_info = submodule_card_json(card);
  EXPECT_EQ(with_info["info"]["relation"], "unknown");
  EXPECT_TRUE(with_info["conflict"].is_null());
  // The row's keys keep their documented order inside the card.
  card.info->recorded = "r";
  card.info->ahead = 2;
  card.info->new_commits = true;
  const std::string dump = submodule_card_json(card).dump();
  // The fragment starts one key before info and ends one key after it, so it fixes the place of
  // info in the card as well as the order of its own keys.
  EXPECT_NE(dump.find(R"("configuredBranch":null,"info":{"recorded":"r","head":null,"relation":"unknown","ahead":2,)"
                      R"("behind":0,"branch":null,"detached":false,"initialized":false,"sparse":false,)"
                      R"("newCommits":true,"modified":false,"untracked":false,"addedOrRemoved":false},"active":true,)"),
            std::string::npos)
      << dump;
}

TEST(SubmoduleJson, CommitsAndConflictSidesWriteNullsAndLossyTexts) {
  EXPECT_EQ(submodule_commits_json(std::nullopt).dump(), "null");
  EXPECT_EQ(submodule_conflict_json(std::nullopt).dump(), "null");
  // A negative timestamp is written as it is.
  EXPECT_EQ(submodule_commits_json(git::SubmoduleCommitList{true, {{"c", "s", "a", -1}}, {}, false}).dump(),
            R"({"present":true,"added":[{"id":"c","subject":"s","author":"a","timestamp":-1}],"removed":[],"truncated":false})");
  EXPECT_EQ(submodule_conflict_json(git::SubmoduleConflictSides{"o", std::nullopt}).dump(), R"({"ours":"o","theirs":null})");
  // Subjects and names are commit bytes: one that is not UTF-8 must not make
  // the card's text unwritable.
  git::SubmoduleCard card;
  // E9 and FC are single bytes that do not form valid UTF-8 here, and each is replaced by one
  // U+FFFD. A hex escape in C++ takes in every hex digit that follows, so the character after each
  // of them must not be one, such as the "r" in "J\xfcrg".
  card.commits = git::SubmoduleCommitList{true, {}, {{"c", "caf\xe9", "J\xfcrg", 1}}, true};
  std::string text;
  ASSERT_NO_THROW(text = submodule_card_json(card).dump());
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_NE(text.find(R"("commits":{"present":true,"added":[],"removed":[{"id":"c","subject":"caf)" + fffd +
                      R"(","author":"J)" + fffd + R"(rg","timestamp":1}],"truncated":true})"),
            std::string::npos)
      << text;
  // So are the URL and branch a .gitmodules declares.
  card.url = "https://h/caf\xe9.git";
  card.web_url = "https://h/caf\xe9";
  card.configured_branch = "r\xe9l";
  // The card still holds the commits from above, so this dump has to cope with invalid bytes in
  // both places at once.
  ASSERT_NO_THROW(text = submodule_card_json(card).dump());
  EXPECT_NE(text.find(R"("url":"https://h/caf)" + fffd + R"(.git","webUrl":"https://h/caf)" + fffd +
                      R"(","configuredBranch":"r)" + fffd + R"(l")"),
            std::string::npos)
      << text;
}

TEST(SubmoduleJson, RowAndCardNamesThatAreNotUtf8StayWritable) {
  const std::string fffd = "\xEF\xBF\xBD";
  git::RepoRow row;
  row.path = "libs/caf\xe9";
  row.name = "caf\xe9";
  row.branch = "r\xe9l";
  row.head = "h\xff";
  row.recorded = "r\xff";
  row.fetch_paused = "p\xff";
  std::string text;
  ASSERT_NO_THROW(text = repo_row_json(row).dump());
  // Each text field of the row is looked for on its own, so a failure names the field that was not
  // converted.
  for (const std::string& part : {R"("path":"libs/caf)" + fffd + '"', R"("name":"caf)" + fffd + '"',
                                  R"("branch":"r)" + fffd + R"(l")", R"("head":"h)" + fffd + '"',
                                  R"("recorded":"r)" + fffd + '"', R"("fetchPaused":"p)" + fffd + '"'})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;

  git::SubmoduleCard card;
  card.name = "caf\xe9";
  card.path = "libs/caf\xe9";
  ASSERT_NO_THROW(text = submodule_card_json(card).dump());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // begins with these two keys.
  EXPECT_EQ(text.rfind(R"({"name":"caf)" + fffd + R"(","path":"libs/caf)" + fffd + '"', 0), 0u) << text;
}

}  // namespace
}  // namespace tw2::git_service::test
