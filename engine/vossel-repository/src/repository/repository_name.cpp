/*
 * Derives a repository's name from the last usable component of its path, and sends notices about
 * a repository as engine events.
 */
#include "vossel/repository/repository_name.hpp"

#include "vossel/config/call_settings.hpp"
#include "vossel/error_set/interface_text_utf8.hpp"

namespace vossel::repository {

std::optional<std::string> repository_name_from_path(std::string_view path,
                                                     const std::optional<std::filesystem::path>& working_directory) {
  std::string text(path);
  // Text that is not UTF-8 skips this step but can still give a name: the check at the end looks
  // only at the chosen component.
  if (error_set::is_valid_utf8(text)) {
    config::CallSettings settings;
    settings.working_directory = working_directory;
    auto absolute = config::absolutize_path(std::filesystem::path(text), settings);
    if (absolute) text = absolute->string();
  }
  // The last component that is neither empty nor "."; ".." names no folder.
  std::string_view rest = text;
  std::string_view last;
  // "/a/b/./" is read as "", "a", "b", "." and yields "b". The views point into text, so the
  // result is copied out.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !error_set::is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

void emit_repository_notice_event(const state::RepositoryId& repository, std::string text, std::string_view value) {
  RepositoryNoticeEvent event{repository, storage::EventText::copy(text), storage::EventText::copy(value)};
  storage::emit_engine_event(storage::EngineEvent{kRepositoryNoticeEvent, std::any(std::move(event))});
}

}  // namespace vossel::repository
