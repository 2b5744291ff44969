#pragma once
// After a resolution removed a path the selected side lacks, the folders
// above it may hold nothing that stays: present in the staged state, every
// child a staged delete. Those folders go too, nearest first, each removed
// from the working copy and its delete staged. The walk stops at the first
// folder the selected side has, that still holds a staged child that stays,
// or that is still on disk afterwards.
//
// A folder is only ever removed when it is empty on disk: an untracked or
// edited file inside keeps it (logged "Directory {} left by a merge stays:
// {}"), and the call still succeeds. In a dry run nothing is removed; a
// folder already gone from disk is still staged.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "vossel/stage/stage_path.hpp"

namespace vossel::merge_resolve {

struct SettleRequest {
  stage::SharedStagingRepository repository;  // its access reads both states
  state::SharedState staged;
  state::SharedState side;  // the selected side's state
  std::shared_ptr<working_copy::FilesystemOperation> operation;
  std::shared_ptr<stage::StagingTally> tally;
  std::shared_ptr<stage::TouchedSet> touched;
  stage::StageOptions options;  // those the restored path was staged with
  std::string path;             // the restored path, '/'-separated
};

// Errors: contexts "Failed to find the directory in the side", "Failed to
// find subnode", "Failed to read a child of a directory left by a merge",
// "Failed to describe a directory left by a merge", and staging's own.
asio::awaitable<stage::StageResult<void>> settle_directory_left_by_merge(SettleRequest request);

}  // namespace vossel::merge_resolve
