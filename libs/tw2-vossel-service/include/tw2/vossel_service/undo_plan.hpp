#pragma once
// The plan for undoing revisions without rewriting history: which files go
// back to which earlier content, and which files would lose later work.
// Changes nothing on disk or in the repository.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/provider_calls.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

struct UndoRestoreGroup {
  std::string revision;            // the content put back: the parent of the earliest undone revision
  std::vector<std::string> paths;  // in path order
  bool operator==(const UndoRestoreGroup&) const = default;
};

struct UndoPlan {
  std::vector<UndoRestoreGroup> restore_groups;  // by revision text
  std::vector<std::string> changed_since;        // changed again by a later revision
  std::vector<std::string> local_changes;        // with uncommitted changes
  bool operator==(const UndoPlan&) const = default;
};

// Component-wise path order (repeated and trailing separators and inner "."
// parts do not count); a leading part sorts first.
bool undo_path_less(const std::string& a, const std::string& b);

asio::awaitable<std::expected<UndoPlan, vcs::VcsError>> service_undo_action(VosselService& service,
                                                                            VosselProvider& provider,
                                                                            std::vector<std::string> revisions,
                                                                            vossel::LogScope scope);

std::string describe_undo_confirmation(std::size_t revision_count, const UndoPlan& plan);

}  // namespace tw2::vossel_service
