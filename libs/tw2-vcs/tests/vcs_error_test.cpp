#include "tw2/vcs/vcs_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw2::vcs {
namespace {

namespace e = vcs_errors;

class FakeClassification : public ErrorClassification {
 public:
  FakeClassification(std::string category, bool retryable, ErrorDetails details = {})
      : category_(std::move(category)), retryable_(retryable), details_(std::move(details)) {}
  std::string debug_text() const override { return "Fake"; }
  std::string display_text() const override { return "fake failure"; }
  std::string_view category() const override { return category_; }
  bool is_retryable() const override { return retryable_; }
  std::string user_message() const override { return "Fake user message."; }
  ErrorDetails details() const override { return details_; }

 private:
  std::string category_;
  bool retryable_;
  ErrorDetails details_;
};

VcsError classified(std::string category, bool retryable = false, ErrorDetails details = {}) {
  return VcsError(e::CommandFailed{
      128, "fatal: something", std::make_shared<FakeClassification>(std::move(category), retryable, std::move(details))});
}

struct TextCase {
  VcsError error;
  std::string display;
  std::string user_message;
  std::string code;
  std::string kind_name;
};

TEST(VcsErrorTest, EveryVariantHasItsTextsCodeAndKindName) {
  const std::vector<TextCase> cases = {
      {e::CommandFailed{1, "boom", nullptr}, "command failed (exit 1): boom", "boom", "unknown", "CommandFailed"},
      {e::Cancelled{}, "operation cancelled", "Operation cancelled", "cancelled", "Cancelled"},
      {e::Timeout{}, "operation timed out", "Operation timed out", "timeout", "Timeout"},
      {e::NotARepository{}, "not a repository", "This folder is not a Git repository", "not_a_repository",
       "NotARepository"},
      {e::BinaryNotFound{"git"}, "vcs binary not found: git", "Git not found: git", "binary_not_found",
       "BinaryNotFound"},
      {e::StateNotReady{}, "state not ready: still loading from cache", "Please wait \u2014 loading project data",
       "state_not_ready", "StateNotReady"},
      {e::NothingToCommit{}, "nothing to commit", "Nothing to commit \u2014 no staged changes", "nothing_to_commit",
       "NothingToCommit"},
      {e::DetachedHead{}, "cannot operate in detached HEAD state",
       "Cannot operate in detached HEAD state. Checkout a branch first.", "detached_head", "DetachedHead"},
      {e::ConflictsInIndex{}, "conflicts in index must be resolved first",
       "There are unresolved conflicts in the index. Resolve them first.", "conflicts_in_index", "ConflictsInIndex"},
      {e::MergeInProgress{}, "merge in progress \u2014 resolve or abort the merge first",
       "A merge is in progress. Resolve conflicts or abort the merge first.", "repository_state", "MergeInProgress"},
      {e::RebaseInProgress{}, "rebase in progress \u2014 complete or abort the rebase first",
       "A rebase is in progress. Complete or abort the rebase first.", "repository_state", "RebaseInProgress"},
      {e::Internal{"odd state"}, "odd state", "odd state", "internal", "Internal"},
      {e::NothingToDo{"all done"}, "all done", "all done", "nothing_to_do", "NothingToDo"},
      {VcsError::io(std::make_error_code(std::errc::permission_denied), "denied here"), "denied here",
       "File system error: denied here", "io", "Io"},
      {e::AbortBlocked{"x.txt"}, "abort blocked: x.txt",
       "Abort blocked \u2014 working copy has changes that would be lost: x.txt", "abort_blocked", "AbortBlocked"},
      {e::ConeViolationNotApproved{}, "cone-violation safeguard was not approved",
       "This operation would break cone mode. Approve the mode switch to continue.", "cone_violation",
       "ConeViolationNotApproved"},
      {e::ProtectedPath{".tw"}, "path '.tw' is protected and cannot be made sparse",
       "Path '.tw' is protected and cannot be made sparse", "protected_path", "ProtectedPath"},
      {e::PendingChangesInSparseTarget{3}, "cannot make sparse \u2014 3 file(s) have pending changes",
       "Cannot make sparse \u2014 3 file(s) have pending changes", "pending_changes", "PendingChangesInSparseTarget"},
      {e::NotDownloaded{"a/b.psd"}, "a/b.psd is not downloaded", "a/b.psd is not downloaded.", "not_downloaded",
       "NotDownloaded"},
      {e::WorktreeGone{"/w"}, "the worktree folder /w is gone, but git still lists it",
       "The worktree folder /w is gone, but Git still lists it.", "not_found", "WorktreeGone"},
      {e::MainWorktree{"/m"}, "/m is the main working tree, which cannot be removed",
       "/m is the main working tree, which cannot be removed.", "invalid_args", "MainWorktree"},
      {e::NotAWorktree{"/n"}, "/n is not a worktree", "/n is not a worktree.", "not_found", "NotAWorktree"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<VcsError::Value>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TextCase& c = cases[i];
    SCOPED_TRACE(c.kind_name);
    EXPECT_EQ(c.error.value().index(), i) << "table follows declaration order";
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.user_message(), c.user_message);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.kind_name(), c.kind_name);
    EXPECT_FALSE(c.error.error_class().has_value());
    EXPECT_TRUE(c.error.details().empty());
  }
}

TEST(VcsErrorTest, UnclassifiedCommandFailureKeepsWholeStandardError) {
  const std::string stderr_text(100'000, 'x');
  const VcsError error(e::CommandFailed{2, stderr_text, nullptr});
  EXPECT_EQ(error.code(), "unknown");
  EXPECT_FALSE(error.error_class().has_value());
  EXPECT_FALSE(error.is_retryable());
  EXPECT_TRUE(error.details().empty());
  EXPECT_EQ(error.user_message(), stderr_text);
}

TEST(VcsErrorTest, NegativeExitCodeIsShownWithItsSign) {
  const VcsError error(e::CommandFailed{-1, "killed by signal", nullptr});
  EXPECT_EQ(error.display(), "command failed (exit -1): killed by signal");
}

TEST(VcsErrorTest, ClassifiedFailureAsksTheClassification) {
  const VcsError error = classified("network", true, {{"host", "example.invalid"}});
  EXPECT_EQ(error.code(), "network");
  EXPECT_EQ(error.error_class(), "network");
  EXPECT_TRUE(error.is_retryable());
  EXPECT_EQ(error.user_message(), "Fake user message.");
  EXPECT_EQ(error.details(), (ErrorDetails{{"host", "example.invalid"}}));
  EXPECT_EQ(error.display(), "command failed (exit 128): fatal: something");
}

TEST(VcsErrorTest, ClassFoldsOnlyCategoriesOutsideTheKnownClasses) {
  struct Case {
    std::string category;
    std::string expected_class;
  };
  const std::vector<Case> cases = {
      {"authentication", "authentication"}, {"network", "network"},
      {"file_conflict", "file_conflict"},   {"push_rejection", "push_rejection"},
      {"submodules", "submodules"},         {"uncommitted_changes", "uncommitted_changes"},
      {"lfs", "lfs"},                       {"file_system", "file_system"},
      {"structural", "structural"},         {"signing", "signing"},
      {"repository_state", "repository_state"}, {"server", "server"},
      {"unknown", "unknown"},
      // The Git runner's rare categories stay codes but are no classes.
      {"no_upstream", "other"},             {"invalid_input", "other"},
      {"branch_not_merged", "other"},
      // Anything else, compared case-sensitively.
      {"cancelled", "other"},               {"Network", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    const VcsError error = classified(c.category);
    EXPECT_EQ(error.code(), c.category) << "the code keeps the fine category";
    EXPECT_EQ(error.error_class(), c.expected_class);
  }
}

TEST(VcsErrorTest, OnlyTimeoutAndRetryableClassificationsAreRetryable) {
  EXPECT_TRUE(VcsError(e::Timeout{}).is_retryable());
  EXPECT_FALSE(VcsError(e::Cancelled{}).is_retryable());
  EXPECT_FALSE(classified("network", false).is_retryable());
  EXPECT_TRUE(classified("authentication", true).is_retryable());
}

TEST(VcsErrorTest, SourceIsTheInnerIoErrorOnly) {
  const VcsError io = VcsError::io(std::make_error_code(std::errc::no_space_on_device));
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->code, std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(io.display(), std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(VcsError(e::Internal{"x"}).source(), nullptr);
}

TEST(VcsErrorTest, ErrorsCopyWithTheirClassification) {
  const VcsError original = classified("lfs", true);
  const VcsError copy = original;  // NOLINT: the copy is the point
  EXPECT_EQ(copy.code(), "lfs");
  EXPECT_TRUE(copy.is_retryable());
}

TEST(TruncateAtCharBoundaryTest, CutsAtCharacterBoundaries) {
  const std::string two_byte = "\xC3\xA9";         // é
  const std::string four_byte = "\xF0\x9F\x98\x80";  // 😀
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"fits exactly", std::string(500, 'a'), 500, std::string(500, 'a')},
      {"one byte over", std::string(501, 'a'), 500, std::string(500, 'a') + "..."},
      {"cut inside a character moves back", std::string(499, 'a') + two_byte + "b", 500,
       std::string(499, 'a') + "..."},
      {"cut after a character keeps it", std::string(498, 'a') + two_byte + "b", 500,
       std::string(498, 'a') + two_byte + "..."},
      {"no boundary at all", four_byte, 2, "..."},
      {"zero limit", "abc", 0, "..."},
      {"empty text", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_at_char_boundary(c.text, c.limit), c.expected);
  }
}

TEST(VcsErrorTest, TelemetryTextsAreBoundedAndBuiltFromTheSourceText) {
  const VcsError exact(e::CommandFailed{1, std::string(500, 'a'), nullptr});
  EXPECT_EQ(exact.telemetry_text_snippet(), std::string(500, 'a'));

  const VcsError over(e::CommandFailed{1, std::string(501, 'a'), nullptr});
  EXPECT_EQ(over.telemetry_text_snippet(), std::string(500, 'a') + "...");
  EXPECT_EQ(over.telemetry_text_full(), std::string(501, 'a'));

  const VcsError huge(e::CommandFailed{1, std::string(70'000, 'z'), nullptr});
  EXPECT_EQ(huge.telemetry_text_full(), std::string(65'536, 'z') + "...");

  // The snippet of an I/O error is its own text, without the user-message prefix.
  const VcsError io = VcsError::io(std::make_error_code(std::errc::io_error), "disk went away");
  EXPECT_EQ(io.telemetry_text_snippet(), "disk went away");

  const VcsError missing(e::BinaryNotFound{"no git on PATH"});
  EXPECT_EQ(missing.telemetry_text_snippet(), "no git on PATH");

  EXPECT_EQ(VcsError(e::StateNotReady{}).telemetry_text_snippet(), "Please wait \u2014 loading project data");
}

TEST(VcsErrorTest, TelemetryTextsAreRedacted) {
  const VcsError error(
      e::CommandFailed{128, "fatal: unable to access 'https://alice:hunter2@example.invalid/repo.git/'", nullptr});
  for (const std::string& text : {error.telemetry_text_full(), error.telemetry_text_snippet()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  }
  // The user message itself stays as it was; only the bounded texts are scrubbed.
  EXPECT_NE(error.user_message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tw2::vcs
