// The realize and staging sets, the path set, and the constructors and
// context adders of the working-copy code.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "vossel/error_set/mount_contexts.hpp"
#include "vossel/error_set/realize_errors.hpp"
#include "vossel/error_set/stage_errors.hpp"

namespace vossel::error_set {
namespace {

// An address of 32 bytes 0xAB and 16 bytes 0x01, as it displays.
const std::string kAddressText = "abababababababababababababababababababababababababababababababab-"
                                 "01010101010101010101010101010101";

std::string frame_context(const Trace& trace, std::size_t i) {
  const Location& l = trace.locations.at(i);
  return l.context ? *l.context : std::string("<none>");
}

// Reads the static `id` of the payload type inside each alternative of `Set::Value`, so position i
// of the result is the kind at variant index i. An index beyond the variant's size does not
// compile.
template <class Set, std::size_t... I>
std::array<KindId, sizeof...(I)> member_ids(std::index_sequence<I...>) {
  return {std::remove_cvref_t<decltype(std::variant_alternative_t<I, typename Set::Value>::inner)>::id...};
}

// Pins variant order and numeric codes together: kinds and `member_codes()` are compared index by
// index, so moving a kind within the set fails here even when its own code is unchanged.
TEST(RealizeErrorSet, MembersStandInTheirOrderWithTheTableCodes) {
  struct Row {
    KindId kind;
    std::int32_t code;
  };
  using K = KindId;
  const std::array<Row, 45> expected{{
      {K::InvalidArguments, 3},       {K::WriteRequired, 19},         {K::NoRemote, 111},
      {K::RevisionNotFound, 88},      {K::LocalModifications, 44},    {K::Disconnected, 28},
      {K::NotAuthenticated, 16},      {K::NotAuthorized, 17},         {K::SlowDown, 31},
      {K::Maintenance, 30},           {K::AlreadyLinked, 56},         {K::BranchAdvanced, 41},
      {K::BranchAlreadyExists, 57},   {K::BranchNotFound, 87},        {K::Conflict, 43},
      {K::DeleteCurrent, 48},         {K::DeleteDefault, 49},         {K::DeleteProtected, 47},
      {K::Divergent, 42},             {K::FileNotFound, 82},          {K::IdenticalMetadata, 46},
      {K::InvalidNodeHierarchy, 8},   {K::InvalidPath, 4},            {K::LayerNotFound, 86},
      {K::LinkNotFound, 84},          {K::LinkPathNotFound, 85},      {K::LockNotFound, 91},
      {K::LockNotOwned, 45},          {K::MaxHistorySearchDepth, 119}, {K::NodeNotFound, 83},
      {K::NotALayer, 7},              {K::NotALink, 6},               {K::NotFound, 79},
      {K::NothingStaged, 40},         {K::NotSupported, 9},           {K::RepositoryAlreadyExists, 58},
      {K::RepositoryNotFound, 89},    {K::SharedStoreNotFound, 90},   {K::TokenNotFound, 18},
      {K::AddressNotFound, 80},       {K::NotConnected, 29},          {K::Oversized, 118},
      {K::PayloadNotFound, 81},       {K::MissingIdentity, 110},      {K::Internal, -1},
  }};
  // The count has to match the table's row count, because the loop below indexes `ids` by the size
  // of `expected`.
  const auto ids = member_ids<RealizeError>(std::make_index_sequence<45>());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Adds the kind's name to a failure report, which would otherwise show just the compared
    // values and not which row they came from.
    SCOPED_TRACE(std::string(kind_name(expected[i].kind)));
    EXPECT_EQ(ids[i], expected[i].kind);
    EXPECT_EQ(RealizeError::member_codes()[i], expected[i].code);
  }
  // The staging set holds every kind too: any engine error crosses unchanged.
  EXPECT_TRUE(StageError::has_kind<MissingIdentity>);
  // One lookup above samples membership; the count shows that the staging set is as large as the
  // 45-row table.
  EXPECT_EQ(std::variant_size_v<StageError::Value>, 45u);
}

TEST(RealizeErrorSet, PayloadsFillTheirTexts) {
  ContentAddress address;
  address.hash.fill(0xAB);
  address.second.fill(0x01);
  struct Case {
    RealizeError error;
    std::string display;
    std::int32_t code;
  };
  // The text need not follow field order: `InvalidNodeHierarchy{7, 3, 9}` is node 7, reached under
  // 3, with 9 as its recorded parent, and the message names 9 before 3. The last two rows go
  // through helper functions instead of `make` and must give the same shape of error.
  const Case cases[] = {
      {RealizeError::make(BranchNotFound{"main"}), "branch not found: main", 87},
      {RealizeError::make(InvalidNodeHierarchy{7, 3, 9}), "Node 7 has parent 9 but was reached as a child of 3", 8},
      {RealizeError::make(AddressNotFound{address}),
       "Address not found: " + kAddressText, 80},
      {RealizeError::make(NotAuthenticated{}), "Not authenticated", 16},
      {RealizeError::make(NotAuthorized{}), "Not authorized to access repository", 17},
      {RealizeError::make(LocalModifications{}), "Local modifications prevent synchronization", 44},
      {realize_error_message("Invalid change data"), "Invalid change data", -1},
      {write_access_error(), "Operation requires write access", 19},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.code(), c.code);
    // A new error starts with exactly one frame, and that frame has no context. The later tests
    // rely on this when they look for the first added context at index 1.
    EXPECT_EQ(c.error.trace().locations.size(), 1u);
    EXPECT_FALSE(c.error.trace().locations[0].context);
  }
  // The debug form wraps the payload's text in the kind's name. The pointer from `get_if` is used
  // within the same full expression, while the temporary error is still alive.
  EXPECT_EQ(RealizeError::make(AddressNotFound{address}).get_if<AddressNotFound>()->inner.debug_value().render(),
            "AddressNotFound(" + kAddressText + ")");
}

// An `Internal` error displays its newest context, then a colon and the source's text; with no
// context it displays the source alone. Other kinds display their payload's text whatever contexts
// were pushed.
TEST(RealizeErrorSet, DisplayOfInternalTakesTheNewestMessage) {
  RealizeError swfs = swfs_unavailable_error<RealizeError>();
  EXPECT_EQ(swfs.display(), "SWFS is only available on x86-64 Windows");
  swfs.push_frame(Location::with_context("Failed to mount"));
  // This frame is newer than "Failed to mount" but carries no context, so the display must skip it
  // and still find the older text.
  swfs.push_frame(Location::here());
  EXPECT_EQ(swfs.display(), "Failed to mount: SWFS is only available on x86-64 Windows");

  RealizeError branch = RealizeError::make(BranchNotFound{"main"});
  branch.push_frame(Location::with_context("Failed to sync"));
  // For a kind with its own text the pushed context stays out of the display and is found in the
  // trace, at index 1 after the creation frame.
  EXPECT_EQ(branch.display(), "branch not found: main");
  EXPECT_EQ(frame_context(branch.trace(), 1), "Failed to sync");
}

TEST(RealizeErrorSet, ConversionTakesKindsOverAndWrapsTheRest) {
  // A member kind of another set keeps its kind and frames.
  StateError state = StateError::make(NodeNotFound{});
  state.push_frame(Location::with_context("reading"));
  // The result is an expected value: the typed error when the set has the kind, otherwise the
  // erased error handed back so that the caller can wrap it.
  auto taken = downcast_into_realize_error_set(erase_error(std::move(state)));
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->is<NodeNotFound>());
  push_trace_frame_realize_errors(*taken, Location::with_context("Failed to resolve node in merge revisions"));
  // Three frames are the creation, "reading" and the one just pushed, so neither erasing nor
  // downcasting adds a frame of its own.
  ASSERT_EQ(taken->trace().locations.size(), 3u);
  EXPECT_EQ(frame_context(taken->trace(), 1), "reading");
  EXPECT_EQ(frame_context(taken->trace(), 2), "Failed to resolve node in merge revisions");

  // A kind the set lacks becomes `Internal` around it.
  auto busy = downcast_into_realize_error_set(erase_error(MountError::make(MountsBusy{{"/m"}})));
  ASSERT_FALSE(busy.has_value());
  RealizeError wrapped = wrap_boxed_error_as_engine_error(std::move(busy).error());
  ASSERT_TRUE(wrapped.is<Internal>());
  EXPECT_EQ(wrapped.display(), "Mounts are busy: /m");

  // An `Internal` keeps its one source through erase and wrap: no second layer.
  RealizeError internal = RealizeError::internal("disk on fire");
  // Taken before the move so that the comparison below checks object identity: the wrapped error
  // must hold this very source, not an equal copy or a new layer around it.
  const DynError* source = internal.source();
  RealizeError again = wrap_boxed_error_as_engine_error(realize_error_to_traced_dyn(std::move(internal)));
  EXPECT_EQ(again.source(), source);
  EXPECT_EQ(again.display(), "disk on fire");
  EXPECT_EQ(again.source()->source(), nullptr);
}

TEST(RealizeErrorSet, AddersFrameTheFailureAndPassSuccess) {
  std::expected<int, std::error_code> ok = 4;
  auto passed = with_sync_file_context(std::move(ok), "a/b.txt");
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 4);

  // An error code has no kind in the set, so the adder makes it `Internal`. The original code
  // stays reachable through `io_error_code()`, which lets callers still branch on it.
  std::expected<void, std::error_code> io = std::unexpected(std::make_error_code(std::errc::permission_denied));
  auto failed = with_sync_file_context(std::move(io), "a/b.txt");
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().is<Internal>());
  EXPECT_EQ(failed.error().io_error_code(), std::make_error_code(std::errc::permission_denied));
  // `rfind` with position 0 is a prefix test. The rest of the text is the system's own message,
  // which differs between platforms.
  EXPECT_EQ(failed.error().display().rfind("Failed to sync file a/b.txt: ", 0), 0u);

  std::expected<void, FileError> file = std::unexpected(FileError::make(FileNotFound{"x"}));
  // Here the failure already has a kind that the target set shares, so it stays `FileNotFound` and
  // the context becomes a second frame instead of part of the display.
  auto kept = add_context<RealizeError>(std::move(file), "Failed to stage change");
  ASSERT_TRUE(kept.error().is<FileNotFound>());
  EXPECT_EQ(frame_context(kept.error().trace(), 1), "Failed to stage change");
}

TEST(RealizeErrorSet, SixteenFramesAtMostTheNewestKept) {
  RealizeError error = RealizeError::make(NodeNotFound{});
  // The creation frame plus sixteen pushes make seventeen, one more than the trace holds. The
  // oldest, the creation frame, is dropped, which leaves "frame 1" at index 0 and sets the
  // overflow flag.
  for (int i = 1; i <= 16; ++i) error.push_frame(Location::with_context("frame " + std::to_string(i)));
  EXPECT_TRUE(error.trace().overflow);
  ASSERT_EQ(error.trace().locations.size(), 16u);
  EXPECT_EQ(frame_context(error.trace(), 0), "frame 1");
  EXPECT_EQ(frame_context(error.trace(), 15), "frame 16");
  // Crossing into the staging set keeps all sixteen and the flag.
  StageError staged = std::move(error);
  EXPECT_TRUE(staged.is<NodeNotFound>());
  EXPECT_TRUE(staged.trace().overflow);
  EXPECT_EQ(staged.trace().locations.size(), 16u);
}

TEST(FileErrorSet, TakesItsKindsAndDowncastsSingleMembers) {
  auto file = downcast_into_file_error_set(erase_error(RealizeError::make(Conflict{"a"})));
  ASSERT_TRUE(file.has_value());
  push_trace_frame_file_errors(*file, Location::with_context("checking"));
  EXPECT_EQ(file->trace().locations.size(), 2u);
  EXPECT_EQ(file->display(), "Unable to commit when a is still in conflict");

  ErasedTraced erased = erase_error(RealizeError::make(BranchNotFound{"dev"}));
  // The same erased handle is used again below, so a successful downcast must leave it intact.
  auto branch = try_downcast_error_member<BranchNotFound>(erased.error);
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->branch, "dev");
  auto other = try_downcast_error_member<NodeNotFound>(erased.error);
  ASSERT_FALSE(other.has_value());
  // On a mismatch the error side gives back the same handle, so a caller can try one member kind
  // after another without losing the error.
  EXPECT_EQ(other.error(), erased.error);
}

TEST(StageErrorSet, InvalidPathStepKeepsMembersAndWrapsForeignErrors) {
  std::expected<int, PathError> found = 1;
  EXPECT_EQ(invalid_path_into_stage_error(std::move(found), "a/b").value(), 1);

  std::expected<int, PathError> bad = std::unexpected(PathError::make(InvalidPath{"a/../b"}));
  auto member = invalid_path_into_stage_error(std::move(bad), "a/../b");
  // `InvalidPath` belongs to both sets, so kind and code 4 survive and the path text goes into a
  // new frame after the creation frame.
  ASSERT_TRUE(member.error().is<InvalidPath>());
  EXPECT_EQ(member.error().code(), 4);
  EXPECT_EQ(frame_context(member.error().trace(), 1), "Invalid path a/../b");

  std::expected<int, std::error_code> io = std::unexpected(std::error_code(ENOENT, std::generic_category()));
  auto foreign = invalid_path_into_stage_error(std::move(io), "x");
  ASSERT_TRUE(foreign.error().is<Internal>());
  // Wrapping a foreign error creates the `Internal` with one frame, not a creation frame plus a
  // context frame. The path text shows in the display instead.
  EXPECT_EQ(foreign.error().trace().locations.size(), 1u);
  EXPECT_EQ(foreign.error().display().rfind("Invalid path x: ", 0), 0u);
}

TEST(StageErrorSet, CoercionAndTrace) {
  ErasedTraced boxed = vossel_error_kind_into_boxed_error(VosselErrorKind::make(LinkPathNotFound{"lib"}));
  auto staged = coerce_error_into_stage_error_set(std::move(boxed));
  ASSERT_TRUE(staged.has_value());
  // Adds the frame to the staged error in place. It lands at index 1, so boxing and coercion have
  // left the trace as it was.
  trace_stage_error(*staged, Location::with_context("Failed to mark node as staged"));
  EXPECT_EQ(staged->display(), "Link not found at path: lib");
  EXPECT_EQ(frame_context(staged->trace(), 1), "Failed to mark node as staged");

  // `Internal` is a kind of the staging set too, yet coercion declines it, so callers have to
  // handle the error side even for an engine error.
  auto internal = coerce_error_into_stage_error_set(vossel_error_kind_into_boxed_error(VosselErrorKind::internal("x")));
  EXPECT_FALSE(internal.has_value());
}

TEST(PathErrorSet, DisplayDebugAndSource) {
  PathError invalid = PathError::make(InvalidPath{"/x"});
  EXPECT_EQ(invalid.display(), "invalid path: /x");
  EXPECT_EQ(invalid.source(), nullptr);
  // Just the start is compared, because the trace that follows holds source locations that change
  // with the code.
  EXPECT_EQ(invalid.debug().rfind("InvalidPath(Traced { inner: InvalidPath { path: \"/x\" }, trace: Trace {", 0), 0u);
  EXPECT_NE(invalid.debug(true).find('\n'), std::string::npos);

  PathError internal = PathError::internal("no root");
  ASSERT_NE(internal.source(), nullptr);
  EXPECT_EQ(internal.source()->display(), "no root");
  EXPECT_EQ(internal.debug().rfind("Internal(Traced {", 0), 0u);
}

TEST(MountContexts, MountPathKeepsItsKindOtherAddersKeepTheFailureWhole) {
  std::expected<int, PathError> path = std::unexpected(PathError::make(InvalidPath{"/m"}));
  // This adder converts by kind: `InvalidPath` stays `InvalidPath`, with the context as a frame.
  auto mount = with_mount_path_context<MountError>(std::move(path));
  ASSERT_TRUE(mount.error().is<InvalidPath>());
  EXPECT_EQ(frame_context(mount.error().trace(), 1), "Failed to make mount path");

  std::expected<int, StateError> state = std::unexpected(StateError::make(NodeNotFound{}));
  // This adder instead boxes the entire `StateError` as the source of an `Internal`, so the outer
  // kind no longer tells that a node was missing.
  auto update = with_context_update_state<MountError>(std::move(state));
  ASSERT_TRUE(update.error().is<Internal>());
  EXPECT_EQ(update.error().display(), "Updating state before mounting: Node not found");
  // The original error can still be reached with its type through the source. The pointer is
  // borrowed from `update`, which has to outlive it.
  const auto* whole = dynamic_cast<const WholeError<StateError>*>(update.error().source());
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(whole->value().is<NodeNotFound>());

  // Holds the displays as owned strings, since the errors that produce them are temporaries gone
  // once the table is built.
  struct Case {
    std::string display;
    std::string expected;
  };
  // Bare numeric failures are worded by type: the one-byte value 3 reads "error kind 3", the
  // 64-bit value 11 "error code 11". The immutable store row is cut to 26 characters, the length
  // of its prefix, because system text follows.
  const Case cases[] = {
      {with_context_anchor<RealizeError>(std::expected<int, std::uint8_t>(std::unexpected(std::uint8_t{3})))
           .error()
           .display(),
       "Failed to deserialize repository anchor: error kind 3"},
      {with_context_exclusive_access<RealizeError>(
           std::expected<void, std::uint64_t>(std::unexpected(std::uint64_t{11})))
           .error()
           .display(),
       "Failed to get exclusive access to repository: error code 11"},
      {with_context_mount_path_cstring<MountError>(
           std::expected<void, SharedDynError>(std::unexpected(make_message_error("nul byte"))))
           .error()
           .display(),
       "Nul terminating mount path: nul byte"},
      {with_context_immutable_store<MountError>(
           std::expected<void, std::error_code>(std::unexpected(std::error_code(EACCES, std::generic_category()))))
           .error()
           .display()
           .substr(0, 26),
       "Creating immutable store: "},
      {message_error<MountError>("Attempting to mount a non-SWFS instance").display(),
       "Attempting to mount a non-SWFS instance"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.display, c.expected);

  // Success and error are both plain integers here, so this checks that a value of 9 passes
  // through and is not taken for an error kind.
  std::expected<int, std::uint8_t> fine = 9;
  EXPECT_EQ(with_context_anchor<RealizeError>(std::move(fine)).value(), 9);
}

}  // namespace
}  // namespace vossel::error_set
