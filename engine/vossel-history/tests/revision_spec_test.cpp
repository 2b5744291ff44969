/*
 * Turns revision specifiers such as `main@12~2` into a revision hash and, where one is involved, a
 * branch. The revision part is parsed on its own into latest, a number or a signature; resolution
 * then takes the branch from the specifier, a preset or the current anchor, looks the revision up
 * and steps back by the offset after `~`. Tables cover both stages, and further tests cover the
 * events sent, the conversion of inner errors and the source of the anchor. The fixture's two
 * lines share numbers, so a wrong branch shows in the hash.
 */
#include "vossel/history/revision_spec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lookup_test_support.hpp"
#include "vossel/branch/branch_lookup.hpp"
#include "vossel/repository/anchors.hpp"
#include "vossel/repository/repository_metadata.hpp"
#include "vossel/testing/test_support.hpp"

namespace vossel::history {
namespace {

using namespace test;
using error_set::KindId;
using find::test::kFeature;
using find::test::kMain;
using find::test::make_line;
using Kind = RevisionSpecifier::Kind;

// Compared in full with the message the parser builds, so a change of wording there has to be made
// here as well.
const std::string kPartialHelp =
    " - give the whole 64 character signature, a revision number, or <branch>@<revision number>";

std::string hex(const Hash32& h) { return find::revision_hex(h); }

// Lists the context texts in the order they were added, the last added at the back. Frames without
// a text are skipped, so this can be shorter than the trace itself.
std::vector<std::string> contexts(const state::StateErrorSet& error) {
  std::vector<std::string> out;
  for (const auto& frame : error.trace().locations)
    if (frame.context) out.emplace_back(*frame.context);
  return out;
}

// The text an error carries: the specifier of `RevisionNotFound`, the message
// of `NotSupported`.
std::string payload(const state::StateErrorSet& error) {
  if (auto e = error.get_if<error_set::RevisionNotFound>()) return e->inner.revision;
  if (auto e = error.get_if<error_set::NotSupported>()) return e->inner.operation;
  return error.display();
}

TEST(RevisionSpecifierParse, RevisionPartsAsATable) {
  // Sixty-four hex digits are a signature even when all of them are decimal, so this does not
  // overflow as a number; each pair of sevens gives the byte 0x77.
  const std::string sixty_four_decimal(64, '7');
  const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  std::string lower = upper;
  // `std::tolower` is undefined for a negative `char` value, hence the cast.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Hash32 sevens{};
  sevens.fill(0x77);
  Hash32 upper_bytes{};
  ASSERT_TRUE(branch::decode_hex_digits(lower, upper_bytes));
  // One digit too many for a signature: it is refused as a partial one, just like six digits.
  const std::string long_hex = std::string(64, '1') + "a";
  struct Case {
    std::string revision;
    // The whole text the revision part was cut from; a malformed part is reported with this, as
    // `xyz` is with `main@xyz`.
    std::string specifier;
    std::optional<RevisionSpecifier> expected;
    // Has to be set when `expected` is empty, since the loop dereferences it.
    std::optional<KindId> error = std::nullopt;
    std::string error_text = {};
    const char* log = nullptr;
  };
  // 2^64 - 1 still parses, and one more is refused instead of wrapping. Signs are refused here,
  // `+42` included, although an offset may carry a plus. Zero parses as a number; turning it down
  // is left to the resolution.
  const Case cases[] = {
      {"LATEST", "LATEST", RevisionSpecifier{Kind::Latest}},
      {"latest", "latest", RevisionSpecifier{Kind::Latest}},
      {"HEAD", "HEAD", RevisionSpecifier{Kind::Latest}},
      {"hEaD", "hEaD", RevisionSpecifier{Kind::Latest}},
      {"LATESTX", "LATESTX", std::nullopt, KindId::RevisionNotFound, "LATESTX", "Malformed revision specifier"},
      {"HEADS", "HEADS", std::nullopt, KindId::RevisionNotFound, "HEADS", "Malformed revision specifier"},
      {"42", "42", RevisionSpecifier{Kind::Number, 42}},
      {"0", "main@0", RevisionSpecifier{Kind::Number, 0}},
      {"18446744073709551615", "18446744073709551615", RevisionSpecifier{Kind::Number, ~std::uint64_t{0}}},
      {"18446744073709551616", "b@18446744073709551616", std::nullopt, KindId::RevisionNotFound,
       "b@18446744073709551616", "Invalid revision number 18446744073709551616: "},
      {"+42", "+42", std::nullopt, KindId::RevisionNotFound, "+42", "Malformed revision specifier"},
      {"-1", "-1", std::nullopt, KindId::RevisionNotFound, "-1", "Malformed revision specifier"},
      {sixty_four_decimal, sixty_four_decimal, RevisionSpecifier{Kind::Signature, 0, sevens}},
      {upper, upper, RevisionSpecifier{Kind::Signature, 0, upper_bytes}},
      {lower, lower, RevisionSpecifier{Kind::Signature, 0, upper_bytes}},
      {"abc123", "abc123", std::nullopt, KindId::NotSupported,
       "partial revision hash signature abc123" + kPartialHelp, "Partial revision hash signature abc123"},
      {long_hex, long_hex, std::nullopt, KindId::NotSupported, "partial revision hash signature " + long_hex + kPartialHelp},
      {"", "main@", std::nullopt, KindId::RevisionNotFound, "main@", "Malformed revision specifier"},
      {"xyz", "main@xyz", std::nullopt, KindId::RevisionNotFound, "main@xyz", "Malformed revision specifier xyz"},
  };
  for (const auto& c : cases) {
    // Made anew per case, before the call, so a matching line can come only from this case.
    vossel::testing::LogCapture logs(base::kLogInfo);
    auto parsed = parse_revision_specifier(c.revision, c.specifier);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.specifier << ": " << parsed.error().display();
      EXPECT_EQ(*parsed, *c.expected) << c.specifier;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.specifier;
    EXPECT_EQ(parsed.error().kind(), *c.error) << c.specifier;
    EXPECT_EQ(payload(parsed.error()), c.error_text) << c.specifier;
    if (c.log) {
      EXPECT_TRUE(log_has(logs.lines(), c.log)) << c.specifier;
    }
  }
}

// main: named "main", the line 1..12 here and on the server; feature: the
// working copy's branch, its own line 1..8 here only.
struct Specifiers : ::testing::Test {
  // Both lines begin at 1 with different ids: number 7 is `trunk[6]` on main and `feat[6]` on
  // feature.
  std::vector<Revision> trunk = make_line(1, 12);
  std::vector<Revision> feat = make_line(1, 8, Hash32{}, 5);
  Lookup lookup;

  // feature gets neither a name nor a copy on the server, so the tests reach it through its id or
  // the anchor.
  void SetUp() override {
    lookup.repo.store_locally(trunk);
    lookup.repo.store_locally(feat);
    lookup.repo.put_on_server(trunk);
    lookup.repo.server->set_branch(kMain, trunk[11].id);
    lookup.repo.set_head(kMain, trunk[11].id);
    lookup.repo.set_head(kFeature, feat[7].id);
    lookup.claim_name("main", kMain);
  }

  CurrentAnchorLoader anchor_on_feature() {
    return [this]() -> asio::awaitable<state::StateResult<CurrentAnchor>> {
      // The anchor stands on number 4 while feature's head is 8. `LATEST` resolving to 8 shows
      // that only the anchor's branch is used.
      co_return CurrentAnchor{feat[3].id, kFeature};
    };
  }

  state::StateResult<ResolvedRevision> resolve(std::string specifier, std::optional<BranchId> preset = std::nullopt,
                                               RevisionLookupSource source = RevisionLookupSource::LocalAndRemote) {
    return lookup.run(
        resolve_revision_specifier(std::move(specifier), lookup.repo.handle, source, preset, anchor_on_feature()));
  }
};

TEST_F(Specifiers, ResolutionAsATable) {
  const Hash32 zero{};
  // A branch spelled in the specifier, by name or by id, comes back with its latest and `true`;
  // one taken from the preset or the anchor has a zero latest and the default flag.
  const ResolvedBranch main_named{kMain, trunk[11].id, true};
  const ResolvedBranch main_preset{kMain, zero};
  const ResolvedBranch feature_anchor{kFeature, zero};
  const std::string sixty_four_decimal(64, '1');
  Hash32 ones{};
  ones.fill(0x11);
  struct Case {
    std::string specifier;
    std::optional<BranchId> preset;
    std::optional<ResolvedRevision> expected;
    std::optional<KindId> error = std::nullopt;
    const char* log = nullptr;
  };
  // An offset counts parents: `~+2` from 12 gives 10, `trunk[9]`; a bare `~` counts as 1 and gives
  // 11; `main@3~5` would go past revision 1 and is not found. The `~` is split off before the `@`,
  // so `a~b@c` has the offset `b@c`. An empty branch, as in `@7`, means the preset or else the
  // anchor. A signature is not checked against what is held: sixty-four ones resolve, and one of
  // feature's hashes is accepted under `main@`.
  const Case cases[] = {
      {hex(trunk[3].id), std::nullopt, ResolvedRevision{trunk[3].id, std::nullopt}, std::nullopt,
       "Resolved direct hash signature"},
      {std::string(64, '0'), std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {sixty_four_decimal, std::nullopt, ResolvedRevision{ones, std::nullopt}},
      {hex(trunk[3].id) + "~2", std::nullopt, ResolvedRevision{trunk[1].id, std::nullopt}},
      {"LATEST", std::nullopt, ResolvedRevision{feat[7].id, feature_anchor}},
      {"latest", std::nullopt, ResolvedRevision{feat[7].id, feature_anchor}},
      {"Latest", std::nullopt, ResolvedRevision{feat[7].id, feature_anchor}},
      {"HEAD", kMain, ResolvedRevision{trunk[11].id, main_preset}},
      {"head", std::nullopt, ResolvedRevision{feat[7].id, feature_anchor}},
      {"HEADS", std::nullopt, std::nullopt, KindId::RevisionNotFound, "Malformed revision specifier HEADS"},
      {"main@12~", std::nullopt, ResolvedRevision{trunk[10].id, main_named}},
      {"main@12~0", std::nullopt, ResolvedRevision{trunk[11].id, main_named}},
      {"main@12~+2", std::nullopt, ResolvedRevision{trunk[9].id, main_named}},
      {"main@12~x", std::nullopt, std::nullopt, KindId::RevisionNotFound,
       "Malformed revision offset \"x\": invalid digit found in string"},
      {"main@12~-1", std::nullopt, std::nullopt, KindId::RevisionNotFound,
       "Malformed revision offset \"-1\": invalid digit found in string"},
      {"main@12~+", std::nullopt, std::nullopt, KindId::RevisionNotFound,
       "Malformed revision offset \"+\": invalid digit found in string"},
      {"main@12~18446744073709551616", std::nullopt, std::nullopt, KindId::RevisionNotFound,
       "Malformed revision offset \"18446744073709551616\": number too large to fit in target type"},
      {"main@12~1\n\x1b", std::nullopt, std::nullopt, KindId::RevisionNotFound,
       "Malformed revision offset \"1\\n\\u{1b}\": "},
      {"@7", kMain, ResolvedRevision{trunk[6].id, main_preset}},
      {"7", kMain, ResolvedRevision{trunk[6].id, main_preset}},
      {"@7", std::nullopt, ResolvedRevision{feat[6].id, feature_anchor}},
      {"7", std::nullopt, ResolvedRevision{feat[6].id, feature_anchor}},
      {"a~b@c", std::nullopt, std::nullopt, KindId::RevisionNotFound, "Malformed revision offset \"b@c\": "},
      {"0", kMain, std::nullopt, KindId::RevisionNotFound, "Revision number 0 names no revision"},
      {"main@0", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"main@40", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"abc12", std::nullopt, std::nullopt, KindId::NotSupported, "Partial revision hash signature abc12"},
      {"xyz", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"main@", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"main@xyz", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"main@3~5", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"missing@LATEST", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"nosuchbranch@LATEST", std::nullopt, std::nullopt, KindId::RevisionNotFound},
      {"main@" + hex(feat[2].id), std::nullopt, ResolvedRevision{feat[2].id, main_named}},
      {branch::branch_hex(kFeature) + "@3", std::nullopt, ResolvedRevision{feat[2].id, {{kFeature, feat[7].id, true}}}},
  };
  for (const auto& c : cases) {
    vossel::testing::LogCapture logs(base::kLogInfo);
    auto resolved = resolve(c.specifier, c.preset);
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value()) << c.specifier << ": " << resolved.error().display();
      EXPECT_EQ(*resolved, *c.expected) << c.specifier;
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.specifier;
      EXPECT_EQ(resolved.error().kind(), *c.error) << c.specifier << ": " << resolved.error().display();
      // The partial-signature error is left out, as its text is a message and not the specifier.
      if (*c.error == KindId::RevisionNotFound) {
        EXPECT_EQ(payload(resolved.error()), c.specifier) << "the whole specifier, never only its part";
      }
    }
    if (c.log) {
      EXPECT_TRUE(log_has(logs.lines(), c.log)) << c.specifier;
    }
  }
}

// A bare signature is its own answer: the server is not contacted and no lookup event is sent.
TEST_F(Specifiers, DirectHashesReadNothingAndSendNoEvent) {
  auto resolved = resolve(hex(feat[5].id));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(lookup.repo.server->connects, 0);
  EXPECT_TRUE(lookup.lookup_events().empty());
}

// Three calls on one `Lookup` gather their events in order. The third value tells the form, 1 for
// a number, 2 for latest and 3 for a signature; the two flags are the remote and the local side. A
// signature under a branch sends an event, unlike a bare one.
TEST_F(Specifiers, LookupsSendTheirEvent) {
  ASSERT_TRUE(resolve("main@5", std::nullopt, RevisionLookupSource::LocalOnly).has_value());
  ASSERT_TRUE(resolve("main@" + hex(trunk[2].id), std::nullopt, RevisionLookupSource::RemoteOnly).has_value());
  ASSERT_TRUE(resolve("main@LATEST").has_value());
  const std::vector<RevisionLookupEvent> expected{
      {find::test::kRepository, kMain, 1, 5, Hash32{}, false, true},
      {find::test::kRepository, kMain, 3, 0, trunk[2].id, true, false},
      {find::test::kRepository, kMain, 2, 0, Hash32{}, true, true},
  };
  EXPECT_EQ(lookup.lookup_events(), expected);
  EXPECT_EQ(lookup.repo.server->number_lists, 0) << "local only never lists";
}

// The branch lookup's own error is replaced, not wrapped: the trace holds a single frame and no
// context, and the error names the whole specifier.
TEST_F(Specifiers, MissingBranchIsRevisionNotFoundWithAFreshTrace) {
  auto resolved = resolve("nosuchbranch@LATEST");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(payload(resolved.error()), "nosuchbranch@LATEST");
  EXPECT_EQ(resolved.error().trace().locations.size(), 1u);
  EXPECT_TRUE(contexts(resolved.error()).empty());
}

// An overload gains the conversion's frame as its third, while an internal failure keeps the two
// frames of the branch lookup. Neither may turn into the not-found answer of a missing name, or
// callers would take a busy store for an absent branch.
TEST_F(Specifiers, BranchLookupFailuresKeepTheirKindUnderTwoFrames) {
  struct Case {
    const char* name;
    storage::StoreError failure;
    KindId kind;
    std::vector<std::string> last_frames;
  };
  const Case cases[] = {
      {"a kind the revision set holds", storage::StoreError::make(error_set::SlowDown{}), KindId::SlowDown,
       {"Failed to resolve branch name", "Invalid branch specifier", "resolving branch for revision"}},
      {"an internal failure", storage::StoreError::internal("bucket unreadable"), KindId::Internal,
       {"Failed to resolve branch name", "Invalid branch specifier"}},
  };
  // The store reads `failure` on each `get`, so one wrapper serves both cases.
  auto failing = lookup.fail_mutable_reads();
  for (const auto& c : cases) {
    failing->failure = c.failure;
    auto resolved = resolve("main@3");
    ASSERT_FALSE(resolved.has_value()) << c.name;
    EXPECT_EQ(resolved.error().kind(), c.kind) << c.name;
    EXPECT_EQ(contexts(resolved.error()), c.last_frames) << c.name;
  }
}

// The conversion alone: kind, payload and trace move over, one frame is added.
TEST(BranchErrorForRevision, KeepsKindPayloadAndTraceUnderOneFrame) {
  // Each error already has one context, which makes two after the conversion, with the new one at
  // the back.
  const error_set::BranchError cases[] = {
      error_set::BranchError::make(error_set::BranchAdvanced{}).context("storing the latest"),
      error_set::BranchError::make(error_set::InvalidArguments{"bad name"}).context("Invalid branch specifier"),
  };
  for (const auto& c : cases) {
    const auto before = c.trace().locations.size();
    auto converted = convert_branch_error_for_revision(error_set::BranchError(c));
    EXPECT_EQ(converted.kind(), c.kind()) << c.debug();
    EXPECT_EQ(converted.trace().locations.size(), before + 1) << c.debug();
    auto frames = contexts(converted);
    ASSERT_EQ(frames.size(), 2u) << c.debug();
    EXPECT_EQ(frames.back(), "resolving branch for revision");
  }
  auto invalid = convert_branch_error_for_revision(
      error_set::BranchError::make(error_set::InvalidArguments{"bad name"}));
  ASSERT_NE(invalid.get_if<error_set::InvalidArguments>(), nullptr);
  EXPECT_EQ(invalid.get_if<error_set::InvalidArguments>()->inner.reason, "bad name");
}

TEST_F(Specifiers, AnchorFailureAndRemoteOnlyWithoutRemote) {
  // With neither a branch in the specifier nor a preset, the loader has to be asked, and its error
  // gets one frame.
  auto failed = lookup.run(resolve_revision_specifier_call(
      "LATEST", lookup.repo.handle, RevisionLookupSource::LocalAndRemote,
      []() -> asio::awaitable<state::StateResult<CurrentAnchor>> {
        co_return std::unexpected(state::internal_error("anchor unreadable"));
      }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(contexts(failed.error()), std::vector<std::string>{"Failed deserializing anchor"});

  // main's head is stored here, so only the requested side explains the failure: a remote-only
  // lookup does not fall back to it. The preset gives the branch, so no anchor loader is needed.
  Lookup without_remote(false);
  without_remote.repo.store_locally(trunk);
  without_remote.repo.set_head(kMain, trunk[11].id);
  auto latest = without_remote.run(resolve_revision_specifier(
      "LATEST", without_remote.repo.handle, RevisionLookupSource::RemoteOnly, kMain, nullptr));
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(payload(latest.error()), "LATEST");
}

// Without an anchor loader the handle's own working copy is read: its anchor
// records, else its legacy anchor file; a handle without one cannot say.
TEST_F(Specifiers, WithoutALoaderTheWorkingCopysOwnAnchorIsRead) {
  const std::array<std::uint8_t, 16> instance{0x49, 0x4E};
  vossel::testing::TempDir engine_folder;
  // Captures by reference, so each call sees the handle and the records as they stand at that
  // moment; the three calls below differ only in that.
  const auto resolve_here = [&] {
    return lookup.run(resolve_revision_specifier_call("LATEST", lookup.repo.handle, RevisionLookupSource::LocalOnly,
                                                      CurrentAnchorLoader{}));
  };
  // No working copy is set yet, which counts as an internal failure and not as a missing revision.
  auto without = resolve_here();
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind(), KindId::Internal);
  EXPECT_EQ(contexts(without.error()), std::vector<std::string>{"Failed deserializing anchor"});

  lookup.repo.handle.working_copy = branch::RepositoryHandle::WorkingCopy{instance, engine_folder.path()};
  // The legacy file: the anchor's 32 bytes, then its branch.
  std::string legacy(32, '\0');
  // `LATEST` takes just the branch from the anchor, which is why the 32 bytes before it can stay
  // zero.
  legacy.append(reinterpret_cast<const char*>(kFeature.data()), kFeature.size());
  vossel::testing::write_file(engine_folder.path() / repository::kLegacyCurrentAnchorFile, legacy);
  auto from_file = resolve_here();
  ASSERT_TRUE(from_file.has_value()) << from_file.error().display();
  EXPECT_EQ(from_file->revision, feat[7].id);

  // The records win over the file.
  const auto key = repository::derive_mutable_store_key("anchor-current-branch", instance);
  mutable_store::Value32 value{};
  std::copy(kMain.begin(), kMain.end(), value.begin());
  // Just the branch record is written and the legacy file still names feature, so a result on main
  // can come only from the record.
  ASSERT_TRUE(lookup.run(lookup.repo.handle.mutable_store->store(lookup.repo.handle.id, key.key, value, 0)).has_value());
  auto from_records = resolve_here();
  ASSERT_TRUE(from_records.has_value()) << from_records.error().display();
  EXPECT_EQ(from_records->revision, trunk[11].id);
  ASSERT_TRUE(from_records->branch.has_value());
  EXPECT_EQ(from_records->branch->id, kMain);
}

// main has a local head, yet with both sides asked the server's failure is returned and not hidden
// behind it. The local-only call does not run into the failing request and gets 12.
TEST_F(Specifiers, ServerFailuresReachTheCaller) {
  lookup.repo.server->fail_branch_get(find::test::transport_error(KindId::Disconnected));
  auto resolved = resolve("main@LATEST");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind(), KindId::Disconnected);
  auto local = resolve("main@LATEST", std::nullopt, RevisionLookupSource::LocalOnly);
  ASSERT_TRUE(local.has_value()) << local.error().display();
  EXPECT_EQ(local->revision, trunk[11].id);
}

}  // namespace
}  // namespace vossel::history
