#pragma once
// Small pieces shared by the dirty-marking sources (one copy, as the sources
// are built together).

#include <cstdint>
#include <string>

#include "vossel/base/log_sink.hpp"
#include "vossel/dirty/dirty_run.hpp"
#include "vossel/filter/filter_admits.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/working_copy/fs/provider_paths.hpp"

namespace vossel::dirty::detail {

// Filter requests: both rule sets deciding; both evaluated with the ignore
// set never deciding (paths the trees hold).
inline constexpr std::uint8_t kBothSets = filter::kFilterIgnoreSet | filter::kFilterViewSet;
inline constexpr std::uint8_t kTrackedSets = kBothSets | filter::kFilterNoIgnoredDecision;

inline bool has_all(std::uint16_t flags, std::uint16_t bits) { return (flags & bits) == bits; }

inline void log_info(const std::string& message) {
  if (base::log_enabled(2)) base::emit_vossel_log_message(2, kDirtyLogTarget, message);
}

// The working-tree description the marking decides on is the provider's
// (`provider_path_metadata`): a file's executable state is its owner-execute bit.
inline state::ObservedEntry observed_from_metadata(const working_copy::PathMetadata& metadata) {
  state::ObservedEntry out;
  if (metadata.kind == working_copy::PathKind::Directory) {
    out.kind = state::ObservedEntry::Kind::Directory;
  } else if (metadata.kind == working_copy::PathKind::File) {
    out.kind = state::ObservedEntry::Kind::File;
    out.size = metadata.size;
    out.mtime = metadata.modified_ms;
    out.executable = static_cast<std::uint8_t>(metadata.executable);
  }
  return out;
}

}  // namespace vossel::dirty::detail
