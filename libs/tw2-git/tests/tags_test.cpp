/*
 * Checks how a tab-separated tag listing is parsed and how tags are listed from real repositories.
 * The first test feeds parse_tag_listing hand-written text, so malformed records need no git. The
 * later tests build a repository with make_repo and git_ok, call list_tags or
 * list_tags_single_flight, and compare results by index, which relies on tags coming back sorted
 * by name. Both calls return a list or an error, so a result is tested before it is dereferenced.
 */
#include "tw2/git/tags.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tw2::git::test {
namespace {

TEST(ParseTagListing, FieldsAndMalformedLines) {
  const std::string c(40, 'c'), t(40, 't');
  // A record has eight fields: name, object id, type, time, tagger, e-mail, peeled id and subject.
  // The subject comes last, so a further tab belongs to it, as in "line\twith tab". The record
  // "seven" is one field short and is dropped, like the blank lines; the last record has no
  // newline and still counts.
  const std::string text = "light\t" + c + "\tcommit\t+5\t\t\t\tsubject\n" +
                           "annotated\t" + t + "\ttag\t-5\tAnn\t<ann@x>\t" + c + "\tline\twith tab\r\n" +
                           "seven\ta\tb\tc\td\te\tf\n" + "\n\r\r\n" +
                           "bad-time\t" + c + "\tcommit\t5a\t\t\t\t\n" +
                           "huge\t" + c + "\tcommit\t99999999999999999999\t\t\t\t\n" + "sign\t" + c + "\tcommit\t-\t\t\t\t";
  const auto tags = parse_tag_listing(text);
  ASSERT_EQ(tags.size(), 5u);
  EXPECT_EQ(tags[0], (CommitTag{"light", c, false, "subject", std::nullopt, std::nullopt, 5}));
  // For an annotated tag the expected oid is the peeled commit c, not the tag object t.
  EXPECT_EQ(tags[1], (CommitTag{"annotated", c, true, "line\twith tab", "Ann", "<ann@x>", -5}));
  // A time of "5a", one too large for 64 bits, or a lone "-" costs the tag its timestamp but not
  // its place in the list.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_FALSE(tags[i].timestamp) << tags[i].name;
    EXPECT_FALSE(tags[i].annotation) << tags[i].name;
  }
  EXPECT_TRUE(parse_tag_listing("").empty());
}

TEST(ListTags, LightweightAnnotatedAndNestedTagsOfARealRepository) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  auto none = list_tags(h, repo, vcs::CancellationToken());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  write_file(repo / "a.txt", "a");
  const std::string head = commit_all(repo, "first release");
  // The output ends in a newline, at which std::stoll stops.
  const std::string date = git_ok(repo, {"log", "-1", "--format=%ct"});
  git_ok(repo, {"tag", "release-1"});
  git_ok(repo, {"tag", "-a", "v2", "-m", "Version two\n\nbody"});
  git_ok(repo, {"tag", "-a", "v2-again", "-m", "Of a tag", "v2"});
  auto tags = list_tags_single_flight(h, repo, vcs::CancellationToken());
  ASSERT_TRUE(tags) << tags.error().display();
  ASSERT_EQ(tags->size(), 3u);
  const CommitTag& light = (*tags)[0];
  EXPECT_EQ(light.name, "release-1");
  EXPECT_EQ(light.oid, head);
  EXPECT_FALSE(light.is_annotated);
  EXPECT_EQ(light.annotation, "first release");
  EXPECT_FALSE(light.tagger);
  EXPECT_EQ(light.timestamp, std::stoll(date));
  const CommitTag& annotated = (*tags)[1];
  EXPECT_EQ(annotated.name, "v2");
  EXPECT_EQ(annotated.oid, head) << "the marked commit, not the tag object";
  EXPECT_TRUE(annotated.is_annotated);
  EXPECT_EQ(annotated.annotation, "Version two");
  EXPECT_TRUE(annotated.tagger);
  EXPECT_TRUE(annotated.tagger_email && annotated.tagger_email->starts_with("<"));
  const CommitTag& nested = (*tags)[2];
  // Forty characters are one SHA-1 id; the cut drops the newline that git_ok leaves on.
  EXPECT_EQ(nested.oid, git_ok(repo, {"rev-parse", "v2"}).substr(0, 40)) << "git's %(*objectname): the inner tag";

  // A subject or tagger written in another encoding is shown lossily; the
  // other tags stay listed.
  git_ok(repo, {"-c", "user.name=J\xf6rg", "tag", "-a", "latin", "-m", "Gr\xfc\xdf" "e"});
  tags = list_tags(h, repo, vcs::CancellationToken());
  ASSERT_TRUE(tags) << tags.error().display();
  ASSERT_EQ(tags->size(), 4u);
  const CommitTag& latin = (*tags)[0];
  EXPECT_EQ(latin.name, "latin");
  EXPECT_EQ(latin.oid, head);
  // The two stray bytes become one U+FFFD each, EF BF BD in UTF-8. The literal is split because an
  // "e" right after the hex escape would be read as part of it.
  EXPECT_EQ(latin.annotation, "Gr\xef\xbf\xbd\xef\xbf\xbd" "e");
  EXPECT_EQ(latin.tagger, "J\xef\xbf\xbdrg");

  TempDir not_repo;
  auto failed = list_tags(h, not_repo.path(), vcs::CancellationToken());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().get_if<vcs::vcs_errors::CommandFailed>()->classification, nullptr);
}

// The user's column settings never join tags into one line of the listing,
// however wide the terminal git was started from.
TEST(ListTags, OneTagPerLineWhateverTheUsersColumnSettings) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"column.ui", "always"},
      {"column.tag", "always"},
  };
  const char* columns = std::getenv("COLUMNS");
  // The text is copied because setenv may invalidate the pointer from getenv; nullopt records that
  // the variable was not set.
  const std::optional<std::string> saved = columns ? std::optional<std::string>(columns) : std::nullopt;
  // git lays its columns out for the width COLUMNS names.
  ::setenv("COLUMNS", "1000", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempDir tmp;
    const fs::path repo = make_repo(tmp / "r");
    const auto h = new_handles();
    git_ok(repo, {"tag", "one"});
    git_ok(repo, {"tag", "-a", "two", "-m", "Second"});
    git_ok(repo, {"config", c.key, c.value});
    std::vector<std::string> names;
    if (auto tags = list_tags(h, repo, vcs::CancellationToken())) {
      for (const auto& tag : *tags) names.push_back(tag.name);
    } else {
      // A fatal assertion would return from the test here and leave COLUMNS changed for the tests
      // that follow.
      ADD_FAILURE() << tags.error().display();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  }
  if (saved) ::setenv("COLUMNS", saved->c_str(), 1);
  else ::unsetenv("COLUMNS");
}

// A tag name that is not UTF-8 cannot be shown; the other tags still are.
TEST(ListTags, ATagNamedInAnotherEncodingLeavesTheOthersListed) {
  TempDir tmp;
  const fs::path repo = make_repo(tmp / "r");
  const auto h = new_handles();
  write_file(repo / "a.txt", "a");
  const std::string head = commit_all(repo, "first");
  git_ok(repo, {"tag", "caf\xe9"});
  git_ok(repo, {"tag", "-a", "v1", "-m", "One"});
  git_ok(repo, {"tag", "zz"});
  for (const bool shared : {false, true}) {
    auto tags = shared ? list_tags_single_flight(h, repo, vcs::CancellationToken())
                       : list_tags(h, repo, vcs::CancellationToken());
    ASSERT_TRUE(tags) << tags.error().display();
    ASSERT_EQ(tags->size(), 2u);
    // The undecodable name would sort before "v1", so index 0 also shows that no placeholder took
    // its place.
    EXPECT_EQ((*tags)[0].name, "v1");
    EXPECT_EQ((*tags)[0].oid, head);
    EXPECT_EQ((*tags)[1].name, "zz");
  }
}

}  // namespace
}  // namespace tw2::git::test
