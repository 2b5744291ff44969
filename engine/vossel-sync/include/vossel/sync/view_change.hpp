#pragma once
// A sync given a view moves the working copy to what the new view lets
// reach it, also for files the move between the two states leaves alone:
// a file of the target that the old view let through and the new one keeps
// out is removed (when the working copy holds it: the current state has
// it), and one that the old view kept out and the new one lets through is
// written (unless a change between the states writes it already). Only the
// view set decides; files inside linked folders are left to the links.
//
// The changes come back as records of the state diff (removals read their
// content side from the current state, additions from the target), sorted
// by path, for the sync to check against local edits and realize with the
// new filter. Reading the states is the only thing that can fail.

#include <asio/awaitable.hpp>
#include <memory>

#include "vossel/filter/repository_filter.hpp"
#include "vossel/state/node_change.hpp"
#include "vossel/sync/sync_services.hpp"

namespace vossel::sync {

struct ViewChangeInputs {
  std::shared_ptr<const state::StoreAccess> access;  // both states are read through it
  state::SharedState current;
  state::SharedState target;
  const filter::RepositoryFilter* old_filter = nullptr;  // null: everything was let through
  const filter::RepositoryFilter* new_filter = nullptr;  // required
  // The changes between the two states that are realized beside these.
  const state::ChangeList* delta = nullptr;
};

// Failures: context "Failed to calculate the changes of the new view".
asio::awaitable<SyncResult<state::ChangeList>> view_changes(const ViewChangeInputs& inputs);

// Whether the view set of `filter` lets `path` (a file when `is_dir` is
// false) reach the working copy; a null filter lets everything through.
bool view_lets_through(const filter::RepositoryFilter* filter, const state::PathValue& path, bool is_dir);

}  // namespace vossel::sync
