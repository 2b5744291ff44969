/*
 * Exercises the steps that callers put around a fallible result. with_context passes a success
 * through, and on failure converts the error into the target set and appends a frame; the
 * replacing and specifier steps can swap the kind for another, and internal_from_message starts a
 * new error from a message. The tests count frames closely, because each step differs in what it
 * does to the trace. A trace holds at most 16 frames, and the overflow flag records that older
 * ones were dropped.
 */
#include "vossel/error_set/context_steps.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "vossel/error_set/context_messages.hpp"

namespace vossel::error_set {
namespace {

namespace merge = context::revision_branch_merge;
namespace read = context::storage_read;
namespace packstore = context::storage_packstore;

// An area of the tests' own, so that steps can be driven with any set.
struct AnyArea {
  static constexpr std::string_view path = "tests/any";
  using targets = TargetSets<MergeError, StorageError, SharedError, StateError, BranchResetError, TransportError>;
};
constexpr ContextMessage<AnyArea> kStep{"step"};

std::string last_context(const Trace& trace) {
  const Location& last = trace.locations.back();
  return last.context ? *last.context : std::string("<none>");
}

// Counts its renderings, to show templates are formatted only on failure.
struct Counted {
  // A pointer, so the count lands in the test's own variable even if the argument is copied on its
  // way to the formatter.
  int* renders;
};
// Appends to the output instead of returning a string, so the pattern text already written before
// the placeholder stays in front.
void append_context_argument(std::string& out, const Counted& counted) {
  ++*counted.renders;
  out += "counted";
}

TEST(ContextSteps, SuccessPassesThroughWithoutFormatting) {
  int renders = 0;
  const Counted counted{&renders};
  std::expected<int, StateError> ok = 41;
  // The template call itself runs before with_context can look at the result, so it must only hold
  // on to its argument; rendering there would make the count 1 on success.
  auto out = with_context<MergeError>(std::move(ok), merge::checking_for_conflict_markers(counted));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 41);
  EXPECT_EQ(renders, 0);
  std::expected<void, StateError> done;
  EXPECT_TRUE(with_context<MergeError>(std::move(done), merge::deserializing_staged_state).has_value());

  std::expected<int, StateError> failed = std::unexpected(StateError::make(NodeNotFound{}));
  auto failed_out = with_context<MergeError>(std::move(failed), merge::checking_for_conflict_markers(counted));
  ASSERT_FALSE(failed_out.has_value());
  // The counter was still 0 after the success, so 1 means the failure rendered the argument
  // exactly once.
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(last_context(failed_out.error().trace()), "checking counted for conflict markers");
}

TEST(ContextSteps, KindTheTargetNamesSurvivesWithOneMoreFrame) {
  std::expected<int, StateError> failed = std::unexpected(StateError::make(NodeNotFound{}));
  failed.error().push_frame(Location::with_context("deserializing state"));
  auto out = with_context<MergeError>(std::move(failed), merge::deserializing_staged_state);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<NodeNotFound>());
  // One frame from make, one pushed above and one from the step.
  ASSERT_EQ(out.error().trace().locations.size(), 3u);
  EXPECT_EQ(last_context(out.error().trace()), "deserializing staged state");
  // The step's frame points at the code that called with_context, not at the header that
  // implements it.
  EXPECT_STREQ(out.error().trace().locations.back().file, __FILE__);
  EXPECT_EQ(out.error().display(), "Node not found");
}

// StorageError has no BranchNotFound, so the error becomes the source of an Internal. Its text is
// then the step's message, a colon and the old text, and the old frame stays below the new one.
TEST(ContextSteps, KindTheTargetLacksBecomesInternal) {
  std::expected<int, BranchError> failed = std::unexpected(BranchError::make(BranchNotFound{"main"}));
  auto out = with_context<StorageError>(std::move(failed), read::permit_failed);
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().is<Internal>());
  EXPECT_EQ(out.error().display(), "permit failed: branch not found: main");
  EXPECT_EQ(out.error().trace().locations.size(), 2u);
}

TEST(ContextSteps, InternalIsNotWrappedTwice) {
  const SharedDynError source = make_message_error("socket closed");
  std::expected<int, StateError> failed = std::unexpected(StateError::internal(source));
  auto out = with_context<StorageError>(std::move(failed), read::reading_the_content_into_the_callers_buffer);
  ASSERT_TRUE(out.error().is<Internal>());
  // Pointer equality: a second wrapper would read much the same but hold a different source.
  EXPECT_EQ(out.error().get_if<Internal>()->inner.source, source);
}

// A std::error_code brings no trace, so the step's frame is the only one. The path appears without
// the quotes that streaming a filesystem path would add, and the original code can still be read
// back through io_error_code.
TEST(ContextSteps, IoFailureAtATemplateSiteHasExactlyOneFrame) {
  const std::filesystem::path dir = "/var/packs/0a";
  std::expected<void, std::error_code> failed = std::unexpected(std::error_code(EACCES, std::system_category()));
  auto out = with_context<SharedError>(std::move(failed), packstore::failed_to_create_packstore_directory(dir));
  ASSERT_FALSE(out.has_value());
  ASSERT_EQ(out.error().trace().locations.size(), 1u);
  EXPECT_EQ(out.error().display(), "Failed to create packstore directory /var/packs/0a: " +
                                       IoError(std::error_code(EACCES, std::system_category())).display());
  EXPECT_EQ(out.error().io_error_code(), std::error_code(EACCES, std::system_category()));
}

TEST(ContextSteps, ForeignSharedErrorEntersAsInternal) {
  std::expected<int, SharedDynError> failed = std::unexpected(make_message_error("task panicked"));
  auto out = with_context<SharedError>(std::move(failed), context::storage_local_mutable_store::level_marker_task);
  EXPECT_EQ(out.error().display(), "level marker task: task panicked");
  EXPECT_EQ(out.error().trace().locations.size(), 1u);
}

TEST(ContextSteps, TracedInternalIntoSharedOnlyAppendsAFrame) {
  Traced<Internal> config = wrap_foreign(make_message_error("bad toml"), "parsing");
  // Copied before config is moved away, to show afterwards that the same source is still held.
  const SharedDynError source = config.inner.source;
  std::expected<int, Traced<Internal>> failed = std::unexpected(std::move(config));
  auto out = with_context<SharedError>(std::move(failed), context::revision_util_config::loading_global_config);
  EXPECT_EQ(out.error().get_if<Internal>()->inner.source, source);
  EXPECT_EQ(out.error().trace().locations.size(), 2u);
  // Only the newest context goes in front of the source; the earlier "parsing" remains in the
  // trace but not in the text.
  EXPECT_EQ(out.error().display(), "Loading global config: bad toml");
}

TEST(ContextSteps, AFullTraceLosesItsOldestFrame) {
  StateError error = StateError::make(NodeNotFound{});
  // make supplies the first frame and the loop 15 more, which fills the trace to exactly 16. Being
  // full is not overflow: the flag is set once a frame has to go.
  for (int i = 1; i < 16; ++i) error.push_frame(Location::with_context("frame " + std::to_string(i)));
  ASSERT_EQ(error.trace().locations.size(), 16u);
  ASSERT_FALSE(error.trace().overflow);
  const MergeError out = context_error<MergeError>(std::move(error), merge::deserializing_current_state);
  ASSERT_EQ(out.trace().locations.size(), 16u);
  EXPECT_TRUE(out.trace().overflow);
  // The dropped frame is the one from make, so the first pushed one moves to the front.
  EXPECT_EQ(*out.trace().locations.front().context, "frame 1");
  EXPECT_EQ(last_context(out.trace()), "deserializing current state");
}

TEST(ContextSteps, TemplateArgumentsAreRenderedByKind) {
  std::array<std::uint8_t, 32> state{};
  state[0] = 0xab;
  state[31] = 0x01;
  std::expected<int, StateError> failed = std::unexpected(StateError::make(NodeNotFound{}));
  auto out = with_context<RealizeError>(std::move(failed),
                                        context::revision_revision_sync::failed_to_deserialize_state(hex(state)));
  // 32 bytes give 64 digits: ab, then 30 zero bytes as 60 zeros, then 01.
  EXPECT_EQ(last_context(out.error().trace()),
            "Failed to deserialize state ab" + std::string(60, '0') + "01");

  std::expected<int, CloneError> view = std::unexpected(CloneError::make(NotFound{}));
  auto out2 = with_context<CloneError>(std::move(view),
                                       context::revision_repository_clone::failed_to_load_view(lossy("art\xFFwork")));
  // 0xFF can't occur in UTF-8, so lossy puts U+FFFD in its place, the three bytes EF BF BD, and
  // keeps the text on both sides. The literal works because w is not a hex digit; a letter from a
  // to f would be read into the escape.
  EXPECT_EQ(last_context(out2.error().trace()), "Failed to load view art\xEF\xBF\xBDwork");

  std::expected<int, CloneError> copy = std::unexpected(CloneError::make(NotFound{}));
  auto out3 = with_context<CloneError>(
      std::move(copy), context::revision_repository_clone::failed_to_copy_file_from_to(std::string("/a"), "/b"));
  // Arguments fill the placeholders from left to right, and a std::string and a plain literal may
  // be mixed.
  EXPECT_EQ(last_context(out3.error().trace()), "Failed to copy file from /a to /b");
}

TEST(ContextSteps, VirtualCloneIgnoreFilesAreTriedInOrder) {
  std::vector<std::string> seen;
  // Each read is made to fail so that each name shows up in a context; the collected list then
  // pins the order as well as the names.
  for (std::string_view name : context::revision_repository::virtual_clone_ignore_files) {
    std::expected<int, std::error_code> failed = std::unexpected(std::error_code(EIO, std::system_category()));
    auto out = with_context<RepositoryError>(std::move(failed),
                                             context::revision_repository::failed_to_read_the_virtual_clones(name));
    seen.push_back(last_context(out.error().trace()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Failed to read the virtual clone's .vosselignore",
                                            "Failed to read the virtual clone's .kvtignore"}));
}

TEST(ReplacingStep, KeepsEveryFrameAndTheOverflowFlag) {
  BranchError old = BranchError::make(Disconnected{});
  // With the frame from make this comes to 17, one over the limit, so the flag is already set
  // before the replacing step runs.
  for (int i = 0; i < 16; ++i) old.push_frame(Location::with_context("retry"));
  ASSERT_TRUE(old.trace().overflow);
  // Copied before old is moved. All 16 contexts read "retry", so the check further down compares
  // the context pointers; the text could not tell one frame from the next.
  const Trace before = old.trace().copy();
  std::expected<int, BranchError> failed = std::unexpected(std::move(old));
  auto out = with_replacing_context<BranchResetError>(
      std::move(failed), context::revision_branch_reset::resolving_branch, [] { return BranchNotFound{"main"}; });
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().is<BranchNotFound>());
  EXPECT_EQ(out.error().display(), "branch not found: main");
  const Trace& after = out.error().trace();
  EXPECT_TRUE(after.overflow);
  ASSERT_EQ(after.locations.size(), 16u);
  // The oldest kept frame went to make room for the step's own.
  EXPECT_EQ(after.locations[0].context, before.locations[1].context);  // shared, not copied
  EXPECT_EQ(last_context(after), "resolving branch");
}

// The factory may take the old error, as here, or nothing, as in the test above. NodeNotFound
// becomes InvalidPath with the old kind's name as its path, and the old frame plus the step's
// makes two.
TEST(ReplacingStep, FewFramesAreAllKeptAndTheKindMayDependOnTheOldError) {
  std::expected<int, StateError> failed = std::unexpected(StateError::make(NodeNotFound{}));
  auto out = with_replacing_context<DependencyError>(
      std::move(failed), context::revision_dependency_add::path_not_found_in_state,
      [](const StateError& old) { return InvalidPath{std::string(old.kind_name())}; });
  ASSERT_TRUE(out.error().is<InvalidPath>());
  EXPECT_EQ(out.error().display(), "invalid path: NodeNotFound");
  ASSERT_EQ(out.error().trace().locations.size(), 2u);
  EXPECT_FALSE(out.error().trace().overflow);
  EXPECT_EQ(last_context(out.error().trace()), "path not found in state");

  // The same replacement without an expected around it: it yields a single traced kind, again with
  // the old frame kept and one added.
  const Traced<NotFound> bare = replace_error(StateError::make(NodeNotFound{}), NotFound{}, "again");
  EXPECT_EQ(bare.trace.locations.size(), 2u);
}

// One input error and what the step should make of it. frames is the size of the trace after the
// step, which shows whether the old trace was kept.
struct SpecifierCase {
  const char* name;
  std::function<StateError()> make;
  bool replaced;
  KindId kind;
  std::size_t frames;
};

TEST(SpecifierStep, MissingBranchIsReplacedOtherKindsAreAnnotated) {
  // The first error enters with two frames and leaves with one, as its replacement starts a new
  // trace, unlike the replacing step above. The Internal has two and gains one, making 3; the bare
  // Disconnected goes from 1 to 2.
  const SpecifierCase cases[] = {
      {"branch not found", [] { return StateError::make(BranchNotFound{"feat"}).context("loading branch metadata"); },
       true, KindId::RevisionNotFound, 1},
      {"internal", [] { return StateError::internal("store gone").context("reading"); }, false, KindId::Internal, 3},
      {"other kind", [] { return StateError::make(Disconnected{}); }, false, KindId::Disconnected, 2},
  };
  for (const SpecifierCase& c : cases) {
    std::expected<int, StateError> failed = std::unexpected(c.make());
    auto out =
        with_specifier_context<StateError>(std::move(failed), context::revision_revision::invalid_branch_specifier,
                                           "feat~2", [](std::string specifier) { return RevisionNotFound{specifier}; });
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name;
    ASSERT_EQ(out.error().trace().locations.size(), c.frames) << c.name;
    const Location& last = out.error().trace().locations.back();
    if (c.replaced) {
      // The new error's frame holds a place but no message, so "Invalid branch specifier" is not
      // recorded when the kind is replaced.
      EXPECT_EQ(last.context, nullptr) << c.name;
      // The text shows the full specifier handed to the step, not the branch name "feat" from the
      // old error.
      EXPECT_EQ(out.error().display(), "revision not found: feat~2");
    } else {
      EXPECT_EQ(last_context(out.error().trace()), "Invalid branch specifier") << c.name;
    }
  }
}

TEST(SourceStep, TheMessageIsTheSource) {
  const TransportError error = internal_from_message<TransportError>(
      context::transport_auth_exchange::the_token_refresh_task_ended_without_an_answer);
  ASSERT_TRUE(error.is<Internal>());
  ASSERT_EQ(error.trace().locations.size(), 1u);
  // The message is already the source. Were it also the frame's context, the text would show it
  // twice, joined by a colon.
  EXPECT_EQ(error.trace().locations[0].context, nullptr);
  EXPECT_EQ(error.display(), "The token refresh task ended without an answer");
  const SharedError vanished = internal_from_message<SharedError>(
      context::credential_token_store::token_store_entry_vanished_while_the_store_was_locked);
  EXPECT_EQ(vanished.display(), "Token store entry vanished while the store was locked");
}

TEST(WholeErrors, KeepKindTraceAndDisplay) {
  StateError inner = StateError::make(BranchNotFound{"x"});
  const SharedDynError whole = share_whole_error(std::move(inner));
  EXPECT_EQ(whole->display(), "branch not found: x");
  // kind() stays empty although a BranchNotFound is inside; the name can still be found in the
  // debug output.
  EXPECT_FALSE(whole->kind().has_value());  // never mistaken for a bare kind
  EXPECT_NE(whole->debug_value().render().find("BranchNotFound"), std::string::npos);
  // A bare error code displays just as it does inside an IoError. The expected text is built at
  // run time because the system's wording differs between platforms.
  EXPECT_EQ(display_of(std::error_code(ENOENT, std::system_category())),
            IoError(std::error_code(ENOENT, std::system_category())).display());
}

// An area declares the sets its messages may convert into. The negative checks matter most here: a
// trait that accepted everything would pass the positive ones.
TEST(ContextSteps, AreasOnlyConvertIntoTheirTargets) {
  static_assert(area_converts_into<merge::Area, MergeError>);
  static_assert(area_converts_into<merge::Area, StageError>);
  static_assert(!area_converts_into<merge::Area, StorageError>);
  static_assert(area_converts_into<context::revision_fs_filesystem_provider::Area, FilesystemProviderError>);
  static_assert(!area_converts_into<read::Area, SharedError>);
  std::expected<int, StateError> ok = 1;
  // StateError is among the targets AnyArea lists, so this call compiles; source and target may be
  // the same set.
  EXPECT_TRUE(with_context<StateError>(std::move(ok), kStep).has_value());
}

}  // namespace
}  // namespace vossel::error_set
