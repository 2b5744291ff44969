#pragma once
// The plan of undoing revisions of a Vossel project: which files go back to
// which earlier content, and which would lose later work. Changes nothing.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tw2/vcs/vcs_error.hpp"
#include "tw2/vossel_service/vossel_service.hpp"

namespace tw2::vossel_service {

// The back end calls of the undo plan.
class UndoProvider {
 public:
  virtual ~UndoProvider() = default;
  struct RevisionInfo {
    std::string parent;  // all "0": none
    std::int64_t number = 0;
  };
  virtual asio::awaitable<std::expected<RevisionInfo, vcs::VcsError>> revision_info(std::string revision) = 0;
  // The current paths of the files that differ between the two revisions.
  virtual asio::awaitable<std::expected<std::vector<std::string>, vcs::VcsError>> changed_paths(std::string from,
                                                                                               std::string to) = 0;
  // The working copy's current revision (status without a scan).
  virtual asio::awaitable<std::expected<std::string, vcs::VcsError>> current_revision() = 0;
};

struct UndoRestoreGroup {
  std::string revision;
  std::vector<std::string> paths;  // path order
  bool operator==(const UndoRestoreGroup&) const = default;
};

struct UndoPlan {
  std::vector<UndoRestoreGroup> restore_groups;  // by revision id
  std::vector<std::string> changed_since;        // path order
  std::vector<std::string> local_changes;        // path order
  bool operator==(const UndoPlan&) const = default;
};

// Component-wise path order ("a//b" and "a/b/" are "a/b").
bool path_order_less(const std::string& a, const std::string& b);

asio::awaitable<std::expected<UndoPlan, vcs::VcsError>> service_undo_action(VosselService& service,
                                                                           UndoProvider& provider,
                                                                           std::vector<std::string> revisions);

std::string describe_undo_confirmation(std::size_t revision_count, const UndoPlan& plan);

}  // namespace tw2::vossel_service
