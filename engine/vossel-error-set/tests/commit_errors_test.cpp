/*
 * Drives the conversions that end in a CommitError or one of its sibling error sets, and checks
 * what a user reads and what the trace keeps. An error made in one module is erased, coerced into
 * the commit set, then given a further frame by trace_commit_error; kinds the set knows survive,
 * foreign ones become Internal. The resolution mappers start from a bare VosselErrorKind and are
 * run through one table, since they differ mainly in which kinds they let through. Frames are
 * appended at the back of a trace, which the size and newest-context checks depend on.
 */
#include "vossel/error_set/commit_errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace vossel::error_set {
namespace {

// Searches from the back, where the newest frame sits, and skips frames that carry no context. The
// result is empty when no frame has one, so a failed comparison prints text instead of
// dereferencing null.
std::string newest_context(const Trace& trace) {
  for (auto it = trace.locations.rbegin(); it != trace.locations.rend(); ++it) {
    if (it->context) return *it->context;
  }
  return {};
}

TEST(CommitErrors, KindFromAnyModuleKeepsVariantAndFrames) {
  StageError staged = StageError::make(NothingStaged{});
  staged.push_frame(Location::with_context("staging"));
  CommitError error = coerce_error_into_commit_error_set(erase_error(std::move(staged)));
  ASSERT_TRUE(error.is<NothingStaged>());
  // One frame from make and one from push_frame; erasing and coercing add none of their own.
  EXPECT_EQ(error.trace().locations.size(), 2u);
  EXPECT_EQ(error.display(), "Nothing staged for commit");
  error = trace_commit_error(std::move(error), Location::with_context("Failed to commit"));
  EXPECT_EQ(error.trace().locations.size(), 3u);
  // A new context lengthens the trace but leaves the text of a named kind alone. Only Internal
  // puts the context in front, as the next test shows.
  EXPECT_EQ(error.display(), "Nothing staged for commit");
}

TEST(CommitErrors, ForeignErrorBecomesInternalWithContextText) {
  ErasedTraced io{make_errno_error(EIO), false, Trace::starting_with(Location::here())};
  CommitError error = coerce_error_into_commit_error_set(std::move(io));
  ASSERT_TRUE(error.is<Internal>());
  EXPECT_EQ(error.display(), make_errno_error(EIO)->display());  // no message frame: the source alone
  error = trace_commit_error(std::move(error), Location::with_context("Failed deserializing state block"));
  EXPECT_EQ(error.display(), "Failed deserializing state block: " + make_errno_error(EIO)->display());
}

TEST(CommitErrors, KindTexts) {
  ContentAddress address;
  // The bytes run 00 to 1f and then 20 to 2f, so each value occurs once and a swapped, dropped or
  // unpadded byte changes the expected text.
  for (int i = 0; i < 32; ++i) address.hash[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 16; ++i) address.second[i] = static_cast<std::uint8_t>(0x20 + i);
  EXPECT_EQ(CommitError::make(AddressNotFound{address}).display(),
            "Address not found: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f-"
            "202122232425262728292a2b2c2d2e2f");
  // Three different ids, because the text names the actual parent before the expected one and
  // equal numbers would hide a swap.
  EXPECT_EQ(CommitError::make(InvalidNodeHierarchy{.node = 5, .expected_parent = 9, .actual_parent = 7}).display(),
            "Node 5 has parent 7 but was reached as a child of 9");
  EXPECT_EQ(CommitError::make(Conflict{"a/b.txt"}).display(), "Unable to commit when a/b.txt is still in conflict");
}

TEST(CommitErrors, FileWriteKeepsAnInternalAsItIs) {
  CommitError inner = CommitError::internal("disk gone");
  // Read before the move below empties inner; afterwards it serves only as an identity to compare
  // with.
  const DynError* source = inner.source();
  std::expected<int, CommitError> failed = std::unexpected(std::move(inner));
  auto mapped = map_into_file_write_error(std::move(failed), "writing file");
  ASSERT_FALSE(mapped.has_value());
  ASSERT_TRUE(mapped.error().is<Internal>());
  EXPECT_EQ(mapped.error().source(), source);  // the same source, not a new wrapper
  EXPECT_EQ(mapped.error().display(), "writing file: disk gone");

  std::expected<int, CommitError> ok = 4;
  EXPECT_EQ(*map_into_file_write_error(std::move(ok), "writing file"), 4);

  // Covers the void form with another module's error set: FileNotFound keeps its kind, and the
  // mapping adds one frame to the one from make.
  std::expected<void, StageError> kind = std::unexpected(StageError::make(FileNotFound{"x"}));
  auto as_kind = map_into_file_write_error(std::move(kind), "writing file");
  ASSERT_TRUE(as_kind.error().is<FileNotFound>());
  EXPECT_EQ(as_kind.error().trace().locations.size(), 2u);
}

// One input kind and the kind expected from each mapper. The input is a factory because each
// mapper consumes its argument, so the loop builds a fresh one per call.
struct MapperCase {
  const char* name;
  std::function<VosselErrorKind()> make;
  KindId staged_link;  // map_staged_link_resolution_error
  KindId link;         // map_link_resolution_error
  KindId listing;      // map_staged_link_listing_error
  KindId recreate;     // map_force_recreate_resolution_error
  KindId file_info;    // map_file_info_revision_error
};

TEST(CommitErrors, ResolutionMappers) {
  using V = VosselErrorKind;
  using K = KindId;
  // The two login kinds pass through all five mappers. NotALink separates the rest: the
  // staged-link and force-recreate mappers keep it, the link mapper turns it into
  // LinkPathNotFound, the listing one into Internal and the file-info one into RevisionNotFound.
  const std::vector<MapperCase> cases = {
      {"expired login", [] { return V::make(NotAuthenticated{}); }, K::NotAuthenticated, K::NotAuthenticated,
       K::NotAuthenticated, K::NotAuthenticated, K::NotAuthenticated},
      {"no access", [] { return V::make(NotAuthorized{}); }, K::NotAuthorized, K::NotAuthorized, K::NotAuthorized,
       K::NotAuthorized, K::NotAuthorized},
      {"not a link", [] { return V::make(NotALink{"old"}); }, K::NotALink, K::LinkPathNotFound, K::Internal,
       K::NotALink, K::RevisionNotFound},
      {"branch moved", [] { return V::make(BranchAdvanced{}); }, K::LinkPathNotFound, K::LinkPathNotFound,
       K::Internal, K::BranchAdvanced, K::RevisionNotFound},
      {"foreign", [] { return V::internal("socket closed"); }, K::LinkPathNotFound, K::LinkPathNotFound, K::Internal,
       K::Internal, K::RevisionNotFound},
  };
  for (const MapperCase& c : cases) {
    SCOPED_TRACE(c.name);
    CommitError staged = map_staged_link_resolution_error(c.make(), "lib/x");
    EXPECT_EQ(staged.kind(), c.staged_link);
    EXPECT_EQ(staged.trace().locations.size(), 2u);  // the resolution's frame kept, the mapper's added
    EXPECT_EQ(newest_context(staged.trace()), "resolving the staged link at path");
    if (c.staged_link == K::LinkPathNotFound) {
      EXPECT_EQ(staged.display(), "Link not found at path: lib/x");
    }
    // The case was made with the path "old", yet the text shows "lib/x": the mapper puts the
    // caller's path into the kind it returns.
    if (c.staged_link == K::NotALink) {
      EXPECT_EQ(staged.display(), "Path is not a link: lib/x");
    }

    CommitError link = map_link_resolution_error(c.make(), "lib/x");
    EXPECT_EQ(link.kind(), c.link);
    EXPECT_EQ(newest_context(link.trace()), "resolving link at path");

    FileResetError listing = map_staged_link_listing_error(c.make());
    EXPECT_EQ(listing.kind(), c.listing);
    EXPECT_EQ(newest_context(listing.trace()), "listing staged link nodes");

    BranchCreateError recreate = map_force_recreate_resolution_error(c.make());
    EXPECT_EQ(recreate.kind(), c.recreate);
    // The wording follows the login kinds, not whether the kind survived: BranchAdvanced is kept
    // too, but gets the "failed to" text.
    const bool login = c.recreate == K::NotAuthenticated || c.recreate == K::NotAuthorized;
    EXPECT_EQ(newest_context(recreate.trace()), login ? "resolving branch for force-recreate"
                                                      : "failed to resolve branch for force-recreate");

    FileInfoError info = map_file_info_revision_error(c.make(), "r12");
    EXPECT_EQ(info.kind(), c.file_info);
    EXPECT_EQ(newest_context(info.trace()), "resolving the revision");
    if (c.file_info == K::RevisionNotFound) {
      EXPECT_EQ(info.display(), "revision not found: r12");
    }
  }
}

// A login failure must still report its own code after mapping, not that of LinkPathNotFound or
// RevisionNotFound, which these mappers use for other failures.
TEST(CommitErrors, LoginFailuresKeepTheirCodes) {
  EXPECT_EQ(map_link_resolution_error(VosselErrorKind::make(NotAuthenticated{}), "p").code(), 16);
  EXPECT_EQ(map_file_info_revision_error(VosselErrorKind::make(NotAuthorized{}), "r").code(), 17);
}

}  // namespace
}  // namespace vossel::error_set
