/*
 * Builds changes trees and git errors in memory, so that rules can be tested without running git.
 * A test lists NodeSpec values, changes_of turns them into path records and a tree, and the
 * submodule details are attached to the finished nodes. The error helper wraps a fixed category,
 * message and details in the same VcsError type the flows receive. The free functions are inline
 * because several test sources include this header.
 */
#pragma once
// Changes views built by hand for the flow tests.

#include <optional>
#include <string>
#include <vector>

#include "tw2/git_service/changes_state.hpp"
#include "tw2/vcs/vcs_error.hpp"

namespace tw2::projects::test {

using git::TreeNodeKind;
using git_service::NodeStatus;

// The constructor is not explicit and has defaults, so {"a.txt"} in a list already means a
// modified plain file.
struct NodeSpec {
  NodeSpec(std::string p, TreeNodeKind k = TreeNodeKind::File, NodeStatus s = NodeStatus::Modified,
           std::optional<git::SubmoduleInfo> info = std::nullopt)
      : path(std::move(p)), kind(k), status(s), submodule(std::move(info)) {}
  std::string path;
  TreeNodeKind kind = TreeNodeKind::File;
  NodeStatus status = NodeStatus::Modified;
  std::optional<git::SubmoduleInfo> submodule;
};

// The recorded commit and the head differ, with no changes inside: only the pointer has moved.
inline git::SubmoduleInfo moved_submodule() {
  git::SubmoduleInfo info;
  info.recorded = "1111111";
  info.head = "2222222";
  info.new_commits = true;
  return info;
}

// The recorded commit and the head are equal, so the only change is the work inside the submodule.
inline git::SubmoduleInfo dirty_submodule() {
  git::SubmoduleInfo info;
  info.recorded = info.head = "1111111";
  info.modified = true;
  return info;
}

inline git_service::ChangesState changes_of(const std::vector<NodeSpec>& specs) {
  std::vector<git::TreePathRecord> records;
  for (const auto& s : specs) {
    git::TreePathRecord r;
    r.path = s.path;
    // For "art/a.png" the slash is at 3 and the name starts at 4. Without a slash rfind gives
    // npos, and adding 1 wraps to 0, so the whole path is the name.
    r.name = s.path.substr(s.path.rfind('/') + 1);
    r.kind = s.kind;
    r.status = s.status;
    records.push_back(std::move(r));
  }
  git_service::ChangesState changes;
  changes.tree = git_service::arena_tree_build_from_paths(std::move(records));
  // The path records are filled without submodule details, so these are set once the tree exists.
  // The lookup must find each path given in the specs, since its result is used at once.
  for (const auto& s : specs)
    if (s.submodule) git_service::arena_tree_lookup_path_mut(changes.tree, s.path)->submodule = s.submodule;
  return changes;
}

}  // namespace tw2::projects::test

namespace tw2::projects::test {

// A classified git failure with a chosen category, message and details.
class FixedClassification final : public vcs::ErrorClassification {
 public:
  FixedClassification(std::string category, std::string message, vcs::ErrorDetails details)
      : category_(std::move(category)), message_(std::move(message)), details_(std::move(details)) {}
  std::string debug_text() const override { return message_; }
  std::string display_text() const override { return message_; }
  // The view points into this object and is valid only as long as the object lives.
  std::string_view category() const override { return category_; }
  bool is_retryable() const override { return false; }
  std::string user_message() const override { return message_; }
  vcs::ErrorDetails details() const override { return details_; }

 private:
  std::string category_, message_;
  vcs::ErrorDetails details_;
};

// The message is copied because it is needed twice, in the failure itself and in its
// classification. Copies of the error share one classification through the shared pointer.
inline vcs::VcsError classified_error(std::string category, std::string message, vcs::ErrorDetails details = {}) {
  return vcs::VcsError(vcs::vcs_errors::CommandFailed{
      1, message, std::make_shared<FixedClassification>(std::move(category), message, std::move(details))});
}

}  // namespace tw2::projects::test
