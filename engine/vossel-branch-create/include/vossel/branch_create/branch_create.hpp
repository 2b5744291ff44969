#pragma once
// vossel::branch::create: a new branch at the working copy's current
// revision, whose parent is the working copy's current branch, created in
// the repository, its linked repositories and its layers; then the working
// copy is put on it (staged anchor when linked branches moved the staged
// state, "anchor-current-branch", "anchor-current"). The files of the
// working copy are never touched.
//
// Switches from the call's execution context: `filter_bypass` (force) and
// `dry_run`. A taken name: without force the layers are still offered the
// branch and the call fails with `BranchAlreadyExists`; force with dry run
// reports the existing branch (event 11, the current revision, flag 0);
// force alone archives the branch holding the name, gives its name up,
// deletes it on the server when there is one, and creates the branch again.
//
// Runs under the repository's write token (the call frame's). A failure in a
// layer leaves the branch created in the repository and in earlier layers,
// with the working copy not switched.
//
// Log lines: target "vossel_revision::branch::create".

#include <asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "vossel/branch_create/create_state.hpp"
#include "vossel/repository/call_frame.hpp"
#include "vossel/repository/open_repository.hpp"

namespace vossel::branch {

using error_set::BranchCreateError;

struct VosselBranchCreateArgs {
  std::string branch;
  std::string category;
  std::optional<std::string> id;  // absent or empty: none
};

// "VosselBranchCreateArgs { branch: \"..\", category: \"..\", id: Some(\"..\") }"
// (None when absent).
std::string debug_form(const VosselBranchCreateArgs& args);

// What creation needs beyond the repository.
struct BranchCreateServices {
  // The repository's remote; empty: none is configured.
  RepositoryHandle::RemoteConnector connect;
};

// The handle branch code uses for `repository`, reaching the remote
// through `connect`.
RepositoryHandle branch_create_handle(const repository::Repository& repository,
                                      RepositoryHandle::RemoteConnector connect);

// The repository's default branch from its metadata record.
DefaultBranchLoader repository_default_branch_loader(const repository::Repository& repository);

// The branch in every layer of "layer.toml", one after the other; a layer
// already on `id` is left. `BranchAlreadyExists` in a layer is `Internal`
// "Failed to create branch in layer, branch already exist"; other failures
// carry "creating branch in layer" (sign-in kinds kept, others `Internal`
// around them). Layers done before a failure stay done.
asio::awaitable<std::expected<void, BranchCreateError>> create_branch_in_layers(
    const repository::Repository& repository, const BranchCreateServices& services, std::string_view name,
    std::string_view category, const BranchId& id);

// The body (see the file comment). Failures: `Internal` "Unable to create a
// branch without a previous revision, commit something first";
// `BranchAlreadyExists` "Branch {} already exists, use switch instead";
// contexts "loading current anchor", "loading parent branch metadata",
// "creating branch", "resolving branch for force-recreate", "failed to
// resolve branch for force-recreate", "releasing the name for
// force-recreate", "retrying branch creation after delete", "storing staged
// anchor", "storing current anchor branch", "storing current anchor".
asio::awaitable<std::expected<void, BranchCreateError>> create_branch(const repository::Repository& repository,
                                                                     const BranchCreateServices& services,
                                                                     const VosselBranchCreateArgs& args);

// The call's result: code 0 on success, else the kind's code, message and
// trace.
repository::CallOutcome make_call_result_record(const std::expected<void, BranchCreateError>& outcome);

// The public call: `create_branch` in the writing form of the call frame for
// the working copy at `repository_path` (span "vossel::branch::create").
asio::awaitable<repository::CallOutcome> create(VosselBranchCreateArgs args, std::filesystem::path repository_path,
                                                BranchCreateServices services = {});

}  // namespace vossel::branch
