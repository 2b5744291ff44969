#pragma once
// The revision history of a line: from a start revision back along first
// parents, each revision reported to the caller as an engine event, newest
// first. The start is a revision specifier, a branch's latest, or the
// working copy's current revision; the walk stops after a count, at the
// first revision older than a date, at the line's first revision, or, when
// asked, right after the first revision committed on another branch.
//
// Events, through the calling engine call's channel: 166 once, right before
// the first revision (the history's branch), then per revision 167 and one 3
// per readable metadata entry (store_handles::MetadataEntry). Events
// already sent stay sent when a later step fails. Nothing is written.
//
// The call's options choose where latest revisions come from: `local_only`
// or `stay_local` keep the listing local, `remote_only` prefers the server.
//
// Log lines: target "vossel_revision::revision::history", information level.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vossel/history/revision_spec.hpp"
#include "vossel/storage/event_payloads.hpp"

namespace vossel::history {

inline constexpr const char* kHistoryLogTarget = "vossel_revision::revision::history";
inline constexpr storage::EngineEventKind kHistoryStartEvent{166};
inline constexpr storage::EngineEventKind kHistoryRevisionEvent{167};
inline constexpr std::uint32_t kDefaultHistoryLength = 100;

using error_set::RevisionHistoryError;
using RevisionHistoryResult = std::expected<void, RevisionHistoryError>;

struct VosselRevisionHistoryArgs {
  std::optional<std::string> revision{};  // a revision specifier
  std::optional<std::string> branch{};    // a name, or 32 hexadecimal digits of a non-zero id
  std::uint64_t date = 0;               // oldest "timestamp" reported; 0: no bound
  std::uint32_t length = 0;             // revisions reported at most; 0: 100
  bool only_branch = false;
};

using HistoryStartEvent = storage::HistoryStartEvent;

using HistoryRevisionEvent = storage::HistoryRevisionEvent;

// Lists the history `args` describe. Failures: both `revision` and
// `branch` ("cannot specify both revision and branch in history options");
// the specifier's, with "resolving revision for history"; the branch name's,
// with "loading branch name"; the current anchor's, with "deserializing
// current anchor"; a state that cannot be opened, "deserializing state"; a
// malformed "branch" entry of the first revision, "getting branch from
// metadata". A start that cannot be found (no local head, the server out of
// reach) lists nothing and succeeds. Unreadable metadata is no failure: the
// revision is reported and the date and branch filters pass it.
asio::awaitable<RevisionHistoryResult> list_revision_history(const RepositoryHandle& repository,
                                                             VosselRevisionHistoryArgs args,
                                                             CurrentAnchorLoader current_anchor);

// The same, the current anchor read from `anchors` (repository_anchor_loader).
asio::awaitable<RevisionHistoryResult> list_revision_history(const RepositoryHandle& repository,
                                                             VosselRevisionHistoryArgs args,
                                                             const repository::Repository& anchors);

}  // namespace vossel::history
