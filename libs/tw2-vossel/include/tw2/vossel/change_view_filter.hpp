#pragma once
// Replacing a Vossel project's view filter. On a revision the engine applies
// the new filter through a "sync" to the current revision with the rendered
// filter as its view (downloading and removing files to match); without a
// revision the filter is checked with the engine's path-filter parser and
// written over "view" in the metadata folder (".vossel", else ".kvt") through
// "view.~vosseltemp" and a rename.
//
// The rendered filter lives in a working file "tw-view-" + 6 random
// characters in the temporary folder, created exclusively and deleted on
// every way out. The service's operation guard is held for the whole change.
// Blocking.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel/call_frame.hpp"
#include "tw2/vossel/change_sync.hpp"
#include "tw2/vossel/change_view_filter_lines.hpp"
#include "tw2/vossel/service_hooks.hpp"

namespace tw2::vossel {

inline constexpr std::string_view kViewFilterFileName = "view";
inline constexpr std::string_view kViewFilterReplacementSuffix = ".~vosseltemp";

// `progress_text`, when given, is offered (after "Cancelable" false) as the
// operation's description. Failures: `Io` for the working file and the
// direct write; the status query's failure; the sync's failure, classified
// and hinted with "changing the view filter"; without a revision `Internal`
// "{root} has no Vossel metadata folder, so it has no view filter to change"
// or "The view filter cannot be read: {parser's message}"; `Internal`, with
// nothing written, for a line holding a line break or a rule's path ending
// with white space, which no line can say.
std::expected<SyncOutcome, vcs::VcsError> change_view_filter(VosselServiceHooks& service,
                                                             const std::filesystem::path& root,
                                                             const std::vector<ViewFilterLine>& lines,
                                                             const LogScope& log_scope,
                                                             const std::optional<std::string>& progress_text = {});

// The same change to the filter document `document`, under `context`'s identity,
// without guard or progress offer: for a working copy that no service holds
// yet (a fresh clone). Same failures.
std::expected<SyncOutcome, vcs::VcsError> change_view_filter_text(const ChangeOpContext& context,
                                                                  std::string_view document);

}  // namespace tw2::vossel
