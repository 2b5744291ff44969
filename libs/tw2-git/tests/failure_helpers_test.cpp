/*
 * Checks the helpers that sort git's failures by their stderr text and turn some of them into
 * messages for the user. Most tests build a `CommandFailed` by hand, pass it through a helper and
 * look at the kind, text and classification that come out, so no git process is started. A null
 * classification on the way in stands for a failure not yet sorted. Several helpers share the same
 * wording, so a changed phrase in one can alter what another recognises.
 */
#include "tw2/git/failure_helpers.hpp"

#include "test_support.hpp"
#include "tw2/git/error_class.hpp"

namespace tw2::git::test {
namespace {

namespace ve = vcs::vcs_errors;

TEST(FailureHelpers, TextTests) {
  EXPECT_TRUE(stderr_mentions_conflict("Automatic merge failed; fix CONFLICTS and then commit"));
  EXPECT_FALSE(stderr_mentions_conflict("fatal: bad revision"));
  EXPECT_TRUE(stderr_means_nothing_to_commit("On branch main\nnothing to commit, working tree clean\n"));
  // The capital N differs from git's own lower-case sentence, so the match must not depend on case
  // here.
  EXPECT_TRUE(stderr_means_nothing_to_commit("No changes added to commit"));
  EXPECT_TRUE(stderr_means_nothing_to_commit("nothing added to commit but untracked files present"));
  EXPECT_FALSE(stderr_means_nothing_to_commit("error: commit failed"));

  // Both alphabet and length count: "abcdef1" passes with seven digits, "abcdef" fails with six,
  // and "abcdefg" has seven characters but g is no hex digit.
  struct Case {
    std::string_view text;
    bool hex;
  };
  for (const Case& c : {Case{"abcdef1", true}, Case{"ABCDEF0123", true}, Case{"abcdef", false},
                        Case{"abcdefg", false}, Case{"main", false}, Case{"", false}}) {
    EXPECT_EQ(is_hex_object_id(c.text), c.hex) << c.text;
  }
}

TEST(FailureHelpers, AbortFailuresBlockedByLocalChangesOrClassified) {
  EXPECT_TRUE(classify_abort_failure(GitOutput{"out", "", 0}));
  // The file list after the first line must survive: the whole text is compared again inside
  // `AbortBlocked`.
  const std::string blocked = "error: Your local changes to the following files would be overwritten by merge:\n\ta";
  auto b = classify_abort_failure(std::unexpected(vcs::VcsError(ve::CommandFailed{128, blocked, nullptr})));
  ASSERT_FALSE(b);
  // Asserted before the next line dereferences `get_if`, which yields null for another kind.
  ASSERT_TRUE(b.error().is<ve::AbortBlocked>());
  EXPECT_EQ(b.error().get_if<ve::AbortBlocked>()->stderr_text, blocked);

  // A failure with no local changes in the way stays a `CommandFailed`, but its null
  // classification has been filled in.
  auto other = classify_abort_failure(
      std::unexpected(vcs::VcsError(ve::CommandFailed{128, "fatal: There is no merge to abort (MERGE_HEAD missing).", nullptr})));
  ASSERT_FALSE(other);
  const auto* f = other.error().get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->classification, nullptr);
  EXPECT_EQ(f->classification->category(), "unknown");

  auto cancelled = classify_abort_failure(std::unexpected(vcs::VcsError(ve::Cancelled{})));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<ve::Cancelled>());
}

TEST(FailureHelpers, GitlinkStageModes) {
  using M = StageModes;
  const std::string file = "100644", link = "160000";
  // A link in the second slot clears the file modes on both sides. The third case shows that a
  // link in the last slot, with the second empty, clears nothing.
  EXPECT_EQ(keep_gitlink_stage_modes(M{file, link, file}), (M{std::nullopt, link, std::nullopt}));
  EXPECT_EQ(keep_gitlink_stage_modes(M{file, file, file}), (M{file, file, file}));
  EXPECT_EQ(keep_gitlink_stage_modes(M{file, std::nullopt, link}), (M{file, std::nullopt, link}));
}

TEST(FailureHelpers, NoUpstreamFailureTextsAndTheirClassification) {
  const vcs::VcsError named = no_upstream_failure(std::string("feature"), "origin");
  const auto* f = named.get_if<ve::CommandFailed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exit_code, 1);
  // The failure leaves unclassified; its sentence alone leads `classify_git_stderr` to
  // `NoUpstream`, so rewording it can lose that kind. The detached sentence below is classified as
  // `Unknown`.
  EXPECT_EQ(f->classification, nullptr);
  EXPECT_EQ(f->stderr_text, "feature has no upstream branch of the same name on origin. Publish it first.");
  EXPECT_TRUE(classify_git_stderr(f->stderr_text).is<git_error_kinds::NoUpstream>());

  const vcs::VcsError detached = no_upstream_failure(std::nullopt, "origin");
  const std::string text = detached.get_if<ve::CommandFailed>()->stderr_text;
  EXPECT_EQ(text, "This checkout is not on a branch with an upstream on origin. Check out a branch and publish it first.");
  EXPECT_TRUE(classify_git_stderr(text).is<git_error_kinds::Unknown>());
}

TEST(FailureHelpers, AMissingIdentityIsToldAsWhatGitNeeds) {
  const std::string hint =
      "Author identity unknown\n\n*** Please tell me who you are.\n\nRun\n\n"
      "  git config --global user.email \"you@example.com\"\n  git config --global user.name \"Your Name\"\n\n"
      "to set your account's default identity.\nOmit --global to set the identity only in this repository.\n\n";
  struct Case {
    std::string name;
    vcs::VcsError error;
    bool told;
  };
  auto unclassified = [](std::string text) { return vcs::VcsError(ve::CommandFailed{128, std::move(text), nullptr}); };
  // The first four errors take the usual route through `attach_git_error_class`. The last two call
  // `identity_unknown_in_words` directly, to show that it leaves a `SigningFailed` alone even when
  // the identity hint is in the text, and ignores errors that are not command failures.
  const Case cases[] = {
      {"host without a domain", attach_git_error_class(unclassified(hint + "fatal: unable to auto-detect email address "
                                                                           "(got 'root@vm.(none)')\n")), true},
      {"auto-detection off", attach_git_error_class(unclassified(hint + "fatal: no email was given and "
                                                                          "auto-detection is disabled\n")), true},
      {"empty name, no hint", attach_git_error_class(unclassified("fatal: empty ident name (for <a@b>) not allowed")),
       true},
      {"another failure", attach_git_error_class(unclassified("fatal: bad revision 'x'\n")), false},
      {"a finer kind", identity_unknown_in_words(vcs::VcsError(ve::CommandFailed{
                           128, hint + "error: gpg failed to sign the data\n",
                           std::make_shared<const GitErrorKind>(git_error_kinds::SigningFailed{})})), false},
      {"not a command failure", identity_unknown_in_words(vcs::VcsError(ve::Cancelled{})), false},
  };
  for (const Case& c : cases) {
    const std::string message = c.error.user_message();
    EXPECT_EQ(message.starts_with("Git needs your name and e-mail address"), c.told) << c.name << ": " << message;
    if (c.told) {
      EXPECT_NE(message.find("git config --global user.email"), std::string::npos) << c.name;
      const auto* failed = c.error.get_if<ve::CommandFailed>();
      ASSERT_TRUE(failed && failed->classification) << c.name;
      // Only the words shown to the user change; the failure keeps its "unknown" category.
      EXPECT_EQ(failed->classification->category(), "unknown") << c.name;
    }
  }
}

}  // namespace
}  // namespace tw2::git::test
