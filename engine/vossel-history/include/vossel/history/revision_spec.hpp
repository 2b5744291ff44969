#pragma once
// Revision specifiers: the text by which a user names a revision.
//
//   specifier  := signature [ "~" [ offset ] ]
//   signature  := 64 hexadecimal digits          a revision, no branch, no lookup
//               | [ branch ] "@" revision | revision
//   revision   := "LATEST" | "HEAD"  (any letter case)
//               | decimal digits (a number, not 64 of them)
//               | 64 hexadecimal digits
//   offset     := [ "+" ] decimal digits          first parents to walk back
//
// The text is split at the first "~" and then at the first "@", nothing is
// trimmed or escaped; an empty offset means 1 and an empty branch means
// none. Without a branch, the caller's preset branch is used, else the branch
// of the working copy's current anchor.
//
// Every failure to name a revision is `RevisionNotFound` carrying the whole
// specifier, except a shortened hash (`NotSupported`, which tells the user
// what to give instead). Lookups of the latest revision and of numbers read
// the branch's latest revisions as the lookup source says (branch_latest.hpp,
// revision_by_number.hpp). Nothing is written.
//
// Log lines: target "vossel_revision::revision", information level.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/history/branch_latest.hpp"
#include "vossel/state/state_errors.hpp"

namespace vossel::repository {
struct Repository;
}  // namespace vossel::repository

namespace vossel::history {

// Where branch latest revisions are read.
enum class RevisionLookupSource : std::uint8_t { LocalAndRemote = 0, RemoteOnly = 1, LocalOnly = 2 };

constexpr LookupSides sides_of(RevisionLookupSource source) {
  const auto value = static_cast<std::uint8_t>(source);
  return LookupSides{value < 2, value % 2 == 0};
}

// What the revision part of a specifier names.
struct RevisionSpecifier {
  enum class Kind : std::uint8_t { Latest = 0, Number = 1, Signature = 2 };
  Kind kind = Kind::Latest;
  std::uint64_t number = 0;  // Number
  Hash32 signature{};        // Signature
  bool operator==(const RevisionSpecifier&) const = default;
};

// True exactly for 64 ASCII hexadecimal digits.
bool is_full_signature_text(std::string_view text);

// The 32 bytes of a text that passed `is_full_signature_text`; otherwise
// `RevisionNotFound` carrying `specifier`.
state::StateResult<Hash32> decode_revision_signature(std::string_view text, std::string_view specifier);

// Classifies the revision part of `specifier` (the text after its first "@",
// before its first "~"). "LATEST" and "HEAD" in any case are the latest; only
// decimal digits, not 64 of them, a number (one past 64 bits is
// `RevisionNotFound`); 64 hexadecimal digits a signature; other hexadecimal
// texts `NotSupported`; anything else `RevisionNotFound`. Error texts carry
// the whole specifier, never only the part.
state::StateResult<RevisionSpecifier> parse_revision_specifier(std::string_view revision,
                                                               std::string_view specifier);

// A failure of a named branch's lookup in the revision error set: the same
// kind, payload and trace, plus the frame "resolving branch for revision". The
// resolver maps `BranchNotFound` and `Internal` itself and never passes them.
state::StateErrorSet convert_branch_error_for_revision(error_set::BranchError error);

// The working copy's current revision and the branch it is on.
struct CurrentAnchor {
  Hash32 revision{};
  BranchId branch{};
};
using CurrentAnchorLoader = std::function<asio::awaitable<state::StateResult<CurrentAnchor>>()>;

// The loader every caller but a test wants: `repository`'s own current anchor
// (repository::load_current_anchor_record: the records, else the legacy
// file). `repository` must outlive the loader.
CurrentAnchorLoader repository_anchor_loader(const repository::Repository& repository);

struct ResolvedBranch {
  BranchId id{};
  // The branch's latest as its lookup returned it when the specifier named
  // the branch; zero for a preset or the current anchor's branch.
  Hash32 value{};
  // Whether the specifier named the branch. A zero `value` alone cannot tell:
  // a named branch without a head here has one too.
  bool named = false;
  bool operator==(const ResolvedBranch&) const = default;
};

struct ResolvedRevision {
  Hash32 revision{};
  std::optional<ResolvedBranch> branch;  // none for a direct hash
  bool operator==(const ResolvedRevision&) const = default;
};

// Resolves `specifier` on `repository`. `current_anchor` is only asked when
// the specifier names no branch and there is no preset; without one the
// anchor of the handle's working copy is read (repository::
// poll_load_current_anchor; a handle without a working copy is `Internal`).
// Either failure gets the context "Failed deserializing anchor". A named branch that does not exist
// is `RevisionNotFound`; another failure of its lookup gets the context
// "Invalid branch specifier" (and, unless `Internal`, "resolving branch for
// revision"). The lookup of a number or hash sends event 177 (the latest's
// lookup sends it itself). An offset walks first parents through the local
// state headers; walking past the first revision is `RevisionNotFound`.
asio::awaitable<state::StateResult<ResolvedRevision>> resolve_revision_specifier(
    std::string specifier, const RepositoryHandle& repository, RevisionLookupSource source,
    std::optional<BranchId> preset, CurrentAnchorLoader current_anchor);

// The same without a preset branch.
asio::awaitable<state::StateResult<ResolvedRevision>> resolve_revision_specifier_call(
    std::string specifier, const RepositoryHandle& repository, RevisionLookupSource source,
    CurrentAnchorLoader current_anchor);

// The same, the current anchor read from `anchors` (repository_anchor_loader).
asio::awaitable<state::StateResult<ResolvedRevision>> resolve_revision_specifier_call(
    std::string specifier, const RepositoryHandle& repository, RevisionLookupSource source,
    const repository::Repository& anchors);

}  // namespace vossel::history
