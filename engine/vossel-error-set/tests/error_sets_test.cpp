#include "vossel/error_set/error_sets.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "vossel/error_set/quic_status.hpp"

namespace vossel::error_set {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct KindCase {
  std::function<VosselErrorKind()> make;
  KindId id;
  std::string display;
  std::int32_t code;
};

std::vector<KindCase> all_kind_cases() {
  ContentAddress address;
  for (std::size_t i = 0; i < address.hash.size(); ++i) address.hash[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < address.second.size(); ++i) address.second[i] = static_cast<std::uint8_t>(0xf0 + i);
  Hash32 payload{};
  payload.fill(0xab);
  using V = VosselErrorKind;
  return {
      {[] { return V::make(RepositoryAlreadyExists{"/r"}); }, KindId::RepositoryAlreadyExists,
       "Repository already exist in path /r", 58},
      {[] { return V::make(RepositoryNotFound{"acme"}); }, KindId::RepositoryNotFound, "Repository not found: acme",
       89},
      {[] { return V::make(NodeNotFound{}); }, KindId::NodeNotFound, "Node not found", 83},
      {[] { return V::make(LinkNotFound{}); }, KindId::LinkNotFound, "Link not found", 84},
      {[] { return V::make(NotFound{}); }, KindId::NotFound, "Not found", 79},
      {[] { return V::make(FileNotFound{"a.txt"}); }, KindId::FileNotFound, "file not found: a.txt", 82},
      {[] { return V::make(RevisionNotFound{"r1"}); }, KindId::RevisionNotFound, "revision not found: r1", 88},
      {[] { return V::make(BranchNotFound{"main"}); }, KindId::BranchNotFound, "branch not found: main", 87},
      {[] { return V::make(BranchAlreadyExists{"main"}); }, KindId::BranchAlreadyExists,
       "Branch main already exists, use switch instead", 57},
      {[] { return V::make(WriteRequired{}); }, KindId::WriteRequired, "Operation requires write access", 19},
      {[] { return V::make(Oversized{"chunk"}); }, KindId::Oversized, "Oversized: chunk", 118},
      {[] { return V::make(InvalidPath{"../x"}); }, KindId::InvalidPath, "invalid path: ../x", 4},
      {[] { return V::make(InvalidNodeHierarchy{7, 3, 5}); }, KindId::InvalidNodeHierarchy,
       "Node 7 has parent 5 but was reached as a child of 3", 8},
      {[] { return V::make(InvalidArguments{"bad"}); }, KindId::InvalidArguments, "invalid arguments: bad", 3},
      {[address] { return V::make(AddressNotFound{address}); }, KindId::AddressNotFound,
       "Address not found: 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f-"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       80},
      {[payload] { return V::make(PayloadNotFound{payload}); }, KindId::PayloadNotFound,
       "Payload not found: " + repeat("ab", 32),
       81},
      {[] { return V::make(AlreadyLinked{}); }, KindId::AlreadyLinked, "Target repository is already used in a layer",
       56},
      {[] { return V::make(LayerNotFound{}); }, KindId::LayerNotFound, "Layer not found", 86},
      {[] { return V::make(Disconnected{}); }, KindId::Disconnected, "Disconnected from server", 28},
      {[] { return V::make(SlowDown{}); }, KindId::SlowDown, "Store overloaded, slow down", 31},
      {[] { return V::make(NotAuthorized{}); }, KindId::NotAuthorized, "Not authorized to access repository", 17},
      {[] { return V::make(NotAuthenticated{}); }, KindId::NotAuthenticated, "Not authenticated", 16},
      {[] { return V::make(Maintenance{}); }, KindId::Maintenance, "Server is in maintenance mode", 30},
      {[] { return V::make(NoRemote{}); }, KindId::NoRemote, "No remote configured", 111},
      {[] { return V::make(NotSupported{"rename"}); }, KindId::NotSupported, "Operation not supported: rename", 9},
      {[] { return V::make(SharedStoreNotFound{"/s"}); }, KindId::SharedStoreNotFound,
       "A shared store was supposed to exist at /s", 90},
      {[] { return V::make(Conflict{"a.txt"}); }, KindId::Conflict, "Unable to commit when a.txt is still in conflict",
       43},
      {[] { return V::make(NothingStaged{}); }, KindId::NothingStaged, "Nothing staged for commit", 40},
      {[] { return V::make(BranchAdvanced{}); }, KindId::BranchAdvanced,
       "Branch has been advanced by another instance, sync and re-stage to commit", 41},
      {[] { return V::make(LinkPathNotFound{"l"}); }, KindId::LinkPathNotFound, "Link not found at path: l", 85},
      {[] { return V::make(NotALink{"l"}); }, KindId::NotALink, "Path is not a link: l", 6},
      {[] { return V::make(NotALayer{"l"}); }, KindId::NotALayer, "Path is not a layer: l", 7},
      {[] { return V::make(LockNotFound{}); }, KindId::LockNotFound, "lock does not exist", 91},
      {[] { return V::make(LockNotOwned{}); }, KindId::LockNotOwned, "resource locked by somebody else", 45},
      {[] { return V::make(TokenNotFound{}); }, KindId::TokenNotFound, "No token stored", 18},
      {[] { return V::make(IdenticalMetadata{}); }, KindId::IdenticalMetadata,
       "New metadata was identical to original", 46},
      {[] { return V::make(LocalModifications{}); }, KindId::LocalModifications,
       "Local modifications prevent synchronization", 44},
      {[] { return V::make(DeleteCurrent{"b"}); }, KindId::DeleteCurrent, "Cannot delete the current branch: b", 48},
      {[] { return V::make(DeleteDefault{"b"}); }, KindId::DeleteDefault, "Unable to delete default branch: b", 49},
      {[] { return V::make(DeleteProtected{"b"}); }, KindId::DeleteProtected,
       "Unable to delete a protected branch: b", 47},
      {[] { return V::make(Divergent{}); }, KindId::Divergent, "Branch history is divergent", 42},
      {[] { return V::make(MaxHistorySearchDepth{}); }, KindId::MaxHistorySearchDepth,
       "Branch history has reached maximum search depth", 119},
      {[] { return V::make(NotConnected{"offline"}); }, KindId::NotConnected, "Not connected to remote: offline", 29},
      {[] { return V::make(MissingIdentity{}); }, KindId::MissingIdentity,
       "No commit identity configured; pass --identity or set identity in .vossel/config.toml", 110},
      {[] { return V::internal("plain"); }, KindId::Internal, "plain", -1},
  };
}

TEST(ErrorKinds, EveryKindHasItsTextCodeAndPosition) {
  const auto cases = all_kind_cases();
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(kVosselErrorKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VosselErrorKind error = cases[i].make();
    SCOPED_TRACE(std::string(kind_name(cases[i].id)));
    EXPECT_EQ(static_cast<std::size_t>(cases[i].id), i);
    EXPECT_EQ(error.value().index(), i);  // the variant order is the table order
    EXPECT_EQ(error.kind(), cases[i].id);
    EXPECT_EQ(error.display(), cases[i].display);
    EXPECT_EQ(error.code(), cases[i].code);
    EXPECT_EQ(error.trace().locations.size(), 1u);
  }
}

TEST(ErrorKinds, EmptyTextFieldsLeaveTheSeparators) {
  EXPECT_EQ(BranchNotFound{""}.display(), "branch not found: ");
  EXPECT_EQ(BranchAlreadyExists{""}.display(), "Branch  already exists, use switch instead");
}

TEST(ErrorKinds, DebugFormsOfKinds) {
  ContentAddress address;
  EXPECT_EQ(NodeNotFound{}.debug_value().render(), "NodeNotFound");
  EXPECT_EQ(BranchNotFound{"main"}.debug_value().render(), "BranchNotFound { branch: \"main\" }");
  EXPECT_EQ((InvalidNodeHierarchy{7, 3, 5}.debug_value().render()),
            "InvalidNodeHierarchy { node: 7, expected_parent: 3, actual_parent: 5 }");
  EXPECT_EQ(AddressNotFound{address}.debug_value().render(),
            "AddressNotFound(" + std::string(64, '0') + "-" + std::string(32, '0') + ")");
  EXPECT_EQ(PayloadNotFound{}.debug_value().render(), "PayloadNotFound(" + std::string(64, '0') + ")");
}

// A branch moved under the commit carries nothing: whatever the raiser knows
// goes into a frame, and the text and debug form stay the kind's own.
TEST(ErrorKinds, BranchAdvancedCarriesNothingAndKeepsItsText) {
  static_assert(std::is_empty_v<BranchAdvanced>);
  const CommitError error = CommitError::make(BranchAdvanced{}).context("working copy at revision 1");
  EXPECT_EQ(error.display(), "Branch has been advanced by another instance, sync and re-stage to commit");
  ASSERT_NE(error.get_if<BranchAdvanced>(), nullptr);
  EXPECT_EQ(BranchAdvanced{}.debug_value().render(), "BranchAdvanced");
}

TEST(ErrorSets, KindKeptWhenTheTargetNamesIt) {
  StateError state = StateError::make(NodeNotFound{});
  state.push_frame(Location::with_context("deserializing state"));
  VosselErrorKind converted = std::move(state).into<VosselErrorKind>();
  EXPECT_TRUE(converted.is<NodeNotFound>());
  EXPECT_EQ(converted.display(), "Node not found");
  ASSERT_EQ(converted.trace().locations.size(), 2u);
  EXPECT_EQ(*converted.trace().locations[1].context, "deserializing state");
}

TEST(ErrorSets, KindMissingFromTheTargetBecomesInternal) {
  StorageError plain = BranchError::make(BranchNotFound{"main"});
  ASSERT_TRUE(plain.is<Internal>());
  EXPECT_EQ(plain.display(), "branch not found: main");
  EXPECT_EQ(plain.code(), -1);
  ASSERT_NE(plain.source(), nullptr);
  EXPECT_EQ(downcast_kind<BranchNotFound>(plain.source())->branch, "main");

  StorageError with_context = BranchError::make(BranchNotFound{"main"}).context("listing branches");
  EXPECT_EQ(with_context.display(), "listing branches: branch not found: main");
}

TEST(ErrorSets, InternalStaysInternalWithTheSameSource) {
  StorageError storage = StorageError::internal("socket closed");
  const DynError* source = storage.source();
  CommitError commit = std::move(storage);
  ASSERT_TRUE(commit.is<Internal>());
  EXPECT_EQ(commit.source(), source);
  EXPECT_EQ(commit.display(), "socket closed");
  // Even an erased engine kind is not unwrapped again: it stays the same source.
  StorageError erased = BranchError::make(BranchNotFound{"x"});
  const DynError* erased_source = erased.source();
  VosselErrorKind back = std::move(erased);
  EXPECT_TRUE(back.is<Internal>());
  EXPECT_EQ(back.source(), erased_source);
}

TEST(ErrorSets, SetLocalKindsBecomeInternalInTheUnion) {
  MountError mount = MountError::make(MountsBusy{{"/a", "/b"}});
  EXPECT_EQ(mount.display(), "Mounts are busy: /a, /b");
  VosselErrorKind kind = std::move(mount);
  EXPECT_TRUE(kind.is<Internal>());
  EXPECT_EQ(kind.display(), "Mounts are busy: /a, /b");
  PushError push = PushError::make(LinkDivergent{"lib", "main"});
  EXPECT_TRUE(push.is<LinkDivergent>());
  EXPECT_TRUE(VosselErrorKind(std::move(push)).is<Internal>());
  FileWriteError write = FileWriteError::make(WriteFailed{"disk full"});
  EXPECT_TRUE(write.is<WriteFailed>());
}

TEST(ErrorSets, ConversionKeepsEveryFrameAndOverflow) {
  StateError state = StateError::make(NodeNotFound{});
  for (int i = 0; i < 20; ++i) state.push_frame(Location::with_context("step " + std::to_string(i)));
  ASSERT_TRUE(state.trace().overflow);
  std::vector<std::string> before;
  for (const Location& l : state.trace().locations) before.push_back(*l.context);
  StorageError storage = std::move(state);  // NodeNotFound is not a storage kind
  ASSERT_TRUE(storage.is<Internal>());
  EXPECT_TRUE(storage.trace().overflow);
  ASSERT_EQ(storage.trace().locations.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(*storage.trace().locations[i].context, before[i]);
  EXPECT_EQ(storage.display(), "step 19: Node not found");
}

TEST(ErrorSets, DebugFormWrapsTracedInTheKindName) {
  StorageError error = StorageError::make(NotFound{});
  const std::string debug = error.debug();
  EXPECT_EQ(debug.rfind("NotFound(Traced { inner: NotFound, trace: Trace { locations: [Location { file: ", 0), 0u);
  EXPECT_NE(debug.find("context: None }], overflow: false } })"), std::string::npos);
}

TEST(ErrorSets, IoErrorsAreWrappedWithContext) {
  SharedError error = SharedError::io(std::error_code(ENOENT, std::system_category()), "opening pack");
  EXPECT_EQ(error.display(), "opening pack: " + std::error_code(ENOENT, std::system_category()).message() +
                                 " (os error 2)");
  ASSERT_TRUE(error.io_error_code().has_value());
  EXPECT_EQ(error.io_error_code()->value(), ENOENT);
  EXPECT_FALSE(SharedError::internal("x").io_error_code().has_value());
}

TEST(AddContext, SuccessPassesThrough) {
  std::expected<int, StateError> ok = 42;
  std::expected<int, VosselErrorKind> out = add_context<VosselErrorKind>(std::move(ok), "never shown");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, 42);
  std::expected<void, StateError> ok_void;
  EXPECT_TRUE((add_context<VosselErrorKind>(std::move(ok_void), "x").has_value()));
  bool built = false;
  std::expected<int, StateError> ok2 = 1;
  auto out2 = add_context_with<StorageError>(std::move(ok2), [&] {
    built = true;
    return std::string("m");
  });
  EXPECT_TRUE(out2.has_value());
  EXPECT_FALSE(built);
}

TEST(AddContext, FailureIsConvertedAndAnnotated) {
  std::expected<int, StateError> failed = std::unexpected(StateError::make(NodeNotFound{}));
  const auto line = std::source_location::current().line() + 1;
  auto out = add_context<StorageError>(std::move(failed), "storing staged anchor");
  ASSERT_FALSE(out.has_value());
  ASSERT_TRUE(out.error().is<Internal>());
  ASSERT_EQ(out.error().trace().locations.size(), 2u);
  EXPECT_EQ(out.error().trace().locations[1].line, line);
  EXPECT_EQ(out.error().display(), "storing staged anchor: Node not found");

  std::expected<void, Traced<BranchNotFound>> bare = std::unexpected(new_traced(BranchNotFound{"b"}));
  auto kept = add_context_with<BranchError>(std::move(bare), [] { return "Failed to find " + std::string("b"); });
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().is<BranchNotFound>());
  EXPECT_EQ(*kept.error().trace().locations.back().context, "Failed to find b");
}

TEST(AddContext, ForeignErrorsEnterAsInternal) {
  std::expected<int, std::error_code> failed = std::unexpected(std::error_code(EACCES, std::system_category()));
  auto out = add_context<PathError>(std::move(failed), "opening file");
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().is<Internal>());
  EXPECT_EQ(out.error().trace().locations.size(), 1u);
  EXPECT_EQ(out.error().io_error_code()->value(), EACCES);
  std::expected<int, SharedDynError> dyn = std::unexpected(make_message_error("lib failed"));
  EXPECT_EQ(add_context<SharedError>(std::move(dyn), "decoding").error().display(), "decoding: lib failed");
}

TEST(ErrorKinds, LinkDivergentHasItsMessageAndCode) {
  const PushError push = PushError::make(LinkDivergent{"libs/core", "main"});
  EXPECT_EQ(push.display(),
            "Can't push the link at libs/core (branch main): the remote branch has newer revisions than yours");
  EXPECT_EQ(push.code(), 52);
  EXPECT_EQ((LinkDivergent{"p", "b"}.debug_value().render()), "LinkDivergent { path: \"p\", branch: \"b\" }");
}

TEST(ErrorKinds, MessageEdgeCases) {
  struct Case {
    std::string display;
    std::string expected;
  };
  StorageError no_context = StorageError::internal(make_message_error("root cause"));
  no_context.push_frame(Location::here());
  StorageError several = StorageError::internal("root cause");
  several.push_frame(Location::with_context("first"));
  several.push_frame(Location::with_context("second"));
  several.push_frame(Location::here());
  VosselErrorKind passed_on = StorageError::internal("from text");
  passed_on.push_frame(Location::here());
  const Case cases[] = {
      {no_context.display(), "root cause"},
      {several.display(), "second: root cause"},
      {passed_on.display(), "from text"},
      {InvalidPath{""}.display(), "invalid path: "},
      {RepositoryAlreadyExists{"/r"}.display(), "Repository already exist in path /r"},
      {(InvalidNodeHierarchy{7, 1, 3}.display()), "Node 7 has parent 3 but was reached as a child of 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.display, c.expected);
  // A text-raised Internal starts with one frame, the raising place, without context.
  const VosselErrorKind raised = VosselErrorKind::internal("x");
  ASSERT_EQ(raised.trace().locations.size(), 1u);
  EXPECT_EQ(raised.trace().locations[0].context, nullptr);
  EXPECT_GE(raised.trace().locations.capacity(), 8u);
}

// Builds `kind` in several sets and checks that message and code do not depend
// on the set (nor on the kind's member position in it).
template <class... Sets, class K>
void expect_same_in_every_set(const K& kind, std::int32_t code) {
  const std::string message = kind.display();
  int set_number = 0;
  (
      [&] {
        SCOPED_TRACE(std::string(kind_name(K::id)) + " in set #" + std::to_string(set_number++));
        const Sets error = Sets::make(kind);
        EXPECT_EQ(error.kind(), K::id);
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(error.display(), message);
      }(),
      ...);
}

TEST(ErrorSets, KindKeepsMessageAndCodeInEverySet) {
  expect_same_in_every_set<VosselErrorKind, BranchError, PushError, LinkError, FileResetError, StateError>(
      NotAuthenticated{}, 16);
  expect_same_in_every_set<VosselErrorKind, BranchError, PushError, LinkError, FileResetError, StorageError>(
      NotAuthorized{}, 17);
  expect_same_in_every_set<VosselErrorKind, PushError, LinkError, FileResetError, StorageError>(AddressNotFound{},
                                                                                              80);
  expect_same_in_every_set<VosselErrorKind, FileResetError, FindError>(SlowDown{}, 31);
  expect_same_in_every_set<VosselErrorKind, FileResetError, AnchorError>(InvalidArguments{"bad"}, 3);
  expect_same_in_every_set<VosselErrorKind, FileResetError, AnchorError>(WriteRequired{}, 19);
  for (std::size_t i = 0; i < FileResetError::member_codes().size(); ++i) {
    EXPECT_NE(FileResetError::member_codes()[i], 0);
  }
  EXPECT_EQ(FileResetError::member_codes().back(), -1);
  EXPECT_EQ(FileResetError::internal("x").code(), -1);
  EXPECT_EQ(FindError::internal("x").code(), -1);
}

TEST(ErrorSets, TheSmallSetsHoldTheirKinds) {
  EXPECT_EQ(std::variant_size_v<FindError::Value>, 2u);
  EXPECT_TRUE(FindError::has_kind<SlowDown>);
  EXPECT_EQ(std::variant_size_v<AnchorError::Value>, 3u);
  EXPECT_TRUE(AnchorError::has_kind<InvalidArguments>);
  EXPECT_TRUE(AnchorError::has_kind<WriteRequired>);
  EXPECT_EQ(std::variant_size_v<PushError::Value>, 46u);
  EXPECT_EQ(std::variant_size_v<FileResetError::Value>, 45u);
  EXPECT_EQ(std::variant_size_v<LinkError::Value>, 45u);
  // A kind the small set lacks arrives as Internal with the kind's message.
  const FindError find = VosselErrorKind::make(NotFound{});
  EXPECT_TRUE(find.is<Internal>());
  EXPECT_EQ(find.display(), "Not found");
}

TEST(QuicStatus, DebugShowsNameAndCarriedValue) {
  struct Case {
    QuicStatus status;
    const char* debug;
  };
  const Case cases[] = {
      {{QuicStatusCode::StreamOpen, 0}, "StreamOpen"},
      {{QuicStatusCode::ServerError, 503}, "ServerError(503)"},
      {{QuicStatusCode::CrytpoError, 9}, "CrytpoError"},
      {{QuicStatusCode::InvalidResponse, 4}, "InvalidResponse(4)"},
      {{QuicStatusCode::StaleSession, 0}, "StaleSession"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.debug(), c.debug);
  EXPECT_EQ(static_cast<std::uint32_t>(QuicStatusCode::StaleSession), 16u);
}

}  // namespace
}  // namespace vossel::error_set
