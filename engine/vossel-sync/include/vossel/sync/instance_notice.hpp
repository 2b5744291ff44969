#pragma once
// Several working copies (instances) can share one repository's store. When
// an instance moves to a branch, its caller learns through engine event 12
// which other instances have that branch as their current branch.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vossel/repository/anchor_branch.hpp"
#include "vossel/repository/open_repository.hpp"
#include "vossel/storage/engine_events.hpp"

namespace vossel::sync {

inline constexpr std::uint32_t kOtherInstancesOnBranchEvent = 12;

// Event 12: the branch, then the other instances on it, identifiers and
// working-copy paths in the same order.
struct OtherInstancesOnBranchEvent {
  repository::BranchId branch{};
  std::vector<repository::InstanceId> instances;
  std::vector<storage::EventText> paths;
};

// One instance registered for the repository's store.
struct RegisteredInstance {
  std::string path;  // its working copy
  repository::InstanceId id{};
};

// Lists the instances registered for the repository's store.
using InstanceLister = std::function<asio::awaitable<repository::RepositoryResult<std::vector<RegisteredInstance>>>(
    const repository::Repository&)>;

// The instances registered for the repository's store (their
// "instance-metadata" entries), ordered by id, each once, retired ones left
// out; a listing failure is returned. Reads only.
InstanceLister registered_instance_lister();

// Sends event 12 naming every listed instance, other than the calling one,
// whose current-anchor branch is `branch`; nothing when there is none. Never
// fails: a failed listing sends nothing, an instance whose branch cannot be
// read is left out. Reads one instance after the other; writes nothing.
asio::awaitable<void> notify_instances_on_branch(const repository::Repository& repository,
                                                 const repository::BranchId& branch, const InstanceLister& list);

// Copies `path` into `buffer`, normalises it (dot segments removed,
// separators unified) and answers whether it equals `other` byte for byte.
bool normalized_path_equals(std::string_view path, std::string& buffer, std::string_view other);

}  // namespace vossel::sync
