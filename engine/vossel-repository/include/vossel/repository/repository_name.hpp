#pragma once
// Two helpers of repository creation: the name a new repository takes from
// its folder, and the notice event (kind 133) of the creation step.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vossel/state/store_access.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::repository {

inline constexpr std::uint32_t kRepositoryNoticeEvent = 133;

// Event 133: the identifier, a text and the display of a value.
struct RepositoryNoticeEvent {
  state::RepositoryId repository{};
  storage::EventText name;
  storage::EventText path;
};

// The folder's final normal component: the path made absolute against
// `working_directory` (the process's current folder when none) when it is
// UTF-8. None for the root, a path ending in "..", or a component that is
// not UTF-8. Creation reports none as "Unable to derive repository name
// from path".
std::optional<std::string> repository_name_from_path(std::string_view path,
                                                     const std::optional<std::filesystem::path>& working_directory = {});

// Emits event 133 with `text` (an empty text as no buffer) and `value`'s
// display text.
void emit_repository_notice_event(const state::RepositoryId& repository, std::string text, std::string_view value);

}  // namespace vossel::repository
