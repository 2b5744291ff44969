/*
 * Lists the instances registered for a repository and announces which others stand on a given
 * branch. The notice takes its list from a replaceable lister and reads each instance's recorded
 * branch itself.
 */
#include "vossel/sync/instance_notice.hpp"

#include <algorithm>

#include "vossel/repository/instances.hpp"

#include "vossel/base/coroutine_frame_warning.hpp"
#include "vossel/path/normalize_path_text.hpp"

namespace vossel::sync {

InstanceLister registered_instance_lister() {
  return [](const repository::Repository& repository)
             -> asio::awaitable<repository::RepositoryResult<std::vector<RegisteredInstance>>> {
    auto listed = co_await repository::list_instances(repository);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    // Sorting brings equal ids together, so comparing with the last kept entry finds every
    // duplicate: ids 5, 0, 3, 5 become 0, 3, 5, 5 and leave 3, 5.
    std::sort(listed->begin(), listed->end(),
              [](const repository::InstanceRecord& a, const repository::InstanceRecord& b) { return a.id < b.id; });
    std::vector<RegisteredInstance> out;
    for (auto& record : *listed) {
      // A retired registration reads as the zero id; one id is one instance.
      if (record.id == repository::InstanceId{}) continue;
      if (!out.empty() && out.back().id == record.id) continue;
      out.push_back(RegisteredInstance{std::move(record.path), record.id});
    }
    co_return out;
  };
}

// Best effort: an empty lister or a failed listing ends it silently, and no event is sent when no
// other instance matches.
asio::awaitable<void> notify_instances_on_branch(const repository::Repository& repository,
                                                 const repository::BranchId& branch, const InstanceLister& list) {
  if (!list) co_return;
  auto listed = co_await list(repository);
  if (!listed) co_return;
  OtherInstancesOnBranchEvent event;
  event.branch = branch;
  for (const auto& instance : *listed) {
    if (instance.id == repository.ids.instance) continue;
    // An instance whose branch cannot be read or is not recorded is left out.
    auto recorded = co_await repository::load_instance_anchor_branch(repository, instance.id);
    if (!recorded || !*recorded || **recorded != branch) continue;
    // Ids and paths are parallel lists, so both must grow together.
    event.instances.push_back(instance.id);
    event.paths.push_back(storage::EventText::copy(instance.path));
  }
  if (event.instances.empty()) co_return;
  storage::emit_engine_event(storage::EngineEvent{kOtherInstancesOnBranchEvent, std::any(std::move(event))});
}

// Only `path` is normalized; `other` must already be. `buffer` is overwritten and can be reused
// between calls.
bool normalized_path_equals(std::string_view path, std::string& buffer, std::string_view other) {
  buffer.assign(path);
  path::normalize_path_string(buffer);
  return buffer == other;
}

}  // namespace vossel::sync
